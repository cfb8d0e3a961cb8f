#pragma once

#include "platform/audio_player.h"
#include "utils/async_mutex.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

enum class VoiceMessageStateType { playing, paused, stopped, completed, seeking, error, autoPlayNext };

// One event of the voice player.
struct VoiceMessageState {
    using Duration = std::chrono::milliseconds;

    QString messageId;
    VoiceMessageStateType type = VoiceMessageStateType::stopped;
    std::optional<Duration> position;
    std::optional<Duration> duration;
    std::optional<QString> error;
    std::optional<QString> nextMessageId;

    static VoiceMessageState playing(QString id, Duration position, Duration duration);
    static VoiceMessageState paused(QString id, Duration position, Duration duration);
    static VoiceMessageState seeking(QString id, Duration position, Duration duration);
    static VoiceMessageState stopped(QString id);
    static VoiceMessageState completed(QString id);
    static VoiceMessageState failed(QString id, QString error);
    static VoiceMessageState autoPlayNext(QString finishedId, QString nextId);

    QString toString() const;
    static QString typeName(VoiceMessageStateType type);
};
Q_DECLARE_METATYPE(VoiceMessageState)

// The one player of voice messages in the process: one file at a time, at a
// speed shared by all voice messages and kept in the preferences. An
// encrypted download is decrypted at play time. Everything it does is told
// through stateChanged; when a message ends it asks the open conversation for
// the next voice message and announces it, and that message's bubble starts it.
class VoiceMessageManager : public QObject {
    Q_OBJECT

public:
    using Duration = std::chrono::milliseconds;
    // The id of the voice message to play after the finished one, or none.
    using NextVoiceLookup = std::function<QCoro::Task<std::optional<QString>>(QString finishedMessageId)>;

    static constexpr const char* kSpeedPreference = "voice_playback_speed";
    static const QList<double>& allowedSpeeds();

    static VoiceMessageManager& instance();

    // Never throws.
    QCoro::Task<void> initialize();
    QCoro::Task<void> playMessage(QString messageId, QString filePath);
    QCoro::Task<void> pause();
    QCoro::Task<void> resume();
    QCoro::Task<void> stop();
    QCoro::Task<void> seekTo(Duration position);
    void setPlaybackSpeed(double speed);
    void cyclePlaybackSpeed();
    // The owner is the view that registered the look-up; only it can clear
    // it again, so a view that closes after a newer one opened leaves the
    // newer one's look-up in place.
    void setGetNextVoiceMessageCallback(NextVoiceLookup lookup, const QObject* owner = nullptr);
    // True when the owner's look-up was in place and is gone now.
    bool clearGetNextVoiceMessageCallback(const QObject* owner);
    bool hasNextVoiceLookup() const { return bool(m_nextVoiceLookup); }

    bool isPlaying() const;
    double playbackSpeed() const { return m_playbackSpeed; }
    std::optional<QString> currentMessageId() const { return m_currentMessageId; }
    Duration currentPosition() const { return m_currentPosition; }
    Duration currentDuration() const { return m_currentDuration; }
    QString voiceDirectory() const { return m_voiceDirectory; }
    bool hasPlayer() const { return m_player != nullptr; }

    // For tests: back to the state of a new process.
    void resetForTesting();

signals:
    void stateChanged(const VoiceMessageState& state);
    void speedChanged(double speed);

private:
    VoiceMessageManager();
    void _loadPlaybackSpeed();
    QCoro::Task<void> _playDecryptedFile(QString messageId, QString path);
    QCoro::Task<std::optional<QString>> _decryptVoiceFile(QString encryptedPath, QString messageId);
    QCoro::Task<void> _handlePlaybackCompleted(QString messageId);
    void attachListeners(yorv::platform::AudioPlayer* player, const QString& messageId);
    void stopPlayer();

    std::unique_ptr<yorv::platform::AudioPlayer> m_player;
    std::optional<QString> m_currentMessageId;
    Duration m_currentPosition{0};
    Duration m_currentDuration{0};
    double m_playbackSpeed = 1.0;
    NextVoiceLookup m_nextVoiceLookup;
    const QObject* m_nextVoiceLookupOwner = nullptr;
    QString m_voiceDirectory;
    AsyncMutex m_playLock; // overlapping play requests end with one player
};
