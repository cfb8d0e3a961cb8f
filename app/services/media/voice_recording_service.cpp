/*
 * Records a voice message into an .m4a file and turns the microphone level into bars for a
 * waveform. startRecording silences playback, prepares the recorder and starts a timer, whose
 * ticks read the level, add a bar and report the elapsed time. A recording ends through
 * stopRecording, which answers the finished file, through cancelRecording, which deletes it, or
 * through onDeviceFailed. When the device fails but kept some data, m_isRecording stays true with
 * m_interrupted set, until a stop or a cancel settles what happens to the file in m_currentPath.
 */
#include "services/media/voice_recording_service.h"

#include "platform/app_folders.h"
#include "platform/audio_recorder.h"
#include "platform/platform_registry.h"
#include "services/media/voice_message_manager.h"
#include "utils/failure_text.h"
#include "utils/logger.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace {

std::shared_ptr<yorv::platform::AudioRecorder> recorder()
{
    return yorv::platform::PlatformRegistry::instance().get<yorv::platform::AudioRecorder>();
}

double clampHeight(double value)
{
    return std::clamp(value, 0.05, 1.0);
}

} // namespace

VoiceRecordingService& VoiceRecordingService::instance()
{
    static VoiceRecordingService* service = new VoiceRecordingService(); // never disposed
    return *service;
}

VoiceRecordingService::VoiceRecordingService()
{
    m_amplitudeTimer.setInterval(kTickMs);
    connect(&m_amplitudeTimer, &QTimer::timeout, this, &VoiceRecordingService::tick);
}

// Maps decibels to a bar height in straight pieces of 20 dB that meet at -20, -40 and -60. A level
// of -30 gives 0.5 + 0.3 * 10 / 20 = 0.65, and 0 gives 1.0. Total silence is minus infinity in
// decibels and gets the lowest bar, 0.05; levels above 0 are cut to 1.0.
double VoiceRecordingService::levelToHeight(double level)
{
    double height;
    if (std::isinf(level) || std::isnan(level))
        height = 0.05;
    else if (level > -20)
        height = 0.8 + 0.2 * (level + 20) / 20;
    else if (level > -40)
        height = 0.5 + 0.3 * (level + 40) / 20;
    else if (level > -60)
        height = 0.2 + 0.3 * (level + 60) / 20;
    else if (level > -80)
        height = 0.05 + 0.15 * (level + 80) / 20;
    else
        height = 0.05 + 0.05 * std::max(0.0, (level + 160) / 80);
    return clampHeight(height);
}

double VoiceRecordingService::random() const
{
    return m_random ? m_random() : QRandomGenerator::global()->generateDouble();
}

void VoiceRecordingService::setRandomForTesting(std::function<double()> random)
{
    m_random = std::move(random);
}

QCoro::Task<bool> VoiceRecordingService::hasMicrophonePermission()
{
    const auto device = recorder();
    co_return device && device->hasPermission();
}

QCoro::Task<bool> VoiceRecordingService::requestMicrophonePermission()
{
    const auto device = recorder();
    co_return device && device->requestPermission();
}

QCoro::Task<bool> VoiceRecordingService::startRecording()
{
    if (m_isRecording || m_starting) {
        Logger::debug(QStringLiteral("Already recording"));
        co_return false;
    }
    m_starting = true; // a second start during the awaits below is refused
    try {
        VoiceMessageManager& player = VoiceMessageManager::instance();
        if (player.isPlaying()) {
            Logger::info(QStringLiteral("🎤 RECORDING: Stopping voice playback to prevent audio bleed"));
            // Awaited before the recorder starts, so the microphone does not pick up the message
            // being played.
            co_await player.stop();
        }
        const auto device = recorder();
        if (!device || !device->hasPermission()) {
            m_starting = false;
            m_lastStartError = QStringLiteral("Microphone permission not granted");
            Logger::debug(m_lastStartError);
            co_return false;
        }
        // The first start of a session may load the recorder's libraries:
        // off the interface thread, which keeps drawing meanwhile.
        QFuture<void> ready = device->prepare();
        co_await ready;
        const QString folder = yorv::platform::AppFolders::documentsDir() + QStringLiteral("/voice_messages");
        QDir().mkpath(folder);
        m_currentPath = folder + QStringLiteral("/voice_") + QString::number(QDateTime::currentMSecsSinceEpoch())
                        + QStringLiteral(".m4a");
        yorv::platform::AudioRecorder::Config config;
        device->start(config, *m_currentPath);
        // The same recorder can serve many recordings, and this line runs for each of them.
        // Without the unique connection one failure would call onDeviceFailed several times.
        connect(device.get(), &yorv::platform::AudioRecorder::failed, this, &VoiceRecordingService::onDeviceFailed,
                Qt::UniqueConnection);
    } catch (...) {
        m_starting = false;
        m_currentPath.reset();
        m_lastStartError = failureText(std::current_exception());
        Logger::debug(QStringLiteral("Error starting recording: ") + m_lastStartError);
        co_return false;
    }
    m_starting = false;
    m_isRecording = true;
    m_lastStartError.clear();
    m_amplitudeHistory.clear();
    emit recordingStateChanged(true);
    _startAmplitudeMonitoring();
    co_return true;
}

void VoiceRecordingService::_startAmplitudeMonitoring()
{
    m_amplitudeTimer.stop();
    // The elapsed time is worked out from this count, so each recording has to begin at zero.
    m_tickCount = 0;
    m_amplitudeTimer.start();
}

void VoiceRecordingService::_stopAmplitudeMonitoring()
{
    m_amplitudeTimer.stop();
}

void VoiceRecordingService::tick()
{
    if (!m_isRecording) {
        m_amplitudeTimer.stop();
        return;
    }
    ++m_tickCount;
    const auto device = recorder();
    try {
        if (!device)
            throw std::runtime_error("no recorder");
        const double level = device->takePeakDbfs();
        // The random part shifts the bar by at most 0.01 either way: 0.65 lands between 0.64 and
        // 0.66. The second clamp is needed because the shift can push a bar at the edge out of
        // range.
        append(clampHeight(levelToHeight(level) + (random() - 0.5) * 0.02));
    } catch (...) {
        // Without a reading the waveform keeps moving with an invented bar between 0.2 and 0.5.
        append(0.2 + 0.3 * random());
        return;
    }
    // Time is counted in ticks, not read from a clock: every tenth tick reports the count times
    // kTickMs.
    if (m_tickCount % 10 == 0)
        emit durationChanged(Duration(static_cast<qint64>(m_tickCount) * kTickMs));
}

void VoiceRecordingService::append(double height)
{
    m_amplitudeHistory.append(height);
    // The oldest bars go first, so the list holds the latest kMaxBars at most.
    while (m_amplitudeHistory.size() > kMaxBars)
        m_amplitudeHistory.removeFirst();
    emit waveformChanged(m_amplitudeHistory);
}

// Answers none when nothing was recorded, when the file is empty and when saving failed; only the
// last case fills m_lastStopError. The recording flags are cleared on both the success and the
// failure path, before the signal goes out.
QCoro::Task<std::optional<QString>> VoiceRecordingService::stopRecording()
{
    if (!m_isRecording) {
        Logger::debug(QStringLiteral("Not currently recording"));
        co_return std::nullopt;
    }
    m_lastStopError.clear();
    std::optional<QString> kept;
    try {
        _stopAmplitudeMonitoring();
        const auto device = recorder();
        // An interrupted recording's file is finished already.
        const std::optional<QString> written =
            m_interrupted ? m_currentPath : device ? device->stop() : std::optional<QString>();
        kept = finishedFile(written);
    } catch (...) {
        m_lastStopError = failureText(std::current_exception());
        Logger::debug(QStringLiteral("Error stopping recording: ") + m_lastStopError);
        discardFile();
    }
    m_isRecording = false;
    m_interrupted = false;
    emit recordingStateChanged(false);
    co_return kept;
}

// The recorder's file when it holds data; an empty one is removed, and a
// recording that left no finished file behind has failed.
std::optional<QString> VoiceRecordingService::finishedFile(const std::optional<QString>& written)
{
    if (!written) {
        // The recorder reported no result, yet a file lies at the requested path, so it is
        // unfinished. The throw lands in stopRecording, which notes the error and deletes that
        // file.
        if (m_currentPath && QFileInfo::exists(*m_currentPath))
            throw std::runtime_error("The recording could not be saved");
        m_currentPath.reset();
        return std::nullopt;
    }
    if (!QFileInfo::exists(*written)) {
        m_currentPath.reset();
        return std::nullopt;
    }
    if (QFileInfo(*written).size() > 0) {
        // The recorder's own answer replaces the requested path, in case the two differ.
        m_currentPath = written;
        return written;
    }
    Logger::debug(QStringLiteral("Recording file is empty"));
    if (!QFile::remove(*written))
        Logger::debug(QStringLiteral("Could not delete the empty recording"));
    m_currentPath.reset();
    return std::nullopt;
}

void VoiceRecordingService::discardFile()
{
    if (m_currentPath && QFileInfo::exists(*m_currentPath) && !QFile::remove(*m_currentPath))
        Logger::debug(QStringLiteral("Could not delete the unusable recording"));
    m_currentPath.reset();
}

QCoro::Task<void> VoiceRecordingService::cancelRecording()
{
    if (!m_isRecording)
        co_return;
    try {
        _stopAmplitudeMonitoring();
        // An interrupted recorder has closed already, so it is not stopped again.
        if (const auto device = recorder(); device && !m_interrupted)
            device->stop();
        m_isRecording = false;
        m_interrupted = false;
        if (m_currentPath && QFileInfo::exists(*m_currentPath)) {
            QFile::remove(*m_currentPath);
            Logger::debug(QStringLiteral("Deleted cancelled recording: ") + *m_currentPath);
        }
        m_currentPath.reset();
        m_amplitudeHistory.clear();
        emit recordingStateChanged(false);
    } catch (...) {
        Logger::debug(QStringLiteral("Error cancelling recording: ") + failureText(std::current_exception()));
    }
}

// The recorder has closed the microphone and finished what it captured, or
// kept nothing. What was kept waits for the user's choice: it is never sent
// by itself.
void VoiceRecordingService::onDeviceFailed(const QString& reason, const QString& keptPath)
{
    // Ignores a failure outside a recording, and a second one after an interruption, which would
    // otherwise discard the kept file.
    if (!m_isRecording || m_interrupted)
        return;
    Logger::error(QStringLiteral("❌ RECORDING: The microphone failed: ") + reason);
    _stopAmplitudeMonitoring();
    if (!keptPath.isEmpty() && QFileInfo(keptPath).size() > 0) {
        // Both fields are set before the signal, so a slot that calls stopRecording or
        // cancelRecording at once finds the kept file and leaves the device alone.
        m_currentPath = keptPath;
        m_interrupted = true;
        emit recordingInterrupted(reason);
        return;
    }
    // Nothing usable was kept, so the recording ends here: the flag, the file and the bars are
    // cleared before the two signals are sent.
    m_isRecording = false;
    discardFile();
    m_amplitudeHistory.clear();
    emit recordingStateChanged(false);
    emit recordingFailed(reason);
}
