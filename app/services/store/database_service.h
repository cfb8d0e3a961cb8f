#pragma once

// The store folder: the facade through which the application stores and reads
// messages, conversations and users.

#include "database/app_database.h"
#include "models/download_status.h"
#include "models/message_model.h"
#include "models/message_status.h"
#include "services/store/incoming_message_store.h"
#include "services/store/message_sequence_counter.h"
#include "utils/keyed_async_mutex.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

// The process-wide facade over the local store through which every part of
// the application stores and reads messages, conversations and users. It
// composes the store's queries into the operations callers need, adds the
// ordering rules and owns the transactions: each multi-step change is one
// job on the database worker, so it commits whole or not at all and no other
// write comes between its reads and writes.
//
// All operations run on the interface thread. Every date-time it writes is
// UTC, so that ordering by text is ordering by time.
class DatabaseService {
public:
    // The chat-list label of a message kind without text.
    static QString previewLabel(const QString& typeName);

    // The one service of the process, over AppDatabase::instance().
    static DatabaseService& instance();

    // A service over another database: tests, and background contexts that
    // keep their own connection. The database must outlive the service.
    explicit DatabaseService(AppDatabase& database);
    DatabaseService(const DatabaseService&) = delete;
    DatabaseService& operator=(const DatabaseService&) = delete;

    AppDatabase& database() const { return *m_db; }

    // --- messages -----------------------------------------------------------
    // Stores an incoming message as "delivered" together with its chat
    // preview and unread count (or read mark for the conversation on screen).
    QCoro::Task<void> insertMessage(MessageModel message, std::optional<QDateTime> serverTimestamp);
    // insertMessage, with "already stored" counted as success.
    QCoro::Task<void> insertMessageIfNotExists(MessageModel message,
                                               std::optional<QDateTime> serverTimestamp);
    // Stores incoming messages in the given order in one transaction, each
    // as insertMessageIfNotExists does, and answers each one's outcome: a
    // message already stored is left alone, and one whose row fails is
    // rolled back alone while the others commit (see IncomingStoreOptions).
    QCoro::Task<QList<IncomingStoreOutcome>> insertMessagesIfNotExist(QList<IncomingMessage> messages,
                                                                      IncomingStoreOptions options = {});
    // Stores an outgoing text as "sending" with its chat preview; returns the
    // row as written.
    QCoro::Task<Message> sendTextMessage(QString chatId, QString content, QString messageId,
                                         QString senderId);
    // The larger of the last number plus one and the current epoch
    // milliseconds, kept under "last_message_sequence_number" (written ahead
    // a block at a time, see MessageSequenceCounter). Synchronous, so two
    // calls never hand out the same number.
    qint64 getNextSequenceNumber();
    // Moves the stored status forward only; "delivered" and "read" without a
    // time take the current time.
    QCoro::Task<void> updateMessageStatus(QString messageId, QString status,
                                          std::optional<QDateTime> timestamp = std::nullopt);
    // Never fails: a failure is logged.
    QCoro::Task<void> updateMessageServerTimestamp(QString messageId, QDateTime serverTimestamp);
    QCoro::Task<std::optional<Message>> getMessageById(QString messageId);
    // Which of these message ids are stored, in one store job.
    QCoro::Task<QSet<QString>> storedMessageIds(QStringList ids);
    QCoro::Task<QList<Message>> getMessagesForChat(QString chatId, qint64 limit);
    QueryStream<QList<Message>> getMessagesForChatStream(QString chatId);
    // Newest created_at of the whole table; none when empty or failing.
    QCoro::Task<std::optional<Message>> getLatestMessage();
    // The user's own "sent" or "delivered" rows, newest first; empty on failure.
    QCoro::Task<QList<Message>> getSentMessagesNeedingStatusUpdate(QString currentUserId);
    QCoro::Task<std::optional<User>> getCurrentUser();

    // --- conversations and users -------------------------------------------
    // The local direct chat with that user, made (with the backend
    // conversation) when missing. Calls for one user are serialised.
    QCoro::Task<Chat> getOrCreateDirectChat(QString otherUserId);
    // The local chat with that id, made when missing; never rewrites one.
    QCoro::Task<Chat> getOrCreateChatForConversation(QString conversationId);
    // The same, made only while owner is the store's current user (after the
    // wait for the chat's lock too); none otherwise.
    QCoro::Task<std::optional<Chat>> getOrCreateChatForConversationOf(QString owner, QString conversationId);
    // The chats of received rows, by conversation id: each row's own
    // conversation (the backend returns a row only to a member of it), a
    // direct chat with the row's sender, made when missing. A chat made from
    // the id alone gets its participant named; any other stays as it is.
    // All in one transaction, without a backend request. With an owner,
    // nothing is made unless that account is the store's current user.
    QCoro::Task<QHash<QString, Chat>> getOrCreateReceivedChats(QHash<QString, QString> peerOfConversation,
                                                               std::optional<QString> owner = std::nullopt);
    QCoro::Task<std::optional<Chat>> getChatById(QString chatId);
    QCoro::Task<std::optional<User>> getUserById(QString userId);
    QueryStream<ChatListChange> getAllChatsStream();
    QCoro::Task<void> markChatAsRead(QString chatId);
    // The local users of these ids, by id; ids without a row are absent.
    QCoro::Task<QHash<QString, User>> getUsersByIds(QStringList ids);
    // A contact row; names from the backend are cut to the column limits.
    QCoro::Task<void> upsertUser(QString displayName, QString id, QString username);
    // Names of a contact as the backend gives them.
    struct ContactName {
        QString displayName;
        QString id;
        QString username;
    };
    // The same for a contact of the owner's: written only while the owner is
    // the store's current user (false otherwise), so that nothing of an
    // account that has ended reaches the next one's store.
    QCoro::Task<bool> upsertContactOf(QString owner, QString displayName, QString id, QString username);
    // Many contacts of the owner's in one transaction, on the same terms.
    QCoro::Task<bool> upsertContactsOf(QString owner, QList<ContactName> contacts);
    // Marks the signed-in user current (and no one else) in one transaction.
    QCoro::Task<void> initializeCurrentUser(QString displayName, std::optional<QString> email,
                                            QString userId, QString username);
    // Empties messages, chats, users and settings; the side tables stay.
    QCoro::Task<void> resetDatabase();

    // --- attachment transfer state and deletion ------------------------------
    QCoro::Task<void> updateMessageUploadStatus(QString messageId, QString status,
                                                std::optional<QString> error = std::nullopt,
                                                std::optional<double> progress = std::nullopt,
                                                std::optional<QString> taskId = std::nullopt);
    QCoro::Task<void> updateMessageUploadProgress(QString messageId, double progress);
    // A download already "completed" stays "completed" (a late report or
    // start changes nothing).
    QCoro::Task<void> updateMessageDownloadStatus(QString messageId, DownloadStatus status,
                                                  std::optional<QString> error = std::nullopt,
                                                  std::optional<double> progress = std::nullopt,
                                                  std::optional<QString> taskId = std::nullopt);
    // Never fails: a failure is logged.
    QCoro::Task<void> updateMessageDownloadProgress(QString messageId, double progress);
    // The local copy in place; remoteAddress, when given, is kept beside it.
    QCoro::Task<void> updateMessageAfterDownload(QString localPath, QString messageId, QString remoteAddress = {});
    QCoro::Task<void> updateMessageVideoThumbnailPath(QString messageId, QString path);
    QCoro::Task<void> updateMessageEncryptionMetadata(std::optional<QString> authTag, QString iv,
                                                      QString messageId);
    QCoro::Task<QList<Message>> getMessagesWithPendingUploads();
    // Records an upload that ended without publishing its message ("failed"
    // or "cancelled", with the reason when there is one) and, in the same
    // transaction, turns a message still being sent "failed": it leaves the
    // bottom of its conversation and offers a send again.
    QCoro::Task<void> endUnpublishedUpload(QString messageId, QString uploadStatus,
                                           std::optional<QString> error = std::nullopt);
    // A send that failed: the message turns "failed" only while it is still
    // being sent ("sending" or "pending"), in one transaction, so that a
    // failed re-send never moves a status the backend gave back. True when
    // it was written.
    QCoro::Task<bool> markSendFailed(QString messageId);
    // The user's own messages of these kinds still "sending" (or "pending"),
    // oldest first: left so by a run that ended mid-send, unless created
    // since createdBefore (a send of this process may still run); empty on
    // failure.
    QCoro::Task<QList<Message>> getOwnMessagesLeftSending(QString senderId, QStringList types,
                                                          std::optional<DateTime> createdBefore = std::nullopt);
    // Newest download start first; empty on failure.
    QCoro::Task<QList<Message>> getMessagesWithPendingDownloads();
    // Deletes the row, repairs the chat preview and drops its retry-queue rows
    // in one transaction, then the message's files inside the application's
    // own folders (decrypted copies included). The backend copy stays.
    QCoro::Task<void> hardDeleteMessage(QString messageId);
    // Deletes every message of the chat, resets its preview and drops their
    // retry-queue rows in one transaction, then their files inside the
    // application's own folders (for received ones only the copies named
    // after their ids). Each received one is remembered as deleted, as
    // hardDeleteMessage remembers it. The chat itself stays listed; the
    // backend copies stay.
    QCoro::Task<void> clearChatMessages(QString chatId);
private:
    // Received messages deleted here, remembered so that a synchronisation
    // that gets them back (the backend may still hold them "sent") drops
    // and acknowledges them; those given last are kept longest.
    static void rememberDeleted(const QString& owner, const QStringList& messageIds);
    // A deleted message's files inside the application's own folders. For a
    // received one (received: the row came from a peer, so its paths are not
    // trusted) only the copies named after its id.
    void deleteMessageFiles(const Message& message, bool received);
    // The paths an own row stores for its attachment and their encrypted
    // twins; none for a received row.
    static QStringList storedPathsOf(const Message& message, bool received);
    static void deletePhysicalFiles(const QStringList& paths);
    // Store access goes through named jobs: g++ 12 destroys a temporary
    // argument of an awaited call twice, so none is ever passed inline.
    QCoro::Task<QList<Message>> selectMessages(SelectQuery query);
    QCoro::Task<int> updateMessageRow(QString id, MessagesCompanion row, JobMode mode = JobMode::statements);
    QCoro::Task<void> storeIncoming(MessageModel message, std::optional<QDateTime> serverTimestamp);
    QCoro::Task<QString> getOrCreateSupabaseConversation(QString otherUserId);
    QCoro::Task<std::optional<QString>> findSharedConversation(QString me, QString otherUserId);
    QCoro::Task<QString> createSupabaseConversation(QString me, QString otherUserId);
    // The chat of a conversation, made from its id when missing; with an
    // owner, only while that account is the store's current user.
    QCoro::Task<std::optional<Chat>> chatForConversation(QString conversationId, std::optional<QString> owner);
    // The direct chat of that conversation with the peer, inside a store job.
    static Chat directChatFor(DatabaseSession& s, const QString& conversationId, const QString& peerId);
    // The same without reading it back: the chat as it was when it was there
    // already, none when it was made or its participant named just now.
    static std::optional<Chat> ensureDirectChat(DatabaseSession& s, const QString& conversationId,
                                                const QString& peerId);
    // Which of the ids name a stored message, inside a store job.
    static QSet<QString> storedIdsAmong(DatabaseSession& s, const QStringList& ids);
    static void deletePhysicalFile(const QString& path);

    AppDatabase* m_db;
    KeyedAsyncMutex m_chatLocks;
    MessageSequenceCounter m_sequence;
};
