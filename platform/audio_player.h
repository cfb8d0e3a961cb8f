#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace yorv::platform {

// One player of one local audio file. Every operation returns at once; what
// the player then does arrives as signals on the thread that made it.
class AudioPlayer : public QObject {
    Q_OBJECT

public:
    enum class State { stopped, playing, paused, completed, disposed };
    Q_ENUM(State)

    using QObject::QObject;
    ~AudioPlayer() override = default;

    virtual void play(const QString& localPath) = 0;
    // 1.0 is normal speed; the pitch stays at every rate.
    virtual void setRate(double rate) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void seek(qint64 positionMs) = 0;
    virtual void stop() = 0;
    // Releases the output; the player reports disposed and nothing after it.
    virtual void dispose() = 0;
    virtual State state() const = 0;

signals:
    void positionChanged(qint64 positionMs);
    void durationChanged(qint64 durationMs);
    void stateChanged(yorv::platform::AudioPlayer::State state);
    // The file could not be opened or decoded; the text says why.
    void failed(const QString& reason);
};

// Makes audio players; the host registers one under "audio_playback".
class AudioPlayback {
public:
    static constexpr const char* kServiceName = "audio_playback";
    virtual ~AudioPlayback() = default;

    virtual std::unique_ptr<AudioPlayer> createPlayer() = 0;
};

} // namespace yorv::platform
