/*
 * Turns the voice player's signals into state that views can watch, and passes their requests back
 * to the player. Events go from the manager through a queued update into apply() and setState(),
 * which emits changed() only for a different state or a hand-over. Pause, resume and seek do not
 * touch the state themselves; it waits for an event. Playing differs, since its failure is written
 * at once. The queued closures look at m_alive before they touch the holder, so a disposed one is
 * left alone.
 */
#include "providers/audio_playback.h"

#include "providers/provider_memory_manager.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "utils/state_synchronization_utils.h"

#include <QPointer>
#include <QTimer>

namespace {

// Starts a manager operation and logs a failure instead of passing it on.
QCoro::Task<void> logFailure(QCoro::Task<void> operation, QString what)
{
    // Both parameters are taken by value because the coroutine may resume after the call that
    // started it has returned, when a reference to the caller's text would dangle.
    try {
        co_await std::move(operation);
    } catch (...) {
        Logger::error(QStringLiteral("❌ AUDIO PROVIDER: Error ") + what + QStringLiteral(": ")
                      + failureText(std::current_exception()));
    }
}

} // namespace

AudioPlaybackState AudioPlaybackState::playing(QString id, Duration position, Duration duration)
{
    return {std::move(id), std::nullopt, AudioPlaybackStatus::playing, position, duration, std::nullopt};
}

AudioPlaybackState AudioPlaybackState::paused(QString id, Duration position, Duration duration)
{
    return {std::move(id), std::nullopt, AudioPlaybackStatus::paused, position, duration, std::nullopt};
}

AudioPlaybackState AudioPlaybackState::failed(QString id, QString error)
{
    return {std::move(id), std::nullopt, AudioPlaybackStatus::error, Duration(0), Duration(0), std::move(error)};
}

AudioPlaybackState AudioPlaybackState::autoPlayNext(QString finishedId, QString nextId)
{
    return {std::move(finishedId), std::move(nextId), AudioPlaybackStatus::autoPlayNext, Duration(0), Duration(0),
            std::nullopt};
}

AudioPlaybackState AudioPlaybackState::copyWith(Duration newDuration, Duration newPosition) const
{
    // The id, status and error carry over, so a seek on a paused message leaves it paused.
    AudioPlaybackState copy = *this;
    copy.duration = newDuration;
    copy.position = newPosition;
    copy.nextMessageId.reset();
    return copy;
}

double AudioPlaybackState::progress() const
{
    // Guards the division, since a duration the player did not report is stored as zero. 1500 ms
    // of 6000 ms gives 0.25, which toString() prints as 25.0%.
    if (duration.count() < 1)
        return 0.0;
    return static_cast<double>(position.count()) / static_cast<double>(duration.count());
}

bool AudioPlaybackState::operator==(const AudioPlaybackState& other) const
{
    return messageId == other.messageId && status == other.status && position == other.position
           && duration == other.duration && error == other.error;
}

QString AudioPlaybackState::toString() const
{
    // Indexed by the enum's number, so the order must follow AudioPlaybackStatus.
    static const char* names[] = {"idle", "playing", "paused", "error", "autoPlayNext"};
    return QStringLiteral("AudioPlaybackState(messageId: %1, status: AudioPlaybackStatus.%2, position: %3ms, "
                          "duration: %4ms, progress: %5%, error: %6)")
        .arg(messageId.value_or(QStringLiteral("null")), QString::fromLatin1(names[static_cast<int>(status)]))
        .arg(position.count())
        .arg(duration.count())
        .arg(progress() * 100, 0, 'f', 1)
        .arg(error.value_or(QStringLiteral("null")));
}

// --- AudioPlayback ----------------------------------------------------------

AudioPlayback::AudioPlayback(VoiceMessageManager& manager, Play play)
    : StateHolder(QStringLiteral("audioPlaybackProvider")), m_manager(manager), m_play(std::move(play))
{
    // An empty Play falls back to the manager, so invokePlay() has a target to call either way.
    if (!m_play)
        m_play = [&manager](QString messageId, QString filePath) {
            return manager.playMessage(std::move(messageId), std::move(filePath));
        };
    ProviderMemoryManager::instance().registerProvider(QStringLiteral("audio_playback"), 1024);
    m_subscription = connect(&m_manager, &VoiceMessageManager::stateChanged, this, &AudioPlayback::onEvent);
}

AudioPlayback::~AudioPlayback()
{
    // Inside a destructor the call resolves to this class's dispose(), which returns at once if
    // the holder was disposed earlier.
    dispose();
}

void AudioPlayback::dispose()
{
    // The constructor registers once, so a second call must not unregister again. The flag falls
    // first, so updates still in the queue find it false.
    if (isDisposed())
        return;
    *m_alive = false;
    disconnect(m_subscription);
    ProviderMemoryManager::instance().unregisterProvider(QStringLiteral("audio_playback"));
    StateHolder::dispose();
}

void AudioPlayback::onEvent(const VoiceMessageState& event)
{
    // The update may run after dispose() or even after destruction. The weak pointer no longer
    // locks once the holder is gone, and the flag reads false once it is disposed. The event is
    // captured by value, as the signal's reference need not last that long.
    std::weak_ptr<bool> alive = m_alive;
    StateSynchronizationUtils::instance().queueUpdate(QStringLiteral("audio_playback"), [this, alive, event] {
        if (const auto living = alive.lock(); living && *living)
            apply(event);
    });
}

void AudioPlayback::apply(const VoiceMessageState& event)
{
    using Type = VoiceMessageStateType;
    // Stands in for a time that a playing or paused event leaves out; a seek keeps the current
    // time instead.
    const auto zero = std::chrono::milliseconds(0);
    switch (event.type) {
    case Type::playing:
        setState(AudioPlaybackState::playing(event.messageId, event.position.value_or(zero),
                                             event.duration.value_or(zero)));
        break;
    case Type::paused:
        setState(AudioPlaybackState::paused(event.messageId, event.position.value_or(zero),
                                            event.duration.value_or(zero)));
        break;
    // Both clear the message id, so isAbout() is false for any message and the next toggle plays
    // from the file path.
    case Type::stopped:
    case Type::completed:
        setState(AudioPlaybackState::idle());
        break;
    // A seek only counts for a message that is playing or paused. Playing at 1000 of 9000 ms, an
    // event with position 4000 and no duration gives 4000 of 9000.
    case Type::seeking:
        if (m_state.status == AudioPlaybackStatus::playing || m_state.status == AudioPlaybackStatus::paused)
            setState(m_state.copyWith(event.duration.value_or(m_state.duration),
                                      event.position.value_or(m_state.position)));
        break;
    case Type::error:
        setState(AudioPlaybackState::failed(event.messageId, event.error.value_or(QStringLiteral("Unknown error"))));
        break;
    case Type::autoPlayNext: {
        setState(AudioPlaybackState::autoPlayNext(event.messageId, event.nextMessageId.value_or(QString())));
        std::weak_ptr<bool> alive = m_alive;
        // The hand-over state is brief and ends in idle. With this as context, Qt drops the timer
        // if the holder is destroyed first; the flag covers the further wait in the queue.
        QTimer::singleShot(kAutoPlayResetMs, this, [this, alive] {
            StateSynchronizationUtils::instance().queueUpdate(QStringLiteral("audio_playback_reset"), [this, alive] {
                if (const auto living = alive.lock(); living && *living)
                    setState(AudioPlaybackState::idle());
            });
        });
        break;
    }
    }
}

void AudioPlayback::setState(AudioPlaybackState state)
{
    if (isDisposed())
        return;
    // A hand-over is announced even when it compares equal, because equality leaves out
    // nextMessageId: "a" followed by "b" equals "a" followed by "c".
    const bool handOver = state.status == AudioPlaybackStatus::autoPlayNext;
    if (state == m_state && !handOver)
        return;
    m_state = std::move(state);
    emit changed();
}

void AudioPlayback::togglePlayback(const QString& filePath, const QString& messageId)
{
    // The held state decides, so an idle or failed message, or one other than the current, is
    // played anew.
    if (m_state.isAbout(messageId) && m_state.status == AudioPlaybackStatus::playing)
        pause();
    else if (m_state.isAbout(messageId) && m_state.status == AudioPlaybackStatus::paused)
        resume();
    else
        playMessage(filePath, messageId);
}

// The path comes first here, but Play and invokePlay() take the id first. Both are QString, so the
// compiler does not notice a swap.
void AudioPlayback::playMessage(const QString& filePath, const QString& messageId)
{
    // A failure that escapes the manager is this message's error at once,
    // not after the next batch of events.
    QCoro::Task<void> run = [](QPointer<AudioPlayback> self, std::weak_ptr<bool> alive, QCoro::Task<void> playing,
                               QString id) -> QCoro::Task<void> {
        // All that the coroutine uses comes in as parameters, which live in its frame. A capture
        // would die with the lambda object at the end of this statement, while the playback may
        // still be running.
        QString failure;
        try {
            co_await std::move(playing);
        } catch (...) {
            failure = failureText(std::current_exception());
        }
        if (failure.isEmpty())
            co_return;
        Logger::error(QStringLiteral("❌ AUDIO PROVIDER: Error playing: ") + failure);
        // The QPointer clears only on destruction; the flag also covers a holder that is disposed
        // but still exists.
        if (const auto living = alive.lock(); self && living && *living)
            self->setState(AudioPlaybackState::failed(id, failure));
    }(QPointer<AudioPlayback>(this), m_alive, invokePlay(messageId, filePath), messageId);
    Q_UNUSED(run);
}

QCoro::Task<void> AudioPlayback::invokePlay(QString messageId, QString filePath)
{
    // A synchronous throw of the player is this task's failure too.
    co_await m_play(std::move(messageId), std::move(filePath));
}

void AudioPlayback::pause()
{
    // Only the presence of an id counts. It is not passed on, so the request goes to whatever the
    // manager has current.
    if (m_state.messageId)
        QCoro::Task<void> run = logFailure(m_manager.pause(), QStringLiteral("pausing"));
}

void AudioPlayback::resume()
{
    if (m_state.messageId)
        QCoro::Task<void> run = logFailure(m_manager.resume(), QStringLiteral("resuming"));
}

void AudioPlayback::seekTo(std::chrono::milliseconds position)
{
    if (m_state.messageId)
        QCoro::Task<void> run = logFailure(m_manager.seekTo(position), QStringLiteral("seeking"));
}

// --- CurrentPlaybackSpeed ---------------------------------------------------

CurrentPlaybackSpeed::CurrentPlaybackSpeed(VoiceMessageManager& manager)
    : StateHolder(QStringLiteral("currentPlaybackSpeedProvider")), m_manager(manager), m_speed(manager.playbackSpeed())
{
    // The speed was read from the manager in the initialiser list, because the signal below
    // reports only later changes.
    ProviderMemoryManager::instance().registerProvider(QStringLiteral("playback_speed"), 128);
    m_subscription = connect(&m_manager, &VoiceMessageManager::speedChanged, this,
                             [this](double speed) { queue(QStringLiteral("playback_speed"), speed); });
}

CurrentPlaybackSpeed::~CurrentPlaybackSpeed()
{
    dispose();
}

void CurrentPlaybackSpeed::dispose()
{
    if (isDisposed())
        return;
    *m_alive = false;
    disconnect(m_subscription);
    ProviderMemoryManager::instance().unregisterProvider(QStringLiteral("playback_speed"));
    StateHolder::dispose();
}

void CurrentPlaybackSpeed::refreshSpeed()
{
    // Reads the speed now but applies it through the queue, under a key of its own, like a
    // reported change.
    queue(QStringLiteral("speed_refresh"), m_manager.playbackSpeed());
}

void CurrentPlaybackSpeed::queue(const QString& key, double speed)
{
    std::weak_ptr<bool> alive = m_alive;
    StateSynchronizationUtils::instance().queueUpdate(key, [this, alive, speed] {
        const auto living = alive.lock();
        // Compared when the update runs, not when it is queued: at speed 1.0, two queued updates
        // to 1.5 emit changed() once.
        if (!living || !*living || m_speed == speed)
            return;
        m_speed = speed;
        emit changed();
    });
}

const ProviderFamily<AudioPlayback> audioPlaybackProvider(
    "audioPlaybackProvider", ProviderLifetime::AutoDispose,
    [](ProviderScope&, const QString&) { return std::make_unique<AudioPlayback>(VoiceMessageManager::instance()); });

// The factory ignores scope and key, since the speed belongs to the one shared manager.
const ProviderFamily<CurrentPlaybackSpeed> currentPlaybackSpeedProvider(
    "currentPlaybackSpeedProvider", ProviderLifetime::AutoDispose, [](ProviderScope&, const QString&) {
        return std::make_unique<CurrentPlaybackSpeed>(VoiceMessageManager::instance());
    });

std::shared_ptr<AudioPlayback> watchAudioPlayback(ProviderScope& scope)
{
    return scope.watch(audioPlaybackProvider, QString());
}

std::shared_ptr<CurrentPlaybackSpeed> watchPlaybackSpeed(ProviderScope& scope)
{
    return scope.watch(currentPlaybackSpeedProvider, QString());
}
