#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <memory>

namespace yorv::platform {

// One player of one local video file. Every operation returns at once;
// what the player then does arrives as signals on the thread that made it.
// Pictures come as images of the video's display size (large videos scaled
// down to fit 1920x1080), for a plain widget to paint.
class VideoPlayer : public QObject {
    Q_OBJECT

public:
    enum class State { idle, loading, playing, paused, completed, failed, disposed };
    Q_ENUM(State)

    using QObject::QObject;
    ~VideoPlayer() override = default;

    // Opens the file at a local path; playback starts unless startPaused.
    // opened() follows once the file is read, or failed() with the reason.
    virtual void open(const QString& localPath, bool startPaused) = 0;
    // From the end, playing starts again at the beginning.
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void seek(qint64 positionMs) = 0;
    // Releases the file and the decoder; nothing is reported after it.
    virtual void dispose() = 0;

    virtual State state() const = 0;
    virtual qint64 positionMs() const = 0;
    virtual qint64 durationMs() const = 0;
    virtual QSize videoSize() const = 0;
    // The latest picture; null before the first one.
    virtual QImage currentFrame() const = 0;

signals:
    void opened();
    void stateChanged(yorv::platform::VideoPlayer::State state);
    void positionChanged(qint64 positionMs);
    void durationChanged(qint64 durationMs);
    void frameReady(const QImage& frame);
    // Playback reached the end; the last picture stays.
    void ended();
    // The file could not be opened or decoded; the text says why.
    void failed(const QString& reason);
};

// Makes video players; the host registers one under "video_playback".
class VideoPlayback {
public:
    static constexpr const char* kServiceName = "video_playback";
    virtual ~VideoPlayback() = default;

    // Checks once, at start-up, that the playback libraries are there (the
    // program's playback only locates them; they load on first use); the
    // reason they cannot be used, empty when they can.
    virtual QString initialize() = 0;
    virtual std::unique_ptr<VideoPlayer> createPlayer() = 0;
};

// A player from the registered playback, or, where none is registered, one
// that plays nothing and answers every open with failed().
std::unique_ptr<VideoPlayer> createVideoPlayer();

// A player that plays nothing and answers every open with failed(reason).
std::unique_ptr<VideoPlayer> createUnavailableVideoPlayer(QString reason);

} // namespace yorv::platform
