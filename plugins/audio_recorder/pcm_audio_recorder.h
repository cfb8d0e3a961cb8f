#pragma once

#include "platform/audio_recorder.h"

#include <QThread>

#include <atomic>
#include <memory>

namespace yorv::plugins {

class CaptureSession;

// Records the default input with QAudioSource (16-bit PCM) and encodes it
// with AacM4aWriter, both on a thread of their own; the peak of the samples
// since the last read is the input level.
class PcmAudioRecorder : public platform::AudioRecorder {
    Q_OBJECT

public:
    explicit PcmAudioRecorder(QObject* parent = nullptr);
    ~PcmAudioRecorder() override;

    bool hasPermission() const override { return true; }
    bool requestPermission() override { return true; }
    void start(const Config& config, const QString& path) override;
    std::optional<QString> stop() override;
    bool isRecording() const override { return m_session != nullptr; }
    double takePeakDbfs() override;

private:
    void onSessionFailed(const QString& reason);
    // Closes the microphone and, with finish, completes the file; why the
    // file is unusable, empty when it is whole (or was not to be finished).
    QString endSession(bool finish);

    QThread m_thread;
    CaptureSession* m_session = nullptr; // lives on m_thread, deleted there
    QString m_path;
    std::shared_ptr<std::atomic<int>> m_peak = std::make_shared<std::atomic<int>>(0);
};

std::shared_ptr<platform::AudioRecorder> createSystemAudioRecorder();

} // namespace yorv::plugins
