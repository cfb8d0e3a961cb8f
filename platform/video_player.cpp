/*
 * Hands out a player from the registered playback or, without one, a silent player that answers
 * open() with a queued failure. Callers therefore need no special case for a system without
 * playback: they learn of it through the usual signals.
 */
#include "platform/video_player.h"

#include "platform/platform_registry.h"

#include <QMetaObject>

namespace yorv::platform {

namespace {

class AbsentVideoPlayer final : public VideoPlayer {
public:
    explicit AbsentVideoPlayer(QString reason)
        : m_reason(std::move(reason))
    {
    }
    void open(const QString&, bool) override
    {
        if (m_state == State::disposed)
            return;
        m_state = State::failed;
        // Queued, so open() returns first and a caller that connects its slots right after it
        // still hears the failure. With this as the context, Qt drops the call if the player is
        // destroyed before.
        QMetaObject::invokeMethod(
            this,
            [this] {
                emit stateChanged(m_state);
                emit failed(m_reason);
            },
            Qt::QueuedConnection);
    }
    void play() override {}
    void pause() override {}
    void seek(qint64) override {}
    void dispose() override { m_state = State::disposed; }
    State state() const override { return m_state; }
    qint64 positionMs() const override { return 0; }
    qint64 durationMs() const override { return 0; }
    QSize videoSize() const override { return {}; }
    QImage currentFrame() const override { return {}; }

private:
    QString m_reason;
    State m_state = State::idle;
};

} // namespace

std::unique_ptr<VideoPlayer> createVideoPlayer()
{
    if (const auto playback = PlatformRegistry::instance().get<VideoPlayback>())
        return playback->createPlayer();
    return createUnavailableVideoPlayer(QStringLiteral("Video playback is not available on this system"));
}

std::unique_ptr<VideoPlayer> createUnavailableVideoPlayer(QString reason)
{
    return std::make_unique<AbsentVideoPlayer>(std::move(reason));
}

} // namespace yorv::platform
