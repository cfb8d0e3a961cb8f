/*
 * Plays voice notes through an MpvCore and turns its property changes and file events into player
 * signals. play() checks and loads the file; fileLoaded then sets m_loaded, which gates seeking,
 * position reports and pause changes until the file ends or is stopped. State changes go through
 * setPlayerState. dispose() gives up the core, and the null m_core then turns later calls into
 * no-ops.
 */
#include "plugins/audio_playback/mpv_audio_player.h"

#include "platform/media_container.h"

#include <QtGlobal>

#include <cmath>

namespace yorv::plugins {

namespace {

constexpr qint64 kPositionStepMs = 40;

// Voice notes are MPEG-4 audio: that one demuxer reads them, and nothing
// else in the file is looked at.
MpvCore::Options audioOptions(const QByteArray& audioOutput)
{
    // keep-open stays off so that reaching the end unloads the file and raises fileEnded, on which
    // the completed state depends.
    MpvCore::Options options{{"video", "no"},   {"audio-display", "no"},         {"audio-pitch-correction", "yes"},
                             {"keep-open", "no"}, {"demuxer", "lavf"},           {"demuxer-lavf-format", "mp4"}};
    if (!audioOutput.isEmpty())
        options.append({"ao", audioOutput});
    return options;
}

// Rounds to the nearest millisecond, so 1.2346 s gives 1235; an invalid value gives 0.
qint64 toMs(const QVariant& seconds)
{
    return seconds.isValid() ? static_cast<qint64>(std::llround(seconds.toDouble() * 1000.0)) : 0;
}

} // namespace

MpvAudioPlayer::MpvAudioPlayer(const QByteArray& audioOutput, QObject* parent)
    : platform::AudioPlayer(parent), m_core(std::make_unique<MpvCore>(audioOptions(audioOutput)))
{
    connect(m_core.get(), &MpvCore::propertyChanged, this, &MpvAudioPlayer::onProperty);
    connect(m_core.get(), &MpvCore::fileLoaded, this, [this] {
        m_loaded = true;
        // Asked here because pause() may have been called while the file was loading, when
        // onProperty ignores the change.
        const bool paused = m_core->property("pause").toString() == QLatin1String("yes");
        setPlayerState(paused ? State::paused : State::playing);
    });
    connect(m_core.get(), &MpvCore::fileEnded, this, &MpvAudioPlayer::onEnded);
    m_core->observe("time-pos", QMetaType::Double);
    m_core->observe("duration", QMetaType::Double);
    m_core->observe("pause", QMetaType::Bool);
}

MpvAudioPlayer::~MpvAudioPlayer() = default;

void MpvAudioPlayer::play(const QString& localPath)
{
    if (!m_core)
        return;
    if (!m_core->isValid()) {
        emit failed(m_core->startError());
        return;
    }
    if (!platform::isVoiceNoteFile(localPath)) {
        emit failed(QStringLiteral("Not a voice note file"));
        return;
    }
    m_loaded = false;
    m_positionMs = -1;
    // mpv keeps pause from one file to the next, so without this a file started after a pause
    // would not begin to play.
    m_core->setProperty("pause", false);
    const QString error = m_core->loadLocalFile(localPath);
    if (!error.isEmpty())
        emit failed(error);
}

void MpvAudioPlayer::setRate(double rate)
{
    if (m_core)
        m_core->setProperty("speed", rate);
}

double MpvAudioPlayer::rate() const
{
    return m_core ? m_core->property("speed").toDouble() : 0.0;
}

void MpvAudioPlayer::pause()
{
    if (m_core)
        m_core->setProperty("pause", true);
}

void MpvAudioPlayer::resume()
{
    if (m_core)
        m_core->setProperty("pause", false);
}

void MpvAudioPlayer::seek(qint64 positionMs)
{
    if (!m_core || !m_loaded)
        return;
    m_core->command({QStringLiteral("seek"), QString::number(positionMs / 1000.0, 'f', 3),
                     QStringLiteral("absolute+exact")});
    // Far enough from every real position that the next time-pos is reported, even after a seek of
    // less than 40 ms.
    m_lastReportedMs = -1000;
}

void MpvAudioPlayer::stop()
{
    if (!m_core)
        return;
    // Cleared before the command, so position and pause changes that still arrive are ignored.
    m_loaded = false;
    m_core->command({QStringLiteral("stop")});
    setPlayerState(State::stopped);
}

void MpvAudioPlayer::dispose()
{
    if (!m_core)
        return;
    // The core may be inside one of its own signals.
    disconnect(m_core.get(), nullptr, this, nullptr);
    // Deletion waits for the event loop, while release() leaves m_core null at once.
    m_core.release()->deleteLater();
    setPlayerState(State::disposed);
}

void MpvAudioPlayer::onProperty(const QByteArray& name, const QVariant& value)
{
    if (name == "duration") {
        const qint64 duration = toMs(value);
        if (value.isValid() && duration != m_durationMs) {
            m_durationMs = duration;
            emit durationChanged(duration);
        }
    } else if (name == "time-pos") {
        if (!value.isValid() || !m_loaded)
            return;
        m_positionMs = toMs(value);
        // After a report at 1000, 1039 stays quiet and 1040 is sent; the absolute difference also
        // lets a backward jump through.
        if (std::abs(m_positionMs - m_lastReportedMs) >= kPositionStepMs) {
            m_lastReportedMs = m_positionMs;
            emit positionChanged(m_positionMs);
        }
    } else if (name == "pause" && m_loaded) {
        setPlayerState(value.toBool() ? State::paused : State::playing);
    }
}

void MpvAudioPlayer::onEnded(MpvCore::EndReason reason, const QString& error)
{
    m_loaded = false;
    if (reason == MpvCore::EndReason::eof) {
        // The 40 ms step can hold back the last position, so listeners get the full length before
        // the completed state.
        if (m_durationMs > 0)
            emit positionChanged(m_durationMs);
        setPlayerState(State::completed);
    } else if (reason == MpvCore::EndReason::error) {
        emit failed(error.isEmpty() ? QStringLiteral("The voice file could not be played") : error);
    }
}

void MpvAudioPlayer::setPlayerState(State state)
{
    // disposed is final, and repeats are dropped: resume() on a playing file emits nothing.
    if (m_state == state || m_state == State::disposed)
        return;
    m_state = state;
    emit stateChanged(state);
}

MpvAudioPlayback::MpvAudioPlayback(QByteArray audioOutput) : m_audioOutput(std::move(audioOutput)) {}

std::unique_ptr<platform::AudioPlayer> MpvAudioPlayback::createPlayer()
{
    // Read for each new player; a non-empty value wins over the constructor's output.
    const QByteArray fromEnvironment = qgetenv("YORV_MPV_AO");
    return std::make_unique<MpvAudioPlayer>(fromEnvironment.isEmpty() ? m_audioOutput : fromEnvironment);
}

std::shared_ptr<platform::AudioPlayback> createSystemAudioPlayback()
{
    return std::make_shared<MpvAudioPlayback>();
}

} // namespace yorv::plugins
