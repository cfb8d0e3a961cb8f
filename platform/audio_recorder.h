#pragma once

#include <QFuture>
#include <QObject>
#include <QString>

#include <optional>

namespace yorv::platform {

// The microphone recorder. One recording at a time; the microphone is open
// only between a successful start and the next stop or cancel, or until the
// device fails (failed() then tells why and the microphone is already shut;
// what was captured until then is finished into the file it names).
class AudioRecorder : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kServiceName = "audio_recorder";

    struct Config {
        int bitRate = 64000;
        int sampleRate = 44100;
        int channels = 1;
        bool autoGain = false;
        bool echoCancel = false;
        bool noiseSuppress = false;
    };

    using QObject::QObject;
    ~AudioRecorder() override = default;

    // A desktop asks nobody: the microphone is granted to every program;
    // a missing device shows up as a failed start instead.
    virtual bool hasPermission() const = 0;
    virtual bool requestPermission() = 0;

    // Readies what a first start needs without holding up the caller; the
    // future finishes once start() can run without waiting. Whatever fails
    // here is left for start() to report.
    virtual QFuture<void> prepare() { return QtFuture::makeReadyFuture(); }
    // Opens the default input and starts writing AAC-LC in .m4a to the path.
    // Throws PlatformError when no input exists or it cannot be opened.
    virtual void start(const Config& config, const QString& path) = 0;
    // Closes the microphone and finishes the file; the path it wrote, none
    // when nothing was recording. Throws PlatformError when the file could
    // not be finished; the unusable file is gone by then.
    virtual std::optional<QString> stop() = 0;
    virtual bool isRecording() const = 0;
    // The loudest sample since the previous call, in dBFS (minus infinity
    // for silence). Throws PlatformError while not recording.
    virtual double takePeakDbfs() = 0;

signals:
    // The device failed mid-recording. keptPath is the recording's file,
    // finished with what was captured, or empty when nothing could be kept
    // (no file is left then).
    void failed(const QString& reason, const QString& keptPath);
};

} // namespace yorv::platform
