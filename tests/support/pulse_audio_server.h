#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace yorv::test {

// A private PulseAudio server for one test program: its own runtime folder,
// a null sink with a 440 Hz sine playing into it, nothing shared with the
// user's or another test's server. Works as root (it warns only) and as a
// normal user. Ended by its pid.
//
// The input is a plain source over the null sink's monitor (programs do
// not list monitors as microphones), which carries the sine in real time. (module-sine-source is not used: it pushes its audio in two-second
// blocks ahead of the clock, a fixed latency of 2 s, so a 3 s recording
// from it holds 4 s of sound arriving in one burst.)
class PulseAudioServer {
public:
    static constexpr const char* kDefaultSource = "yorv_test_mic";

    PulseAudioServer() = default;
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    // Starts it and points this process (PULSE_SERVER, PULSE_RUNTIME_PATH,
    // XDG_RUNTIME_DIR) at it; call before anything opens audio. Empty on
    // success, else why not.
    QString start();
    void stop();
    bool isRunning() const { return m_pid > 0; }
    QString serverAddress() const;

    // pactl against this server; its standard output, or empty on failure.
    QString pactl(const QStringList& arguments) const;
    // Removes the null sink and with it its monitor: no input remains.
    void removeAllSources() const;
    // Silence from now on; the input stays.
    void removeSineSource() const;

private:
    // Below this the sink no longer holds the block it rendered ahead.
    static constexpr qint64 kDrainedLatencyUsec = 100000;

    // How far ahead of the clock the null sink has rendered.
    std::optional<qint64> sinkLatencyUsec() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    qint64 m_pid = 0;
    qint64 m_listenerPid = 0;
};

} // namespace yorv::test
