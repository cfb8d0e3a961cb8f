#include "services/store/database_service.h"

#include "database/database_exception.h"

#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "services/store/active_chat_manager.h"
#include "services/store/database_service_support.h"
#include "utils/logger.h"
#include "utils/text_limits.h"

#include <QDateTime>
#include <QJsonValue>
#include <QSet>

#include <algorithm>
#include <exception>
#include <typeinfo>

using namespace database_service_detail;

namespace {

constexpr int kPreviewTextMax = 100;

bool isRemoteAddress(const std::optional<QString>& path)
{
    return path && (path->startsWith(QStringLiteral("http://"))
                    || path->startsWith(QStringLiteral("https://")));
}

// The "iv" or "authTag" entry: absent or JSON null leaves the column absent,
// a text is stored, anything else fails the insert.
void setMetadataText(Value<QString>& slot, const std::optional<QJsonObject>& metadata,
                     const QString& key)
{
    if (!metadata)
        return;
    const QJsonValue value = metadata->value(key);
    if (value.isUndefined() || value.isNull())
        return;
    if (!value.isString())
        throw std::runtime_error(
            ("Encryption metadata entry \"" + key + "\" is not text").toStdString());
    slot = value.toString();
}

MessagesCompanion incomingRow(const MessageModel& message,
                              const std::optional<QDateTime>& serverTimestamp, qint64 sequence)
{
    MessagesCompanion row = messagesInsert(message.id, message.conversationId, message.senderId,
                                           message.type.name(), QStringLiteral("delivered"),
                                           QStringLiteral("{}"), QStringLiteral("[]"),
                                           QStringLiteral("[]"));
    row.content = message.content;
    if (message.mediaPath)
        row.mediaPath = *message.mediaPath;
    if (message.originalFilename)
        row.originalFilename = *message.originalFilename;
    if (message.mediaSize)
        row.mediaSize = *message.mediaSize;
    if (message.mediaDuration)
        row.mediaDuration = *message.mediaDuration;
    if (message.waveformData) {
        if (auto waveform = storableJsonText(*message.waveformData, message.id,
                                             QStringLiteral("waveform")))
            row.waveformData = *waveform;
    }
    if (message.thumbnailPath)
        row.videoThumbnailPath = *message.thumbnailPath;
    if (message.videoDimensions) {
        if (auto dimensions = storableJsonText(*message.videoDimensions, message.id,
                                               QStringLiteral("video dimensions")))
            row.videoDimensions = *dimensions;
    }
    if (message.encryptedContent)
        row.encryptedContent = *message.encryptedContent;
    setMetadataText(row.iv, message.encryptionMetadata, QStringLiteral("iv"));
    setMetadataText(row.authTag, message.encryptionMetadata, QStringLiteral("authTag"));
    row.isEncrypted = message.isEncrypted;
    if (message.downloadStatus)
        row.downloadStatus = message.downloadStatus->name();
    if (message.downloadError)
        row.downloadError = *message.downloadError;
    if (message.downloadProgress)
        row.downloadProgress = *message.downloadProgress;
    if (message.downloadStartedAt)
        row.downloadStartedAt = utcTime(*message.downloadStartedAt);
    setConstantColumns(row);
    row.createdAt = utcTime(message.createdAt);
    row.updatedAt = utcTime(message.updatedAt.isValid() ? message.updatedAt : message.createdAt);
    row.serverTimestamp = serverTimestamp ? std::optional<DateTime>(utcTime(*serverTimestamp))
                                          : std::optional<DateTime>();
    row.sequenceNumber = sequence;
    return row;
}

QString incomingPreview(const MessageModel& message)
{
    if (message.type == MessageType::voice)
        return QStringLiteral("🎵 Voice message");
    if (!message.content.isEmpty())
        return TextLimits::ellipsize(message.content, kPreviewTextMax);
    return DatabaseService::previewLabel(message.type.name());
}

void logRemoteMedia(const MessageModel& message)
{
    const bool media = message.type == MessageType::image || message.type == MessageType::video
                       || message.type == MessageType::voice;
    if (!media || !isRemoteAddress(message.mediaPath))
        return;
    if (message.downloadStatus) {
        Logger::info(QStringLiteral("📥 Media of message ") + message.id
                     + QStringLiteral(" is fetched by the background download system"));
        return;
    }
    Logger::warning(QStringLiteral("⚠️ Incoming media message without a download: ") + message.id);
    Logger::warning(QStringLiteral("⚠️ The remote address stays in the row until a download replaces it"));
}

} // namespace

QString DatabaseService::previewLabel(const QString& typeName)
{
    if (typeName == QLatin1String("image"))
        return QStringLiteral("📸 Photo");
    if (typeName == QLatin1String("video"))
        return QStringLiteral("🎬 Video");
    if (typeName == QLatin1String("audio") || typeName == QLatin1String("voice")
        || typeName == QLatin1String("voice_note"))
        return QStringLiteral("🎵 Audio");
    if (typeName == QLatin1String("document"))
        return QStringLiteral("📄 Document");
    return QStringLiteral("📎 Attachment");
}

DatabaseService& DatabaseService::instance()
{
    static DatabaseService* service = new DatabaseService(AppDatabase::instance());
    return *service;
}

DatabaseService::DatabaseService(AppDatabase& database) : m_db(&database) {}

qint64 DatabaseService::getNextSequenceNumber()
{
    const auto preferences =
        yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>();
    return m_sequence.next(preferences.get());
}

namespace {

// One incoming message as its store job writes it.
struct IncomingWrite {
    MessagesCompanion row;
    QString preview;
    bool onScreen = false;
    QString chatId;
    QString messageId;
    QString senderId;
    DateTime createdAt;
};

// The row, the chat preview and the unread count (or read mark) of one
// incoming message.
void writeIncoming(DatabaseSession& s, const IncomingWrite& w, const std::optional<User>& currentUser)
{
    s.sendMessage(w.row);
    const bool own = currentUser && currentUser->id == w.senderId;
    s.updateChatForArrival(w.chatId, w.messageId, w.preview, w.senderId, w.createdAt, !own && !w.onScreen);
    if (!own && w.onScreen)
        s.markChatAsRead(w.chatId);
}

// Everything an incoming message's store job needs, taken on the interface
// thread: the sequence number and whether its conversation is on screen.
IncomingWrite prepareIncomingWrite(DatabaseService& service, const MessageModel& message,
                                          const std::optional<QDateTime>& serverTimestamp)
{
    if (message.type == MessageType::document)
        Logger::info(QStringLiteral("📄 Storing incoming document message: ") + message.id);
    logRemoteMedia(message);
    IncomingWrite w;
    w.row = incomingRow(message, serverTimestamp, service.getNextSequenceNumber());
    w.preview = TextLimits::cut(incomingPreview(message), TextLimits::kChatPreviewMax);
    // Read on the interface thread, where the conversation screen writes it.
    w.onScreen = ActiveChatManager::instance().isActive(message.conversationId);
    w.chatId = message.conversationId;
    w.messageId = message.id;
    w.senderId = message.senderId;
    w.createdAt = utcTime(message.createdAt);
    return w;
}

void logIncomingStored(const MessageModel& message)
{
    Logger::info(QStringLiteral("✅ Message inserted with proper chat updates: ") + message.id);
    if (message.type == MessageType::document)
        Logger::info(QStringLiteral("📄 Document message stored: ") + message.id);
}

} // namespace

QCoro::Task<void> DatabaseService::storeIncoming(MessageModel message,
                                                 std::optional<QDateTime> serverTimestamp)
{
    const IncomingWrite write = prepareIncomingWrite(*this, message, serverTimestamp);
    const auto job = [write](DatabaseSession& s) { writeIncoming(s, write, s.getCurrentUser()); };
    // On the disk before its delivery is acknowledged or a mark passes it.
    co_await m_db->durableTransaction(job);
    logIncomingStored(message);
}

QCoro::Task<QList<IncomingStoreOutcome>> DatabaseService::insertMessagesIfNotExist(QList<IncomingMessage> messages,
                                                                                  IncomingStoreOptions options)
{
    // A message whose row cannot even be built (say, malformed metadata)
    // fails alone.
    QStringList failures;
    QList<std::optional<IncomingWrite>> writes;
    writes.reserve(messages.size());
    for (const IncomingMessage& m : std::as_const(messages)) {
        try {
            writes.append(prepareIncomingWrite(*this, m.message, m.serverTimestamp));
        } catch (const std::exception& error) {
            writes.append(std::nullopt);
            failures.append(m.message.id + QStringLiteral(": ") + QString::fromUtf8(error.what()));
        }
    }
    struct Written {
        QList<IncomingStoreOutcome> outcomes;
        QStringList failures;
    };
    const auto job = [writes, owner = options.owner, chatPeers = options.chatPeers](DatabaseSession& s) {
        Written out;
        out.outcomes.reserve(writes.size());
        const std::optional<User> currentUser = s.getCurrentUser();
        // Received for an account whose store this no longer is: nothing of
        // it reaches the next account's rows.
        if (owner && !(currentUser && currentUser->id == *owner)) {
            for (qsizetype i = 0; i < writes.size(); ++i)
                out.outcomes.append(IncomingStoreOutcome::accountEnded);
            return out;
        }
        for (auto it = chatPeers.cbegin(); it != chatPeers.cend(); ++it)
            ensureDirectChat(s, it.key(), it.value());
        QStringList ids;
        for (const std::optional<IncomingWrite>& w : writes)
            if (w)
                ids.append(w->messageId);
        // Looked up together; a row stored below counts for the ones after it.
        QSet<QString> stored = storedIdsAmong(s, ids);
        QSet<QString> readChats;
        for (const std::optional<IncomingWrite>& w : writes) {
            if (!w) {
                out.outcomes.append(IncomingStoreOutcome::failed);
                continue;
            }
            if (stored.contains(w->messageId)) {
                out.outcomes.append(IncomingStoreOutcome::alreadyStored);
                continue;
            }
            // A conversation on screen is marked read once, after its rows.
            IncomingWrite counted = *w;
            counted.onScreen = false;
            // Each message in its own savepoint: a row that fails costs only itself.
            try {
                s.transaction([&] { writeIncoming(s, counted, currentUser); });
                stored.insert(w->messageId);
                out.outcomes.append(IncomingStoreOutcome::stored);
                if (w->onScreen && !(currentUser && currentUser->id == w->senderId))
                    readChats.insert(w->chatId);
            } catch (const std::exception& error) {
                out.outcomes.append(IncomingStoreOutcome::failed);
                out.failures.append(w->messageId + QStringLiteral(": ") + QString::fromUtf8(error.what()));
            }
        }
        for (const QString& chatId : std::as_const(readChats))
            s.markChatAsRead(chatId);
        return out;
    };
    // On the disk before their delivery is acknowledged or a mark passes
    // them: a power cut never takes back a row its sender sees "delivered".
    Written written;
    if (options.onDisk == ReceivedOnDisk::beforeAnswer) {
        written = co_await m_db->durableTransaction(job);
    } else {
        written = co_await m_db->transaction(job);
        m_db->wantOnDisk();
    }
    failures.append(written.failures);
    for (const QString& failure : std::as_const(failures))
        Logger::error(QStringLiteral("❌ insertMessageIfNotExists: failed to store message ") + failure, failure);
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (written.outcomes.at(i) == IncomingStoreOutcome::stored)
            logIncomingStored(messages.at(i).message);
        else if (written.outcomes.at(i) == IncomingStoreOutcome::alreadyStored)
            Logger::info(QStringLiteral("✅ IDEMPOTENT: Message ") + messages.at(i).message.id.left(8)
                         + QStringLiteral("... already exists, skipping insert"));
    }
    co_return written.outcomes;
}

QCoro::Task<void> DatabaseService::insertMessage(MessageModel message,
                                                 std::optional<QDateTime> serverTimestamp)
{
    const QString id = message.id;
    const QString typeName = message.type.name();
    try {
        co_await storeIncoming(std::move(message), serverTimestamp);
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ insertMessage: FATAL ERROR inserting message ") + id
                          + QStringLiteral(": ") + QString::fromUtf8(error.what()),
                      QString::fromUtf8(error.what()));
        Logger::error(QStringLiteral("❌ insertMessage: message type: ") + typeName);
        Logger::error(QStringLiteral("❌ insertMessage: failure kind: ")
                      + QString::fromLatin1(typeid(error).name()));
        throw;
    }
}

QCoro::Task<void> DatabaseService::insertMessageIfNotExists(MessageModel message,
                                                            std::optional<QDateTime> serverTimestamp)
{
    const QString id = message.id;
    const QString typeName = message.type.name();
    try {
        co_await storeIncoming(std::move(message), serverTimestamp);
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        // Decided on SQLite's code, not on the words of its message.
        const auto* stored = dynamic_cast<const DatabaseException*>(&error);
        if (stored && stored->isUniqueViolation()) {
            Logger::info(QStringLiteral("✅ IDEMPOTENT: Message ") + id.left(8)
                         + QStringLiteral("... already exists, skipping insert"));
            co_return;
        }
        Logger::error(QStringLiteral("❌ insertMessageIfNotExists: failed to store message ") + id
                          + QStringLiteral(": ") + text,
                      text);
        Logger::error(QStringLiteral("❌ insertMessageIfNotExists: message type: ") + typeName);
        Logger::error(QStringLiteral("❌ insertMessageIfNotExists: failure kind: ")
                      + QString::fromLatin1(typeid(error).name()));
        throw;
    }
}

QCoro::Task<Message> DatabaseService::sendTextMessage(QString chat, QString content, QString id,
                                                      QString sender)
{
    // Lambdas capture these locals, never the parameters themselves.
    const QString chatId = chat;
    const QString messageId = id;
    const QString senderId = sender;
    const DateTime now = DateTime::nowUtc();
    const QString preview =
        TextLimits::cut(TextLimits::ellipsize(content, kPreviewTextMax), TextLimits::kChatPreviewMax);
    const qint64 sequence = getNextSequenceNumber();

    MessagesCompanion row = messagesInsert(messageId, chatId, senderId, QStringLiteral("text"),
                                           QStringLiteral("sending"), QStringLiteral("{}"),
                                           QStringLiteral("[]"), QStringLiteral("[]"));
    row.content = content;
    setConstantColumns(row);
    row.createdAt = now;
    row.updatedAt = now;
    row.sequenceNumber = sequence;

    enum class Unread { NoCurrentUser, Own, Counted };
    const auto job = [row, preview, chatId, messageId, senderId, now](DatabaseSession& s) {
        const std::optional<User> currentUser = s.getCurrentUser();
        s.sendMessage(row);
        s.updateChatLastMessage(chatId, messageId, preview, senderId, now,
                                Value<QString>(QStringLiteral("sending")));
        if (!currentUser)
            return Unread::NoCurrentUser;
        if (currentUser->id == senderId)
            return Unread::Own;
        s.incrementUnreadCount(chatId);
        return Unread::Counted;
    };
    const Unread unread = co_await m_db->transaction(job);
    if (unread == Unread::NoCurrentUser)
        Logger::warning(QStringLiteral("⚠️ UNREAD: getCurrentUser() returned NULL - skipping unread "
                                       "increment to prevent false positive"));

    Message message;
    message.id = messageId;
    message.conversationId = chatId;
    message.senderId = senderId;
    message.type = QStringLiteral("text");
    message.content = content;
    message.status = QStringLiteral("sending");
    message.reactions = QStringLiteral("{}");
    message.mentions = QStringLiteral("[]");
    message.linkPreviews = QStringLiteral("[]");
    message.createdAt = now;
    message.updatedAt = now;
    message.sequenceNumber = sequence;
    message.uploadProgress = 0.0;
    message.encryptionStatus = QStringLiteral("none");
    message.isEncrypted = false;
    co_return message;
}

QCoro::Task<void> DatabaseService::updateMessageStatus(QString id, QString requested,
                                                       std::optional<QDateTime> timestamp)
{
    const QString messageId = id;
    const QString status = requested;
    std::optional<DateTime> time;
    if (timestamp)
        time = utcTime(*timestamp);
    else if (MessageStatus::isAcknowledged(status))
        time = DateTime::nowUtc();
    // Read, compare and write are one job: no other status write for this
    // message can come between them.
    const auto job = [messageId, status, time](DatabaseSession& s) {
        const std::optional<Message> stored = s.getMessageById(messageId);
        if (stored && !MessageStatus::isForward(stored->status, status))
            return;
        s.updateMessageStatus(messageId, status, time);
    };
    co_await m_db->transaction(job);
}

QCoro::Task<void> DatabaseService::updateMessageServerTimestamp(QString messageId,
                                                                QDateTime serverTimestamp)
{
    try {
        MessagesCompanion row;
        row.serverTimestamp = utcTime(serverTimestamp);
        co_await updateMessageRow(messageId, row);
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to update server timestamp: ")
                      + QString::fromUtf8(error.what()));
    }
}

QSet<QString> DatabaseService::storedIdsAmong(DatabaseSession& s, const QStringList& ids)
{
    QSet<QString> found;
    for (const QueryRow& row : s.messagesAmong(QStringLiteral("id"), ids))
        found.insert(row.value(0).toText());
    return found;
}

QCoro::Task<QSet<QString>> DatabaseService::storedMessageIds(QStringList ids)
{
    const QStringList wanted = ids;
    // A named job: g++ 12 destroys a lambda made inside a co_await twice.
    const auto job = [wanted](DatabaseSession& s) { return storedIdsAmong(s, wanted); };
    co_return co_await m_db->run(job);
}

QCoro::Task<std::optional<Message>> DatabaseService::getMessageById(QString id)
{
    const QString messageId = id;
    const auto job = [messageId](DatabaseSession& s) { return s.getMessageById(messageId); };
    co_return co_await m_db->run(job);
}

QCoro::Task<QList<Message>> DatabaseService::getMessagesForChat(QString id, qint64 count)
{
    const QString chatId = id;
    const std::optional<qint64> limit = count;
    const auto job = [chatId, limit](DatabaseSession& s) { return s.getMessagesForChat(chatId, limit); };
    co_return co_await m_db->run(job);
}

QCoro::Task<QList<Message>> DatabaseService::selectMessages(SelectQuery query)
{
    const SelectQuery select = query;
    const auto job = [select](DatabaseSession& s) {
        const MessagesTable messages;
        return s.select(messages, select);
    };
    co_return co_await m_db->run(job);
}

QCoro::Task<int> DatabaseService::updateMessageRow(QString id, MessagesCompanion row, JobMode mode)
{
    const QString messageId = id;
    const MessagesCompanion changes = row;
    const auto job = [messageId, changes](DatabaseSession& s) {
        const MessagesTable messages;
        return s.update(messages, changes, messages.id.equals(messageId));
    };
    if (mode == JobMode::durableTransaction)
        co_return co_await m_db->durableTransaction(job);
    co_return co_await m_db->run(job);
}

QueryStream<QList<Message>> DatabaseService::getMessagesForChatStream(QString chatId)
{
    return m_db->watchMessagesForChat(chatId);
}

QCoro::Task<std::optional<Message>> DatabaseService::getLatestMessage()
{
    try {
        SelectQuery query;
        query.orderBy = {m_db->messages.createdAt.desc()};
        query.limit = 1;
        const QList<Message> rows = co_await selectMessages(query);
        if (rows.isEmpty())
            co_return std::nullopt;
        co_return rows.first();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<QList<Message>> DatabaseService::getSentMessagesNeedingStatusUpdate(QString currentUserId)
{
    try {
        SelectQuery query;
        query.where = m_db->messages.senderId.equals(currentUserId)
                      && m_db->messages.status.isIn({QStringLiteral("sent"), QStringLiteral("delivered")});
        query.orderBy = {m_db->messages.createdAt.desc()};
        const QList<Message> rows = co_await selectMessages(query);
        Logger::info(QStringLiteral("📊 Found %1 sent messages needing status update").arg(rows.size()));
        co_return rows;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Error querying sent messages needing status update: ")
                      + QString::fromUtf8(error.what()));
        co_return QList<Message>();
    }
}

QCoro::Task<std::optional<User>> DatabaseService::getCurrentUser()
{
    const auto job = [](DatabaseSession& s) { return s.getCurrentUser(); };
    co_return co_await m_db->run(job);
}
