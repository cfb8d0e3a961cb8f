/*
 * Describes voice playback as a plain value and declares two holders that publish it, one for the
 * message being played and one for the speed. Views read state() and send requests through the
 * holder's methods; news of a change comes by the changed() signal. Both holders keep the manager
 * by reference, so it has to outlive them.
 */
#pragma once

#include <functional>

#include "providers/provider.h"
#include "providers/provider_scope.h"
#include "providers/state_holder.h"
#include "services/media/voice_message_manager.h"

#include <QMetaObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

// AudioPlaybackState::toString() looks names up by these numbers, so a new value needs a name at
// the same place there.
enum class AudioPlaybackStatus { idle, playing, paused, error, autoPlayNext };

// What the voice player is doing, for every voice bubble on screen.
struct AudioPlaybackState {
    using Duration = std::chrono::milliseconds;

    // Set by each factory except idle(), so an empty id means there is nothing to pause, resume or
    // seek.
    std::optional<QString> messageId;
    // Filled only by autoPlayNext(); copyWith() clears it.
    std::optional<QString> nextMessageId;
    AudioPlaybackStatus status = AudioPlaybackStatus::idle;
    Duration position{0};
    Duration duration{0};
    std::optional<QString> error;

    static AudioPlaybackState idle() { return {}; }
    static AudioPlaybackState playing(QString id, Duration position, Duration duration);
    static AudioPlaybackState paused(QString id, Duration position, Duration duration);
    static AudioPlaybackState failed(QString id, QString error);
    static AudioPlaybackState autoPlayNext(QString finishedId, QString nextId);

    // The duration comes first, the reverse of the factories above. Both have the same type, so a
    // swap compiles.
    AudioPlaybackState copyWith(Duration newDuration, Duration newPosition) const;
    double progress() const;
    bool isAbout(const QString& id) const { return messageId && *messageId == id; }
    QString toString() const;

    // nextMessageId takes no part.
    bool operator==(const AudioPlaybackState& other) const;
};

// Follows the voice player's events (applied in order in batches, once a
// frame) and offers the bubbles play, pause, resume and seek.
class AudioPlayback : public StateHolder {
    Q_OBJECT

public:
    // How long the hand-over state stands before its reset to idle is queued, which gives watchers
    // time to see nextMessageId.
    static constexpr int kAutoPlayResetMs = 100;

    // How a message is played: the manager's playMessage unless given.
    using Play = std::function<QCoro::Task<void>(QString messageId, QString filePath)>;

    explicit AudioPlayback(VoiceMessageManager& manager, Play play = {});
    ~AudioPlayback() override;

    const AudioPlaybackState& state() const { return m_state; }

    void togglePlayback(const QString& filePath, const QString& messageId);
    void playMessage(const QString& filePath, const QString& messageId);
    void pause();
    void resume();
    void seekTo(std::chrono::milliseconds position);

    void invalidate() override {}
    void dispose() override;

private:
    void onEvent(const VoiceMessageState& event);
    void apply(const VoiceMessageState& event);
    void setState(AudioPlaybackState state);
    QCoro::Task<void> invokePlay(QString messageId, QString filePath);

    VoiceMessageManager& m_manager;
    Play m_play;
    AudioPlaybackState m_state;
    QMetaObject::Connection m_subscription;
    // The holder has the lasting owner of this flag and closures take weak pointers, so they can
    // test for disposal without keeping anything alive.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The speed shared by all voice messages.
class CurrentPlaybackSpeed : public StateHolder {
    Q_OBJECT

public:
    explicit CurrentPlaybackSpeed(VoiceMessageManager& manager);
    ~CurrentPlaybackSpeed() override;

    double state() const { return m_speed; }
    void refreshSpeed();

    void invalidate() override {}
    void dispose() override;

private:
    // Applies the speed later, and emits only if it still differs by then.
    void queue(const QString& key, double speed);

    VoiceMessageManager& m_manager;
    double m_speed;
    QMetaObject::Connection m_subscription;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Both exist while a view watches them (one key, "").
extern const ProviderFamily<AudioPlayback> audioPlaybackProvider;
extern const ProviderFamily<CurrentPlaybackSpeed> currentPlaybackSpeedProvider;
std::shared_ptr<AudioPlayback> watchAudioPlayback(ProviderScope& scope);
std::shared_ptr<CurrentPlaybackSpeed> watchPlaybackSpeed(ProviderScope& scope);
