#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

// The one microphone recorder of the process: records a voice note into a
// new file of the voice folder, tells whether it records, the elapsed time
// (every full second) and a live waveform (one bar every 100 ms, at most
// 200), and on stop hands the file back only when it holds data. Before it
// records it stops voice playback so that it does not bleed in.
class VoiceRecordingService : public QObject {
    Q_OBJECT

public:
    using Duration = std::chrono::milliseconds;
    static constexpr int kTickMs = 100;
    static constexpr int kMaxBars = 200;

    static VoiceRecordingService& instance();

    QCoro::Task<bool> startRecording();
    QCoro::Task<std::optional<QString>> stopRecording();
    QCoro::Task<void> cancelRecording();
    QCoro::Task<bool> hasMicrophonePermission();
    QCoro::Task<bool> requestMicrophonePermission();

    bool isRecording() const { return m_isRecording; }
    // The microphone went away mid-recording: what it captured is kept in
    // the file, and the recording waits for the user to send or delete it.
    bool isInterrupted() const { return m_interrupted; }
    std::optional<QString> currentPath() const { return m_currentPath; }
    const QList<double>& amplitudeHistory() const { return m_amplitudeHistory; }
    // Why the last start failed, for the user; empty after a good start.
    QString lastStartError() const { return m_lastStartError; }
    // Why the last stop kept nothing although something was recorded, for
    // the user; empty after a stop that kept the file or found it empty.
    QString lastStopError() const { return m_lastStopError; }

    // The bar height of an input level, before the jitter.
    static double levelToHeight(double dbfs);

    // For tests: the source of the jitter's uniform numbers, and a shorter
    // tick (0 restores 100 ms).
    void setRandomForTesting(std::function<double()> random);
    void setTickIntervalForTesting(int ms) { m_amplitudeTimer.setInterval(ms > 0 ? ms : kTickMs); }

signals:
    void recordingStateChanged(bool recording);
    void durationChanged(std::chrono::milliseconds elapsed);
    void waveformChanged(const QList<double>& bars);
    // The device failed during a recording and nothing could be kept; the
    // recording is already ended.
    void recordingFailed(const QString& reason);
    // The device failed during a recording; what it captured is kept and
    // the recording stays until stopRecording (send) or cancelRecording.
    void recordingInterrupted(const QString& reason);

private:
    VoiceRecordingService();
    void _startAmplitudeMonitoring();
    void _stopAmplitudeMonitoring();
    void tick();
    void append(double height);
    void onDeviceFailed(const QString& reason, const QString& keptPath);
    // Removes what the recording left behind and forgets it.
    void discardFile();
    std::optional<QString> finishedFile(const std::optional<QString>& written);
    double random() const;

    bool m_isRecording = false;
    bool m_interrupted = false;
    bool m_starting = false;
    std::optional<QString> m_currentPath;
    QTimer m_amplitudeTimer;
    int m_tickCount = 0;
    QList<double> m_amplitudeHistory;
    QString m_lastStartError;
    QString m_lastStopError;
    std::function<double()> m_random;
};
