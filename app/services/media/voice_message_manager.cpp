/*
 * Plays voice messages one at a time and reports each step as a VoiceMessageState event.
 * playMessage takes the play lock, stops the running message, decrypts an .enc file first, and
 * passes the path to _playDecryptedFile, which checks it, creates a fresh player and connects its
 * signals through attachListeners. Those signals then update the shared position and duration and
 * go out again under the message's id. Ending runs through stop, which drops the player and clears
 * that shared state; a message played to its end also asks the registered look-up for a successor.
 */
#include "services/media/voice_message_manager.h"

#include "platform/app_folders.h"
#include "platform/audio_player.h"
#include "platform/media_container.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "services/identity/encryption_service.h"
#include "services/store/database_service.h"
#include "utils/failure_text.h"
#include "utils/logger.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

namespace {

using Duration = VoiceMessageManager::Duration;

const QString kCouldNotPlay = QStringLiteral("Voice message could not be played");

// Callers must expect null: without a store the speed starts at 1.0 and a change lasts only for
// this process.
yorv::platform::Preferences* preferences()
{
    return yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>().get();
}

QString speedText(double speed)
{
    return QString::number(speed);
}

} // namespace

// --- VoiceMessageState ------------------------------------------------------

VoiceMessageState VoiceMessageState::playing(QString id, Duration position, Duration duration)
{
    return {std::move(id), VoiceMessageStateType::playing, position, duration, std::nullopt, std::nullopt};
}

VoiceMessageState VoiceMessageState::paused(QString id, Duration position, Duration duration)
{
    return {std::move(id), VoiceMessageStateType::paused, position, duration, std::nullopt, std::nullopt};
}

VoiceMessageState VoiceMessageState::seeking(QString id, Duration position, Duration duration)
{
    return {std::move(id), VoiceMessageStateType::seeking, position, duration, std::nullopt, std::nullopt};
}

VoiceMessageState VoiceMessageState::stopped(QString id)
{
    return {std::move(id), VoiceMessageStateType::stopped, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

VoiceMessageState VoiceMessageState::completed(QString id)
{
    return {std::move(id), VoiceMessageStateType::completed, std::nullopt, std::nullopt, std::nullopt,
            std::nullopt};
}

VoiceMessageState VoiceMessageState::failed(QString id, QString error)
{
    return {std::move(id), VoiceMessageStateType::error, std::nullopt, std::nullopt, std::move(error),
            std::nullopt};
}

// The event belongs to the finished message. With "a" done and "b" next, messageId is "a", so
// whoever shows "b" must compare nextMessageId.
VoiceMessageState VoiceMessageState::autoPlayNext(QString finishedId, QString nextId)
{
    return {std::move(finishedId), VoiceMessageStateType::autoPlayNext, std::nullopt, std::nullopt, std::nullopt,
            std::move(nextId)};
}

QString VoiceMessageState::typeName(VoiceMessageStateType type)
{
    switch (type) {
    case VoiceMessageStateType::playing: return QStringLiteral("playing");
    case VoiceMessageStateType::paused: return QStringLiteral("paused");
    case VoiceMessageStateType::stopped: return QStringLiteral("stopped");
    case VoiceMessageStateType::completed: return QStringLiteral("completed");
    case VoiceMessageStateType::seeking: return QStringLiteral("seeking");
    case VoiceMessageStateType::error: return QStringLiteral("error");
    case VoiceMessageStateType::autoPlayNext: return QStringLiteral("autoPlayNext");
    }
    return {};
}

QString VoiceMessageState::toString() const
{
    return QStringLiteral("VoiceMessageState(messageId: ") + messageId + QStringLiteral(", type: VoiceMessageStateType.")
           + typeName(type) + QStringLiteral(")");
}

// --- VoiceMessageManager ----------------------------------------------------

const QList<double>& VoiceMessageManager::allowedSpeeds()
{
    // The order matters, because cyclePlaybackSpeed steps through the list as it stands. Speeds
    // are matched by exact comparison, which works for these four because each has an exact binary
    // value.
    static const QList<double> speeds{0.5, 1.0, 1.5, 2.0};
    return speeds;
}

VoiceMessageManager& VoiceMessageManager::instance()
{
    static VoiceMessageManager* manager = new VoiceMessageManager(); // never disposed
    return *manager;
}

VoiceMessageManager::VoiceMessageManager()
{
    qRegisterMetaType<VoiceMessageState>();
}

// Runs to its end without suspending. When the folder cannot be created, the jump to the catch
// also skips loading the saved speed, so the current one stays.
QCoro::Task<void> VoiceMessageManager::initialize()
{
    try {
        m_voiceDirectory = QDir(yorv::platform::AppFolders::documentsDir()).filePath(QStringLiteral("voice_messages"));
        if (!QFileInfo::exists(m_voiceDirectory)) {
            if (!QDir().mkpath(m_voiceDirectory))
                throw std::runtime_error("Cannot create " + m_voiceDirectory.toStdString());
            Logger::info(QStringLiteral("📁 VOICE MANAGER: Created voice message directory"));
        }
        _loadPlaybackSpeed();
        Logger::info(QStringLiteral("🎵 VOICE MANAGER: Playback speed ") + speedText(m_playbackSpeed) + QStringLiteral("x"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ VOICE MANAGER: Initialization failed: ") + failureText(std::current_exception()));
    }
    co_return;
}

// Starts from 1.0, so a missing store, a missing value and one outside allowedSpeeds all end at
// normal speed. Nothing is written back and speedChanged is not sent.
void VoiceMessageManager::_loadPlaybackSpeed()
{
    m_playbackSpeed = 1.0;
    yorv::platform::Preferences* store = preferences();
    if (!store)
        return;
    const std::optional<double> saved = store->getDouble(QString::fromLatin1(kSpeedPreference));
    if (!saved)
        return;
    if (allowedSpeeds().contains(*saved))
        m_playbackSpeed = *saved;
    else
        Logger::warning(QStringLiteral("⚠️ VOICE MANAGER: Invalid saved speed ") + speedText(*saved)
                        + QStringLiteral(", using 1.0x"));
}

QCoro::Task<void> VoiceMessageManager::playMessage(QString messageId, QString filePath)
{
    Logger::info(QStringLiteral("🎵 VOICE MANAGER: Play requested for ") + messageId + QStringLiteral(" at ") + filePath);
    // Held until the coroutine ends, through the decryption as well. A second request waits here
    // and then stops the player that the first one made.
    AsyncMutex::Guard guard = co_await m_playLock.lock();
    try {
        // Comes before the checks of the new file: the old message gets its stopped event first,
        // and falls silent even when the new file turns out to be unplayable.
        co_await stop();
        if (filePath.endsWith(QLatin1String(".enc"))) {
            Logger::warning(
                QStringLiteral("⚠️ VOICE MANAGER: Warning - received .enc file, decryption-on-receive may have failed"));
            const std::optional<QString> decrypted = co_await _decryptVoiceFile(filePath, messageId);
            if (!decrypted) {
                emit stateChanged(VoiceMessageState::failed(messageId, QStringLiteral("Decryption failed")));
                co_return;
            }
            co_await _playDecryptedFile(messageId, *decrypted);
        } else {
            co_await _playDecryptedFile(messageId, filePath);
        }
    } catch (...) {
        emit stateChanged(VoiceMessageState::failed(messageId, failureText(std::current_exception())));
    }
}

// Expects stop() to have run, because m_player is overwritten without stopping an earlier player.
// A rejected path ends in a failed event and leaves no player and no current id, since both are
// set only after the checks.
QCoro::Task<void> VoiceMessageManager::_playDecryptedFile(QString messageId, QString path)
{
    // Tested before the file check, which would otherwise report an address as a missing file.
    if (path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://"))) {
        Logger::error(QStringLiteral("❌ VOICE MANAGER: Remote address instead of a downloaded file for ") + messageId);
        emit stateChanged(
            VoiceMessageState::failed(messageId, QStringLiteral("Voice download failed - please check connection")));
        co_return;
    }
    if (!QFileInfo(path).isFile()) {
        emit stateChanged(
            VoiceMessageState::failed(messageId, QStringLiteral("Voice file not found - download may have failed")));
        co_return;
    }
    // A peer's "voice note" may be a playlist or an edit list naming
    // addresses: only audio files of the kind we send reach the player.
    if (!yorv::platform::isVoiceNoteFile(path)) {
        Logger::error(QStringLiteral("❌ VOICE MANAGER: Not a voice note file for ") + messageId);
        emit stateChanged(VoiceMessageState::failed(messageId, kCouldNotPlay));
        co_return;
    }
    const auto playback = yorv::platform::PlatformRegistry::instance().get<yorv::platform::AudioPlayback>();
    if (!playback)
        throw std::runtime_error("Voice playback is not available on this device");
    m_player = playback->createPlayer();
    // The id and the listeners are in place before play(), so a player that signals from inside
    // play() is heard and meets the right state.
    m_currentMessageId = messageId;
    attachListeners(m_player.get(), messageId);
    m_player->play(path);
    m_player->setRate(m_playbackSpeed);
    co_return;
}

// Each lambda keeps its own copy of messageId, so events stay labelled with the message this
// player was made for, whatever m_currentMessageId holds. The connections last until stopPlayer
// cuts them.
void VoiceMessageManager::attachListeners(yorv::platform::AudioPlayer* player, const QString& messageId)
{
    using yorv::platform::AudioPlayer;
    // The duration sent along is zero until the player has reported one, so a receiver may see
    // position 500 with duration 0.
    connect(player, &AudioPlayer::positionChanged, this, [this, messageId](qint64 ms) {
        m_currentPosition = Duration(ms);
        emit stateChanged(VoiceMessageState::playing(messageId, m_currentPosition, m_currentDuration));
    });
    connect(player, &AudioPlayer::durationChanged, this, [this, messageId](qint64 ms) {
        m_currentDuration = Duration(ms);
        emit stateChanged(VoiceMessageState::playing(messageId, m_currentPosition, m_currentDuration));
    });
    connect(player, &AudioPlayer::stateChanged, this, [this, messageId](AudioPlayer::State state) {
        switch (state) {
        case AudioPlayer::State::playing:
            emit stateChanged(VoiceMessageState::playing(messageId, m_currentPosition, m_currentDuration));
            break;
        case AudioPlayer::State::paused:
            emit stateChanged(VoiceMessageState::paused(messageId, m_currentPosition, m_currentDuration));
            break;
        case AudioPlayer::State::completed:
            // Not inside the player's own signal: completion disposes it.
            QMetaObject::invokeMethod(
                this, [this, messageId] { QCoro::Task<void> run = _handlePlaybackCompleted(messageId); },
                Qt::QueuedConnection);
            break;
        // Reached only when the player stops by itself, as stopPlayer disconnects before it stops
        // the player.
        case AudioPlayer::State::stopped:
        case AudioPlayer::State::disposed:
            emit stateChanged(VoiceMessageState::stopped(messageId));
            break;
        }
    });
    // A file that does not decode ends as an error the bubble shows.
    connect(player, &AudioPlayer::failed, this, [this, messageId](const QString& reason) {
        Logger::error(QStringLiteral("❌ VOICE MANAGER: Playback failed for ") + messageId + QStringLiteral(": ") + reason);
        emit stateChanged(VoiceMessageState::failed(messageId, kCouldNotPlay));
    });
}

// Runs from the event queue, so another message may have begun since the signal; the id check
// drops such a late call. Receivers see stopped first, from stop(), and then either autoPlayNext
// or completed. A look-up that throws counts as finding nothing.
QCoro::Task<void> VoiceMessageManager::_handlePlaybackCompleted(QString messageId)
{
    if (!m_currentMessageId || *m_currentMessageId != messageId)
        co_return;
    Logger::info(QStringLiteral("🎵 VOICE MANAGER: Playback completed for ") + messageId);
    co_await stop();
    if (m_nextVoiceLookup) {
        try {
            // A copy, because the member can be replaced or cleared while the answer is awaited,
            // and a coroutine lambda reads its captures from the function object, which has to
            // outlive the wait.
            NextVoiceLookup lookup = m_nextVoiceLookup;
            const std::optional<QString> next = co_await lookup(messageId);
            if (next) {
                emit stateChanged(VoiceMessageState::autoPlayNext(messageId, *next));
                co_return;
            }
        } catch (...) {
            Logger::error(QStringLiteral("❌ VOICE MANAGER: Next voice lookup failed: ")
                          + failureText(std::current_exception()));
        }
    }
    emit stateChanged(VoiceMessageState::completed(messageId));
}

// Needs a player: the pointer is used without a null check, so both callers test it. Moving it
// into a local first makes hasPlayer() false while the old player shuts down.
void VoiceMessageManager::stopPlayer()
{
    std::unique_ptr<yorv::platform::AudioPlayer> player = std::move(m_player);
    // Its own events would repeat the stopped event that stop() sends.
    disconnect(player.get(), nullptr, this, nullptr);
    player->stop();
    player->dispose();
    // It may be inside one of its own signals.
    player.release()->deleteLater();
}

// Without a player nothing happens, not even an event. Otherwise the id, position and duration are
// cleared before the event goes out, so a slot that reads them meets the idle state.
QCoro::Task<void> VoiceMessageManager::stop()
{
    if (!m_player)
        co_return;
    stopPlayer();
    const std::optional<QString> stoppedId = std::exchange(m_currentMessageId, std::nullopt);
    m_currentPosition = Duration(0);
    m_currentDuration = Duration(0);
    if (stoppedId)
        emit stateChanged(VoiceMessageState::stopped(*stoppedId));
}

QCoro::Task<void> VoiceMessageManager::pause()
{
    if (m_player && m_currentMessageId)
        m_player->pause();
    co_return;
}

QCoro::Task<void> VoiceMessageManager::resume()
{
    if (m_player && m_currentMessageId) {
        // The speed may have changed during the pause: setPlaybackSpeed leaves a paused player's
        // rate alone, so it is applied here.
        m_player->setRate(m_playbackSpeed);
        m_player->resume();
    }
    co_return;
}

QCoro::Task<void> VoiceMessageManager::seekTo(Duration position)
{
    if (!m_player || !m_currentMessageId)
        co_return;
    m_player->seek(position.count());
    m_currentPosition = position;
    emit stateChanged(VoiceMessageState::seeking(*m_currentMessageId, m_currentPosition, m_currentDuration));
}

bool VoiceMessageManager::isPlaying() const
{
    return m_player && m_player->state() == yorv::platform::AudioPlayer::State::playing;
}

// An unlisted speed such as 3.0 becomes 1.0 and is then announced and saved like a chosen one. A
// failed save is only logged, and the speed still holds for this process.
void VoiceMessageManager::setPlaybackSpeed(double speed)
{
    if (!allowedSpeeds().contains(speed)) {
        Logger::warning(QStringLiteral("⚠️ VOICE MANAGER: Invalid speed ") + speedText(speed) + QStringLiteral(", using 1.0"));
        speed = 1.0;
    }
    m_playbackSpeed = speed;
    emit speedChanged(speed);
    yorv::platform::Preferences* store = preferences();
    if (!store || !store->setDouble(QString::fromLatin1(kSpeedPreference), speed))
        Logger::warning(QStringLiteral("⚠️ VOICE MANAGER: Could not save the playback speed"));
    if (!m_player || !m_currentMessageId)
        return;
    const auto state = m_player->state();
    if (state == yorv::platform::AudioPlayer::State::playing) {
        m_player->setRate(speed);
        emit stateChanged(VoiceMessageState::playing(*m_currentMessageId, m_currentPosition, m_currentDuration));
    } else if (state == yorv::platform::AudioPlayer::State::paused) {
        emit stateChanged(VoiceMessageState::paused(*m_currentMessageId, m_currentPosition, m_currentDuration));
    }
}

void VoiceMessageManager::cyclePlaybackSpeed()
{
    const QList<double>& speeds = allowedSpeeds();
    const qsizetype at = speeds.indexOf(m_playbackSpeed);
    // Wraps around: 1.0 is at index 1, so (1 + 1) % 4 picks 1.5, while 2.0 at index 3 gives 0 and
    // so 0.5. An unlisted speed also leads to 0.5.
    setPlaybackSpeed(at < 0 ? speeds.first() : speeds.at((at + 1) % speeds.size()));
}

void VoiceMessageManager::setGetNextVoiceMessageCallback(NextVoiceLookup lookup, const QObject* owner)
{
    m_nextVoiceLookup = std::move(lookup);
    m_nextVoiceLookupOwner = m_nextVoiceLookup ? owner : nullptr;
    Logger::info(m_nextVoiceLookup ? QStringLiteral("🎵 VOICE MANAGER: Next voice callback set")
                                   : QStringLiteral("🎵 VOICE MANAGER: Next voice callback cleared"));
}

bool VoiceMessageManager::clearGetNextVoiceMessageCallback(const QObject* owner)
{
    if (!m_nextVoiceLookup || m_nextVoiceLookupOwner != owner)
        return false;
    setGetNextVoiceMessageCallback({});
    return true;
}

// Answers the path of a decrypted copy, or none on failure, which playMessage reports as
// "Decryption failed". It needs the current user's id and, from the message's stored row, the IV,
// the sender and the conversation.
QCoro::Task<std::optional<QString>> VoiceMessageManager::_decryptVoiceFile(QString encryptedPath, QString messageId)
{
    try {
        if (!QFileInfo(encryptedPath).isFile())
            co_return std::nullopt;
        DatabaseService& database = DatabaseService::instance();
        const std::optional<User> user = co_await database.getCurrentUser();
        if (!user) {
            Logger::error(QStringLiteral("❌ VOICE MANAGER: No authenticated user for decryption"));
            co_return std::nullopt;
        }
        const std::optional<Message> row = co_await database.getMessageById(messageId);
        if (!row)
            co_return std::nullopt;
        // value_or folds a missing IV and an empty one into one test, which also guarantees that
        // *row->iv below holds a value.
        if (!row->isEncrypted || row->iv.value_or(QString()).isEmpty()) {
            Logger::error(QStringLiteral("❌ VOICE MANAGER: Message is not encrypted or missing IV"));
            co_return std::nullopt;
        }
        const QFileInfo source(encryptedPath);
        // Until initialize has set the voice folder, the copy goes beside the encrypted file.
        const QString folder = m_voiceDirectory.isEmpty() ? source.absolutePath() : m_voiceDirectory;
        QString name = source.fileName();
        name.replace(QLatin1String(".enc"), QLatin1String(".m4a"));
        // "voice_7.enc" becomes "decrypted_voice_7.m4a", and the same source gives the same target
        // name on each play.
        const QString target = QDir(folder).filePath(QStringLiteral("decrypted_") + name);
        EncryptionService encryption;
        co_await encryption.decryptFileToPath(encryptedPath, target, *row->iv, user->id, row->senderId,
                                              row->conversationId);
        co_return target;
    } catch (...) {
        Logger::error(QStringLiteral("❌ VOICE MANAGER: Decryption failed: ") + failureText(std::current_exception()));
        co_return std::nullopt;
    }
}

// Calls stopPlayer instead of stop(), so no stopped event goes out. The speed saved in the
// preferences is left as it is.
void VoiceMessageManager::resetForTesting()
{
    if (m_player)
        stopPlayer();
    m_currentMessageId.reset();
    m_currentPosition = Duration(0);
    m_currentDuration = Duration(0);
    m_playbackSpeed = 1.0;
    m_nextVoiceLookup = {};
    m_nextVoiceLookupOwner = nullptr;
    m_voiceDirectory.clear();
}
