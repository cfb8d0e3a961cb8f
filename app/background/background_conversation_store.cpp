#include "background/background_conversation_store.h"

#include "backend/supabase_client.h"
#include "models/encrypted_data.h"
#include "models/message_model.h"
#include "models/message_type.h"
#include "services/identity/encryption_service.h"
#include "services/media/attachment_file.h"
#include "services/media/background_download_manager.h"
#include "services/messaging/receive_steps.h"
#include "services/messaging/sync_marks.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "services/store/active_chat_manager.h"
#include "services/store/database_service.h"
#include "services/store/incoming_message_store.h"
#include "utils/failure_text.h"
#include "utils/iso_time.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QJsonArray>
#include <QSet>

namespace {

const QStringList kMediaKinds{QStringLiteral("voice"), QStringLiteral("audio"), QStringLiteral("image"),
                              QStringLiteral("video"), QStringLiteral("document"), QStringLiteral("file")};
const QStringList kNeedsDownloadFirst{QStringLiteral("voice"), QStringLiteral("audio"), QStringLiteral("image"),
                                      QStringLiteral("video"), QStringLiteral("document")};
const QStringList kDownloadedInBackground{QStringLiteral("image"), QStringLiteral("voice"), QStringLiteral("audio"),
                                          QStringLiteral("document"), QStringLiteral("video")};

// Typed field readers: a value of another type fails the whole answer.
std::optional<QString> optionalText(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw SyncAnswerError(QStringLiteral("\"%1\" is not a text").arg(key).toStdString());
    return value.toString();
}

QString requiredText(const QJsonObject& object, const QString& key)
{
    const std::optional<QString> value = optionalText(object, key);
    if (!value)
        throw SyncAnswerError(QStringLiteral("\"%1\" is missing").arg(key).toStdString());
    return *value;
}

std::optional<qint64> optionalInteger(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    const double number = value.toDouble();
    if (!value.isDouble() || number != double(qint64(number)))
        throw SyncAnswerError(QStringLiteral("\"%1\" is not an integer").arg(key).toStdString());
    return qint64(number);
}

std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isObject())
        throw SyncAnswerError(QStringLiteral("\"%1\" is not an object").arg(key).toStdString());
    return value.toObject();
}

} // namespace

// One message record of the answer, read and checked once.
struct BackgroundConversationStore::Incoming {
    QString id;
    QString senderId;
    QString kind;
    std::optional<QString> mediaUrl;
    std::optional<qint64> mediaDuration;
    std::optional<QString> waveformData;
    std::optional<QString> originalFilename;
    std::optional<QString> thumbnailPath;
    QString content;
    bool isEncrypted = false;
    std::optional<QString> encryptedContent;
    std::optional<QJsonObject> encryptionMetadata;
    QString createdAtText;
    QDateTime createdAt;

    static Incoming read(const QJsonObject& record)
    {
        Incoming m;
        m.id = requiredText(record, QStringLiteral("id"));
        m.senderId = requiredText(record, QStringLiteral("sender_id"));
        m.kind = optionalText(record, QStringLiteral("message_type")).value_or(QStringLiteral("text"));
        m.mediaUrl = optionalText(record, QStringLiteral("media_url"));
        m.mediaDuration = optionalInteger(record, QStringLiteral("media_duration"));
        m.waveformData = optionalText(record, QStringLiteral("waveform_data"));
        m.originalFilename = optionalText(record, QStringLiteral("original_filename"));
        m.thumbnailPath = optionalText(record, QStringLiteral("thumbnail_path"));
        m.content = optionalText(record, QStringLiteral("content")).value_or(QString());
        m.isEncrypted = record.value(QStringLiteral("is_encrypted")) == QJsonValue(true);
        m.encryptedContent = optionalText(record, QStringLiteral("encrypted_content"));
        m.encryptionMetadata = optionalObject(record, QStringLiteral("encryption_metadata"));
        if (m.encryptionMetadata)
            requiredText(*m.encryptionMetadata, QStringLiteral("iv"));
        m.createdAtText = requiredText(record, QStringLiteral("created_at"));
        const std::optional<QDateTime> parsed = IsoTime::parse(m.createdAtText);
        if (!parsed)
            throw SyncAnswerError("\"created_at\" is not a time");
        m.createdAt = *parsed;
        return m;
    }

    // Why its attachment can never be fetched and read; empty when it can.
    QString unavailableAttachment() const
    {
        return AttachmentFile::unavailableReason(mediaUrl, isEncrypted, encryptionMetadata.has_value());
    }
    bool downloadsInBackground() const
    {
        return kDownloadedInBackground.contains(kind) && unavailableAttachment().isEmpty();
    }
    // An attachment is here only once downloaded: whatever its address
    // names, it is never a file on this device.
    bool deliverableNow() const { return !kNeedsDownloadFirst.contains(kind) || !mediaUrl; }
    bool isMedia() const { return kMediaKinds.contains(kind); }
    QString shortId() const { return id.left(8); }
};

QCoro::Task<void> BackgroundConversationStore::ensureChat(QString conversationId, QList<QJsonObject> messages,
                                                          QString currentUserId)
{
    for (const QJsonObject& record : messages) {
        const QString senderId = requiredText(record, QStringLiteral("sender_id"));
        if (senderId == currentUserId)
            continue;
        // The conversation is the rows' own: the backend returned them
        // because the user is a member; its other member is their sender.
        QHash<QString, QString> peerOfConversation;
        peerOfConversation.insert(conversationId, senderId);
        const QHash<QString, Chat> made = co_await m_database->getOrCreateReceivedChats(peerOfConversation, currentUserId);
        if (made.isEmpty())
            throw ReceiveSteps::AccountEnded();
        Logger::info(QStringLiteral("✅ Direct chat created/verified with sender: ") + senderId);
        co_return;
    }
    // Made only while the run's account is the store's, after the chat's
    // lock is taken too.
    const std::optional<Chat> chat = co_await m_database->getOrCreateChatForConversationOf(currentUserId, conversationId);
    if (!chat)
        throw ReceiveSteps::AccountEnded();
    Logger::info(QStringLiteral("✅ Fallback: Local chat created/verified for conversation: ") + conversationId);
}

namespace {

QCoro::Task<QString> decryptFor(QString encrypted, QJsonObject metadata, QString currentUserId, QString senderId,
                                QString conversationId)
{
    EncryptionService keys;
    const EncryptedData data = EncryptedData::fromMessage(encrypted, metadata);
    QString text = co_await keys.decryptMessage(data, currentUserId, senderId, conversationId);
    co_return text;
}

} // namespace

ReceiveSteps::Decrypt BackgroundConversationStore::decryptorFor(const QString& currentUserId, const QString& senderId,
                                                                const QString& conversationId) const
{
    if (m_decryptors)
        return m_decryptors(currentUserId, senderId, conversationId);
    // A new encryption service for each decryption, as the run has always made one.
    return [currentUserId, senderId, conversationId](QString encrypted, QJsonObject metadata) {
        return decryptFor(encrypted, metadata, currentUserId, senderId, conversationId);
    };
}

QCoro::Task<std::optional<QString>> BackgroundConversationStore::decryptText(Incoming m, QString currentUserId,
                                                                          QString conversationId)
{
    if (!m.isEncrypted || !m.encryptedContent || !m.encryptionMetadata)
        co_return m.content;
    Logger::info(QStringLiteral("🔐 DECRYPTION: Decrypting incoming message: ") + m.id);
    const ReceiveSteps::Decryption decrypted = co_await ReceiveSteps::decryptOrHold(
        decryptorFor(currentUserId, m.senderId, conversationId), *m.encryptedContent, *m.encryptionMetadata);
    if (!decrypted.failure) {
        Logger::info(QStringLiteral("✅ DECRYPTION: Message decrypted successfully: ") + m.id);
        co_return decrypted.text;
    }
    Logger::error(QStringLiteral("❌ DECRYPTION: Failed to decrypt message %1: %2").arg(m.id, decrypted.failureText));
    // A key that could not be fetched may come with the next run, and this
    // device's own key once it can be read again; only a tag that fails
    // under a freshly fetched key is the placeholder.
    if (decrypted.leftForLater()) {
        Logger::warning(QStringLiteral("⏳ DECRYPTION: %1 - message %2 left for the next sync")
                            .arg(ReceiveSteps::heldBecause(*decrypted.failure), m.id));
        co_return std::nullopt;
    }
    co_return decrypted.text;
}

QCoro::Task<std::optional<QString>> BackgroundConversationStore::decryptFileName(Incoming m, QString currentUserId,
                                                                                 QString conversationId)
{
    const ReceiveSteps::FileName name = co_await ReceiveSteps::fileName(
        decryptorFor(currentUserId, m.senderId, conversationId), m.originalFilename, m.isEncrypted, false);
    if (name.leftForLater)
        co_return std::nullopt;
    co_return name.name.value_or(QString());
}

QCoro::Task<void> BackgroundConversationStore::startDownload(Incoming m)
{
    Logger::info(QStringLiteral("🚀 BACKGROUND: Starting background download for %1: %2").arg(m.kind, m.id));
    try {
        auto manager = BackgroundDownloadManager::instance();
        const std::optional<QString> task =
            co_await manager->startMediaDownload(*m.encryptionMetadata, *m.mediaUrl, m.id, m.kind);
        if (task) {
            Logger::info(QStringLiteral("✅ BACKGROUND: Download started: ") + *task);
            co_return;
        }
        Logger::error(QStringLiteral("❌ BACKGROUND: Failed to start download"));
        const QString reason = QStringLiteral("Failed to start download");
        co_await m_database->updateMessageDownloadStatus(m.id, DownloadStatus::failed, reason);
        co_return;
    } catch (...) {
        const QString error = failureText(std::current_exception());
        Logger::error(QStringLiteral("❌ BACKGROUND: Error starting download: ") + error);
        // Recorded below, outside the handler of the failure.
        m.content = error;
    }
    co_await m_database->updateMessageDownloadStatus(m.id, DownloadStatus::failed, m.content);
}

QCoro::Task<bool> BackgroundConversationStore::holdForLater(Incoming m, QString conversationId, QString owner)
{
    co_await ReceiveSteps::requireAccount(m_database, owner);
    SyncMarks marks(yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>().get(), owner);
    const QJsonObject row{{QStringLiteral("id"), m.id},
                          {QStringLiteral("created_at"), m.createdAtText},
                          {QStringLiteral("conversation_id"), conversationId}};
    if (marks.hold({row})) {
        Logger::info(QStringLiteral("⏳ BACKGROUND: Message %1... held - the rest of the conversation goes on").arg(m.shortId()));
        co_return true;
    }
    // Not even held: nothing after it is stored either, so that the next
    // run, starting no later than the newest stored message, fetches it again.
    Logger::warning(QStringLiteral("⏳ BACKGROUND: Message %1 could not be held - it and the rest of the conversation "
                                   "are left for the next sync")
                        .arg(m.id));
    co_return false;
}

QCoro::Task<QHash<QString, Message>> BackgroundConversationStore::knownMessages(QString conversationId, QStringList ids)
{
    // By the answer's own ids: a run that starts from the conversation's
    // mark gets back rows older than any fixed number of the newest.
    AppDatabase& db = m_database->database();
    SelectQuery query;
    query.where = db.messages.conversationId.equals(conversationId) && db.messages.id.isIn(ids);
    const QList<Message> known = co_await db.select(db.messages, query);
    QHash<QString, Message> byId;
    for (const Message& row : known)
        byId.insert(row.id, row);
    co_return byId;
}

bool BackgroundConversationStore::downloadStillWanted(const Message& stored)
{
    // Started again whatever state another process left (a row it stored
    // as "downloading" waits for the process that drives the transfers, and
    // the download manager takes a download already queued once); only a
    // completed copy is kept, as its object may be gone from the backend.
    return stored.downloadStatus.value_or(QString()) != QLatin1String("completed");
}

QCoro::Task<bool> BackgroundConversationStore::downloadStillWantedFor(QString messageId)
{
    const std::optional<Message> stored = co_await m_database->getMessageById(messageId);
    co_return stored && downloadStillWanted(*stored);
}

QCoro::Task<IncomingStoreOutcome> BackgroundConversationStore::store(Incoming m, QString conversationId, QString text,
                                                                     QString fileName, QString owner)
{
    MessageModel model;
    model.id = m.id;
    model.conversationId = conversationId;
    model.senderId = m.senderId;
    model.content = text;
    model.type = MessageType::fromString(m.kind);
    model.createdAt = m.createdAt.toLocalTime();
    model.updatedAt = model.createdAt;
    model.mediaPath = m.mediaUrl;
    model.mediaDuration = m.mediaDuration;
    model.waveformData = m.waveformData;
    // A peer's thumbnail path is never read here (it names the peer's disk).
    model.originalFilename = m.originalFilename ? std::optional<QString>(fileName) : std::nullopt;
    model.isEncrypted = m.isEncrypted;
    model.encryptedContent = m.encryptedContent;
    model.encryptionMetadata = m.encryptionMetadata;
    if (m.downloadsInBackground()) {
        model.markDownloadStarting();
    } else if (kDownloadedInBackground.contains(m.kind) && m.mediaUrl) {
        // Shown as a failed download, never opened from its address.
        model.downloadStatus = DownloadStatus::failed;
        model.downloadError = m.unavailableAttachment();
    }
    QList<IncomingMessage> one;
    one.append(IncomingMessage{model, m.createdAt});
    // A named local, not a temporary inside the co_await: GCC 12 destroys
    // such a temporary twice.
    IncomingStoreOptions options{.owner = owner};
    const QList<IncomingStoreOutcome> outcomes = co_await ReceiveSteps::storeIfAbsent(m_database, one, std::move(options));
    const IncomingStoreOutcome outcome = outcomes.value(0, IncomingStoreOutcome::failed);
    if (outcome == IncomingStoreOutcome::stored || outcome == IncomingStoreOutcome::alreadyStored)
        Logger::info(QStringLiteral("💾 BACKGROUND: Saved message: %1... - Type: %2").arg(m.shortId(), m.kind));
    co_return outcome;
}

QCoro::Task<StoredConversation> BackgroundConversationStore::processConversation(QJsonObject conversation,
                                                                                 QString wakeSenderName)
{
    const QString c = requiredText(conversation, QStringLiteral("id"));
    if (!Uuid::isValid(c))
        throw SyncAnswerError("the conversation's \"id\" is not an id");
    const std::optional<QString> name = optionalText(conversation, QStringLiteral("name"));
    const QJsonValue listed = conversation.value(QStringLiteral("messages"));
    if (!listed.isUndefined() && !listed.isNull() && !listed.isArray())
        throw SyncAnswerError("\"messages\" is not a list");
    QList<QJsonObject> records;
    for (const QJsonValue& value : listed.toArray()) {
        if (!value.isObject())
            throw SyncAnswerError("a message record is not an object");
        records.append(value.toObject());
    }
    QList<Incoming> messages;
    for (const QJsonObject& record : records)
        messages.append(Incoming::read(record));
    Logger::info(QStringLiteral("📁 Processing conversation: %1 (%2) with %3 messages")
                     .arg(name.value_or(wakeSenderName), c)
                     .arg(messages.size()));

    const auto user = yorv::backend::SupabaseClient::isInitialized()
                          ? yorv::backend::SupabaseClient::instance().auth().currentUser()
                          : std::nullopt;
    if (!user)
        throw std::runtime_error("No authenticated user found");
    const QString u = user->id;

    // Nothing of an account that has ended reaches the next one's store.
    co_await ReceiveSteps::requireAccount(m_database, u);
    co_await ensureChat(c, records, u);
    QStringList senders;
    for (const Incoming& m : messages)
        if (!senders.contains(m.senderId))
            senders.append(m.senderId);
    for (const QString& sender : senders) {
        co_await ReceiveSteps::requireAccount(m_database, u);
        co_await m_profiles.ensureSenderProfile(sender, m_database, u);
    }
    QStringList ids;
    for (const Incoming& m : messages)
        ids.append(m.id);
    const QHash<QString, Message> known = co_await knownMessages(c, ids);
    const QSet<QString> deleted = ReceiveSteps::deletedHere(
        yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>().get(), u);

    StoredConversation outcome;
    QSet<QString> seen;
    for (Incoming& m : messages) {
        if (seen.contains(m.id)) {
            Logger::info(QStringLiteral("⏭️ BACKGROUND: Skipping duplicate message in same sync: %1...").arg(m.shortId()));
            continue;
        }
        seen.insert(m.id);
        // Ids name rows, chats and files: a record whose ids are not ids is left out.
        if (!ReceiveSteps::idsAreIds(m.id, m.senderId, std::nullopt)) {
            Logger::warning(QStringLiteral("⚠️ BACKGROUND: Refusing a synchronised message with malformed ids"));
            continue;
        }
        if (m.senderId == u) {
            Logger::info(QStringLiteral("⏭️ Skipping notification for own message: %1...").arg(m.shortId()));
            continue;
        }
        if (deleted.contains(m.id)) {
            // Deleted here: not stored again; acknowledged while the backend
            // still has it as "sent", so that it stops coming back.
            Logger::info(QStringLiteral("🗑️ BACKGROUND: Message %1... was deleted here - not stored again").arg(m.shortId()));
            outcome.deletedHere.append(NewMessageEntry{m.id, m.kind, QString(), m.senderId, m.createdAtText, QString()});
            continue;
        }
        if (const auto stored = known.constFind(m.id); stored != known.constEnd()) {
            // Stored and notified already, by whichever process took it
            // first; its acknowledgement may not have reached the backend.
            Logger::info(QStringLiteral("♻️ Existing message: %1... - Type: %2").arg(m.shortId(), m.kind));
            if (m.downloadsInBackground() && downloadStillWanted(*stored))
                co_await startDownload(m);
            // An attachment counts once its copy here is downloaded; before
            // that its download acknowledges it.
            if (!ActiveChatManager::instance().activeChatId() && ReceiveSteps::deliveredHere(*stored)) {
                if (!m.isMedia())
                    Logger::info(QStringLiteral(
                        "📱 MINIMIZED APP: Creating notification for existing TEXT message since no active chat"));
                outcome.storedBefore.append(NewMessageEntry{m.id, m.kind, stored->content.value_or(QString()), m.senderId,
                                                            m.createdAtText, stored->originalFilename.value_or(QString())});
            }
            continue;
        }
        co_await ReceiveSteps::requireAccount(m_database, u);
        // A row that cannot be read or stored now is held, as the window
        // holds it: every later start of this conversation (the window's, the
        // next run's) stays at or before it, and the rest of the conversation
        // goes on. A peer's name is stored as the window stores it too: its
        // safe base name.
        const std::optional<QString> text = co_await decryptText(m, u, c);
        std::optional<QString> decryptedName;
        if (text)
            decryptedName = co_await decryptFileName(m, u, c);
        const bool download = m.downloadsInBackground();
        IncomingStoreOutcome stored = IncomingStoreOutcome::failed;
        if (text && decryptedName) {
            if (!m.deliverableNow() && !download) {
                Logger::error(QStringLiteral("❌ CRITICAL BACKGROUND: Media download FAILED for %1 after all retries").arg(m.id));
                Logger::error(QStringLiteral("❌ CRITICAL BACKGROUND: Message will be saved with remote URL but NOT marked as delivered"));
                Logger::error(QStringLiteral("❌ CRITICAL BACKGROUND: File will NOT be deleted from Supabase - retry will happen on next sync"));
            }
            stored = co_await store(m, c, *text, *decryptedName, u);
            if (stored == IncomingStoreOutcome::accountEnded)
                throw ReceiveSteps::AccountEnded();
            // This device's store could not take it (a full disk, say): it
            // stays "sent" on the backend for the next synchronisation.
            if (stored == IncomingStoreOutcome::failed)
                Logger::warning(QStringLiteral("⏳ BACKGROUND: Message %1 could not be stored - left for the next sync").arg(m.id));
        }
        if (stored == IncomingStoreOutcome::failed) {
            outcome.leftForLater = true;
            const bool held = co_await holdForLater(m, c, u);
            if (held)
                continue;
            outcome.stopped = true;
            break;
        }
        const bool storedNow = stored == IncomingStoreOutcome::stored;
        // A row another process stored since the look above counts as an
        // existing one: its download starts unless it has completed there.
        bool startIt = download && storedNow;
        if (download && !storedNow)
            startIt = co_await downloadStillWantedFor(m.id);
        if (startIt)
            co_await startDownload(m);

        if (!storedNow) {
            Logger::info(QStringLiteral("♻️ Existing message: %1... - Type: %2").arg(m.shortId(), m.kind));
            continue;
        }
        Logger::info(QStringLiteral("🆕 NEW MESSAGE detected: %1... - Type: %2").arg(m.shortId(), m.kind));
        const bool deliverable = m.deliverableNow();
        if (deliverable && !m.isMedia()) {
            outcome.entries.append(NewMessageEntry{m.id, m.kind, *text, m.senderId, m.createdAtText, *decryptedName});
        } else if (!deliverable) {
            Logger::error(QStringLiteral("🚫 DELIVERY ACK: Media download FAILED - will NOT send delivery receipt"));
            Logger::error(QStringLiteral("🚫 DELIVERY ACK: Message saved with remote URL, will retry on next sync"));
        }
    }
    co_return outcome;
}
