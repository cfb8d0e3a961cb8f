#pragma once

#include "platform/audio_player.h"
#include "platform/audio_recorder.h"
#include "platform/platform_error.h"

#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QStringList>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>

namespace yorv::test {

// The head of an MPEG-4 audio file and a little more: what a scripted
// player, which decodes nothing, is given as a voice note.
inline QByteArray voiceNoteStubBytes()
{
    return QByteArray::fromHex("00000018") + "ftypM4A " + QByteArray(4, '\0') + "M4A isom" + QByteArray(64, '\0');
}

inline bool writeVoiceNoteStub(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(voiceNoteStubBytes()) > 0;
}

// A player whose events the test sends by hand.
class ScriptedPlayer : public platform::AudioPlayer {
public:
    explicit ScriptedPlayer(std::shared_ptr<QStringList> log) : m_log(std::move(log)) {}
    ~ScriptedPlayer() override { *m_log << QStringLiteral("destroyed"); }

    void play(const QString& path) override
    {
        *m_log << QStringLiteral("play ") + path;
        setState(State::playing);
    }
    void setRate(double rate) override { *m_log << QStringLiteral("rate %1").arg(rate); }
    void pause() override { *m_log << QStringLiteral("pause"); setState(State::paused); }
    void resume() override { *m_log << QStringLiteral("resume"); setState(State::playing); }
    void seek(qint64 ms) override { *m_log << QStringLiteral("seek %1").arg(ms); }
    void stop() override { *m_log << QStringLiteral("stop"); setState(State::stopped); }
    void dispose() override { *m_log << QStringLiteral("dispose"); setState(State::disposed); }
    State state() const override { return m_state; }

    void setState(State state)
    {
        m_state = state;
        emit stateChanged(state);
    }
    void report(qint64 position, qint64 duration)
    {
        emit durationChanged(duration);
        emit positionChanged(position);
    }

private:
    std::shared_ptr<QStringList> m_log; // a player may outlive its test's playback
    State m_state = State::stopped;
};

class ScriptedPlayback : public platform::AudioPlayback {
public:
    std::unique_ptr<platform::AudioPlayer> createPlayer() override
    {
        auto player = std::make_unique<ScriptedPlayer>(m_log);
        players.push_back(player.get());
        return player;
    }
    ScriptedPlayer* last() const { return players.empty() ? nullptr : players.back(); }

    std::shared_ptr<QStringList> m_log = std::make_shared<QStringList>();
    QStringList& log = *m_log;
    std::deque<ScriptedPlayer*> players; // owned by the manager
};

// A recorder that writes a few bytes and reports the levels it is given.
class ScriptedRecorder : public platform::AudioRecorder {
public:
    bool hasPermission() const override { return granted; }
    bool requestPermission() override
    {
        ++requests;
        granted = grantOnRequest;
        return granted;
    }
    void start(const Config&, const QString& path) override
    {
        if (failStart)
            throw platform::PlatformError("No microphone found");
        m_path = path;
        m_recording = true;
        QFile file(path);
        if (file.open(QIODevice::WriteOnly) && writeBytes)
            file.write("m4a-bytes");
    }
    std::optional<QString> stop() override
    {
        if (!m_recording)
            return std::nullopt;
        m_recording = false;
        ++stops;
        if (failStop)
            throw platform::PlatformError("The disk is full"); // and leaves the broken file
        return m_path;
    }
    // Ready at once, unless a test holds the readying back.
    QFuture<void> prepare() override
    {
        ++prepares;
        return holdPrepare ? readying.future() : QtFuture::makeReadyFuture();
    }
    bool isRecording() const override { return m_recording; }
    double takePeakDbfs() override
    {
        if (!m_recording)
            throw platform::PlatformError("Not recording");
        if (failLevel)
            throw platform::PlatformError("level unavailable");
        return level;
    }
    // The microphone goes away; what was captured is kept unless told not to.
    void failNow(bool keep = true)
    {
        m_recording = false;
        if (!keep)
            QFile::remove(m_path);
        emit failed(QStringLiteral("device gone"), keep ? m_path : QString());
    }

    bool granted = true;
    bool grantOnRequest = true;
    int requests = 0;
    bool failStart = false;
    bool failLevel = false;
    bool writeBytes = true;
    bool holdPrepare = false;
    bool failStop = false;
    int stops = 0;
    QPromise<void> readying; // finished by the test when held
    int prepares = 0;
    double level = -std::numeric_limits<double>::infinity();

private:
    QString m_path;
    bool m_recording = false;
};

} // namespace yorv::test
