#include "plugins/media_loader/deferred_players.h"

#include <QMetaObject>

#include <optional>
#include <utility>

namespace yorv::plugins {

namespace {

using platform::AudioPlayer;
using platform::VideoPlayer;

// Plays nothing: every play reports the reason.
class UnavailableAudioPlayer final : public AudioPlayer {
public:
    explicit UnavailableAudioPlayer(QString reason)
        : m_reason(std::move(reason))
    {
    }

    void play(const QString&) override
    {
        // A disposed player stays silent, so a late play gives no failure.
        if (m_state != State::disposed)
            emit failed(m_reason);
    }
    void setRate(double) override {}
    void pause() override {}
    void resume() override {}
    void seek(qint64) override {}
    void stop() override {}
    void dispose() override
    {
        // A second dispose returns here, so stateChanged(disposed) is sent once.
        if (m_state == State::disposed)
            return;
        m_state = State::disposed;
        emit stateChanged(m_state);
    }
    State state() const override { return m_state; }

private:
    QString m_reason;
    State m_state = State::stopped;
};

// Holds one of three conditions: waiting (m_real null), attached (m_real set), or disposed before
// the load ended (m_disposed set, m_real null for good). Each call checks m_real first; once it is
// set, the real player alone answers, and m_disposed and m_pending are no longer used.
class DeferredAudioPlayer final : public AudioPlayer {
public:
    explicit DeferredAudioPlayer(const std::shared_ptr<MediaModule>& module)
    {
        // Passing this as the context is what makes the captured this valid: if the player is
        // deleted first, the callback does not run. When the load is already over the callback
        // runs inside this constructor; the members are initialised by then, and with nothing
        // pending attach() only connects the signals.
        module->whenLoaded(this, [this](const MediaServices* services, const QString& error) {
            attach(services ? services->audioPlayback->createPlayer()
                            : std::make_unique<UnavailableAudioPlayer>(
                                  QStringLiteral("Voice playback is not available: %1").arg(error)));
        });
    }
    ~DeferredAudioPlayer() override
    {
        // m_real is destroyed after this body, when the derived part of this object is already
        // going away. Cutting the connections first keeps a signal sent during that teardown from
        // being relayed through it.
        if (m_real)
            disconnect(m_real.get(), nullptr, this, nullptr);
    }

    void play(const QString& localPath) override
    {
        // A new play replaces the whole record, so a seek or pause meant for the earlier file goes
        // with it: play(a), seek(5000), play(b) leaves b, unpaused, from its start.
        if (m_real)
            m_real->play(localPath);
        else if (!m_disposed)
            m_pending = Pending{localPath};
    }
    void setRate(double rate) override
    {
        // Kept outside Pending, as the rate belongs to the player and not to one file: it survives
        // stop() and a new play(), and may be set before any file is named.
        m_rate = rate;
        if (m_real)
            m_real->setRate(rate);
    }
    void pause() override
    {
        if (m_real)
            m_real->pause();
        else if (m_pending)
            m_pending->paused = true;
    }
    void resume() override
    {
        if (m_real)
            m_real->resume();
        else if (m_pending)
            m_pending->paused = false;
    }
    void seek(qint64 positionMs) override
    {
        // With no file pending there is nothing to seek in, and the position is dropped; of
        // several seeks the last one counts.
        if (m_real)
            m_real->seek(positionMs);
        else if (m_pending)
            m_pending->seekMs = positionMs;
    }
    void stop() override
    {
        // Dropping the record is enough to stop, since nothing has started yet. No signal is sent,
        // because state() has been reporting stopped all along.
        if (m_real)
            m_real->stop();
        else
            m_pending.reset();
    }
    void dispose() override
    {
        if (m_real) {
            m_real->dispose();
            return;
        }
        // The exchange sets the flag and tells whether it was set before, so
        // stateChanged(disposed) goes out once however often dispose() is called.
        if (std::exchange(m_disposed, true))
            return;
        m_pending.reset();
        emit stateChanged(State::disposed);
    }
    State state() const override
    {
        if (m_real)
            return m_real->state();
        return m_disposed ? State::disposed : State::stopped;
    }

private:
    // What to replay for the one file asked for while waiting; no value in seekMs means that no
    // seek was asked, which differs from a seek to 0.
    struct Pending {
        QString path;
        bool paused = false;
        std::optional<qint64> seekMs = std::nullopt;
    };

    // Takes over the real player and replays the waiting calls. The signals are connected before
    // the first call on it, so a failure reported from within play() still reaches the caller. The
    // order is play, rate, seek, pause: play(a), pause(), seek(5000), setRate(1.5) is replayed as
    // play(a), setRate(1.5), seek(5000), pause(), since the last three act on a file that play()
    // has named.
    void attach(std::unique_ptr<AudioPlayer> real)
    {
        if (m_disposed)
            return; // disposed while the module loaded: nothing more is reported
        m_real = std::move(real);
        connect(m_real.get(), &AudioPlayer::positionChanged, this, &AudioPlayer::positionChanged);
        connect(m_real.get(), &AudioPlayer::durationChanged, this, &AudioPlayer::durationChanged);
        connect(m_real.get(), &AudioPlayer::stateChanged, this, &AudioPlayer::stateChanged);
        connect(m_real.get(), &AudioPlayer::failed, this, &AudioPlayer::failed);
        // Empties m_pending before the calls below, so what was asked is replayed once.
        const std::optional<Pending> pending = std::exchange(m_pending, std::nullopt);
        if (pending)
            m_real->play(pending->path);
        if (m_rate)
            m_real->setRate(*m_rate);
        if (pending && pending->seekMs)
            m_real->seek(*pending->seekMs);
        if (pending && pending->paused)
            m_real->pause();
    }

    std::unique_ptr<AudioPlayer> m_real;
    std::optional<Pending> m_pending;
    std::optional<double> m_rate;
    bool m_disposed = false;
};

// Like the audio player, but it keeps a state of its own, because open() must show loading while
// the module itself is still on its way. m_state doubles as the disposed flag until the real
// player is attached.
class DeferredVideoPlayer final : public VideoPlayer {
public:
    explicit DeferredVideoPlayer(const std::shared_ptr<MediaModule>& module)
    {
        module->whenLoaded(this, [this](const MediaServices* services, const QString& error) {
            attach(services ? services->videoPlayback->createPlayer()
                            : platform::createUnavailableVideoPlayer(
                                  QStringLiteral("Video playback is not available: %1").arg(error)));
        });
    }
    ~DeferredVideoPlayer() override
    {
        // The stateChanged connection calls setState(), which touches members of this class, so it
        // must be cut before they are destroyed.
        if (m_real)
            disconnect(m_real.get(), nullptr, this, nullptr);
    }

    void open(const QString& localPath, bool startPaused) override
    {
        if (m_real) {
            m_real->open(localPath, startPaused);
        } else if (m_state != State::disposed) {
            // A later open replaces an earlier one that is still waiting. startPaused becomes the
            // paused flag, which play() and pause() may still change: open(a, true) then play() is
            // handed on as open(a, false).
            m_pending = Pending{localPath, startPaused};
            setState(State::loading);
        }
    }
    // Before the file is open a player ignores play, pause and seek; only
    // whether it starts paused is kept.
    void play() override
    {
        if (m_real)
            m_real->play();
        else if (m_pending)
            m_pending->paused = false;
    }
    void pause() override
    {
        if (m_real)
            m_real->pause();
        else if (m_pending)
            m_pending->paused = true;
    }
    void seek(qint64 positionMs) override
    {
        if (m_real)
            m_real->seek(positionMs);
    }
    void dispose() override
    {
        if (m_real) {
            m_real->dispose();
            return;
        }
        m_pending.reset();
        // Besides reporting the change, this makes open() and attach() do nothing from now on.
        setState(State::disposed);
    }

    // Until the real player is attached the getters answer as for a player with no open file:
    // position and duration 0, a null frame and an invalid size.
    State state() const override { return m_real ? m_real->state() : m_state; }
    qint64 positionMs() const override { return m_real ? m_real->positionMs() : 0; }
    qint64 durationMs() const override { return m_real ? m_real->durationMs() : 0; }
    QSize videoSize() const override { return m_real ? m_real->videoSize() : QSize(); }
    QImage currentFrame() const override { return m_real ? m_real->currentFrame() : QImage(); }

private:
    struct Pending {
        QString path;
        bool paused = false;
    };

    void attach(std::unique_ptr<VideoPlayer> real)
    {
        if (m_state == State::disposed)
            return;
        m_real = std::move(real);
        connect(m_real.get(), &VideoPlayer::opened, this, &VideoPlayer::opened);
        // Goes through setState() and not straight to the signal, so the real player's loading is
        // not reported again after open() has reported it here.
        connect(m_real.get(), &VideoPlayer::stateChanged, this, [this](State state) { setState(state); });
        connect(m_real.get(), &VideoPlayer::positionChanged, this, &VideoPlayer::positionChanged);
        connect(m_real.get(), &VideoPlayer::durationChanged, this, &VideoPlayer::durationChanged);
        connect(m_real.get(), &VideoPlayer::frameReady, this, &VideoPlayer::frameReady);
        connect(m_real.get(), &VideoPlayer::ended, this, &VideoPlayer::ended);
        connect(m_real.get(), &VideoPlayer::failed, this, &VideoPlayer::failed);
        if (const std::optional<Pending> pending = std::exchange(m_pending, std::nullopt))
            m_real->open(pending->path, pending->paused);
    }

    // The state last reported: "loading" is said once, whether this player
    // or the real one said it first.
    void setState(State state)
    {
        if (m_state == state)
            return;
        m_state = state;
        emit stateChanged(state);
    }

    std::unique_ptr<VideoPlayer> m_real;
    std::optional<Pending> m_pending;
    State m_state = State::idle;
};

} // namespace

// The player keeps no pointer to the module. While a load is running, the callback registered by
// whenLoaded() holds the module, so the caller may let go of its own pointer.
std::unique_ptr<platform::AudioPlayer> createDeferredAudioPlayer(std::shared_ptr<MediaModule> module)
{
    return std::make_unique<DeferredAudioPlayer>(module);
}

std::unique_ptr<platform::VideoPlayer> createDeferredVideoPlayer(std::shared_ptr<MediaModule> module)
{
    return std::make_unique<DeferredVideoPlayer>(module);
}

} // namespace yorv::plugins
