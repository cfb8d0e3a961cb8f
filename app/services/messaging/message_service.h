#pragma once

// The messaging folder: the engine that sends, receives and synchronises
// messages, with their statuses, acknowledgements and retries.

#include "backend/rest/keyed_pages.h"
#include "database/tables/messages.h"
#include "services/store/incoming_message_store.h"
#include "services/messaging/message_service_context.h"
#include "models/message_model.h"
#include "services/messaging/message_status_manager.h"
#include "services/messaging/pending_ack.h"
#include "services/messaging/receive_steps.h"
#include "services/messaging/sync_marks.h"
#include "utils/async_mutex.h"
#include "utils/clock.h"
#include "utils/completion_signal.h"
#include "utils/id_set.h"
#include "utils/idle_release.h"
#include "utils/turn_queue.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class BackgroundUploadManager;
class DatabaseService;
class DeliveryAcknowledgmentService;
class StatusRetryQueueService;

namespace yorv::platform {
class Preferences;
}

namespace yorv::backend {
class RealtimeChannel;
struct PostgresChangeEvent;
}

// The messaging engine: sends texts and attachments, takes up incoming rows
// from the realtime channel "messages_<user id>" and from synchronisation,
// reconciles statuses and keeps the subscription alive. Lives on the
// interface thread for the life of the process; disposed at sign-out and
// initialised again at the next sign-in.
class MessageService : public QObject {
    Q_OBJECT
public:
    static constexpr int kHeartbeatIntervalMs = 30000;
    static constexpr int kReconciliationIntervalMs = 30000;
    static constexpr qint64 kMaxIdleMicros = 120000000;
    static constexpr int kMaxConversationsPerBinding = 100;
    static constexpr int kMaxIdsPerRequest = 100;
    // Incoming rows of a catch-up stored per transaction.
    static constexpr int kCatchUpBatch = 100;
    // Catch-up groups in flight at once: the one waited for and those
    // started beside it. Each holds its rows (at most one page) until they
    // are stored.
    static constexpr int kCatchUpGroupsInFlight = 3;
    // Status echoes applied per store transaction.
    static constexpr int kStatusEchoBatch = 200;
    // Memory is given back once rows and echoes handled since the last time
    // reach this many and receiving has then been quiet for kReleaseQuiet.
    static constexpr int kReleaseAfterItems = 500;
    static constexpr std::chrono::milliseconds kReleaseQuiet{1000};
    static constexpr int kRecentStatusRows = 20;
    static constexpr std::chrono::seconds kRecentStatusTimeout{3};

    // retryQueue may be null: the status manager then works without one.
    MessageService(DatabaseService& databaseService, std::shared_ptr<MessagingContext> context,
                   std::shared_ptr<StatusRetryQueueService> retryQueue, QObject* parent = nullptr);
    ~MessageService() override;

    // --- lifecycle and subscription -----------------------------------------
    QCoro::Task<void> initialize();
    QCoro::Task<void> refreshConversationSubscription();
    QCoro::Task<void> quickRefreshSubscription();
    void dispose();
    void debugStatus() const;
    QCoro::Task<void> processStatusRetryQueueImmediately();
    QCoro::Task<void> updateMessageStatusDirect(QString messageId, QString status);
    QCoro::Task<bool> markConversationAsRead(QString conversationId);

    // --- sending --------------------------------------------------------------
    QCoro::Task<bool> sendMessage(QString content, QString conversationId,
                                  std::optional<QString> providedMessageId = std::nullopt);
    QCoro::Task<bool> sendImageMessage(std::optional<QString> caption, QString conversationId, QString imagePath,
                                       QString messageId);
    QCoro::Task<bool> sendVideoMessage(std::optional<QString> caption, QString conversationId,
                                       std::optional<qint64> durationMs, QString videoPath, QString messageId,
                                       std::optional<QString> thumbnailPath = std::nullopt,
                                       std::optional<QJsonValue> dimensions = std::nullopt,
                                       std::optional<qint64> fileSizeBytes = std::nullopt);
    QCoro::Task<bool> sendVoiceMessage(QString conversationId, std::chrono::milliseconds duration, QString voicePath,
                                       QString messageId, QList<double> waveform);
    QCoro::Task<bool> sendDocumentMessage(std::optional<QString> caption, QString conversationId,
                                          QString originalFileName, QString filePath, QString mimeType,
                                          QString messageId);

    // --- receiving and synchronisation ----------------------------------------
    // With the conversations a background run could not synchronise: each
    // is caught up from its own stored messages too, and taken off the
    // retry list once none of its messages was left unstored.
    QCoro::Task<bool> syncMessages(QStringList pendingConversations = {});
    QCoro::Task<void> reconcileMessageStatuses();
    // One backend row of "messages" (realtime insert or synchronisation).
    // valuesLeftOut: the realtime service left out its longer values (the
    // ciphertext, the metadata): the whole row is read from the table
    // first, and held for the next synchronisation when it cannot be.
    QCoro::Task<void> handleIncomingMessage(QJsonObject row, bool valuesLeftOut = false);
    // One changed row from the realtime channel.
    QCoro::Task<void> handleMessageStatusUpdate(QJsonObject row);
    QCoro::Task<QStringList> getUserConversations(QString userId);
    // The open conversation's own messages of the last hour that may still
    // move on, compared with the backend at once (one attempt, 3 s).
    QCoro::Task<void> syncRecentConversationStatuses(QString conversationId);

    // --- inspection --------------------------------------------------------
    MessageStatusManager& statusManager() const { return *m_statusManager; }
    QString channelTopic() const;
    // Whether the catch-up that follows a new channel's join still runs.
    bool catchingUpAfterResubscription() const { return m_resubscriptionSyncRunning; }

    // The filter text of a binding: conversation_id=in.("a","b").
    static QString conversationFilter(const QStringList& conversationIds);

private:
    // One media send: the kind and what the row and the upload need.
    struct SendContext {
        QString kind; // "image", "video", "voice", "document"
        QString word; // "Image", "Video", "Voice", "Document"
        std::optional<QString> caption;
        QString conversationId;
        QString filePath;
        QString messageId;
        std::optional<qint64> durationMs;
        std::optional<QString> thumbnailPath;
        std::optional<QJsonValue> dimensions;
        std::optional<qint64> fileSizeBytes;
        QList<double> waveform;
        QString originalFileName;
        QString mimeType;
    };

    // subscription
    void openChannel(const QString& name, const QStringList& conversations, bool refreshed);
    // The held channel with what it covers, taken out of the service still
    // subscribed (a refresh keeps it until its successor has joined).
    struct HeldChannel {
        std::shared_ptr<yorv::backend::RealtimeChannel> channel;
        QSet<QString> conversations;
        std::shared_ptr<int> joins;
    };
    HeldChannel takeChannel();
    void restoreChannel(HeldChannel held);
    void releaseChannel();
    // Leaves the channel, without waiting for it to have left.
    void unsubscribeLater(std::shared_ptr<yorv::backend::RealtimeChannel> channel);
    // The synchronisation after a new channel joined; one at a time, and one
    // more after it when another join came meanwhile.
    QCoro::Task<void> syncAfterResubscription();
    void startSubscriptionHeartbeat();
    void startStatusReconciliation();
    QCoro::Task<void> heartbeatTick();
    QCoro::Task<void> reconnectSubscription();
    // Another reconnection after the wait, unless the service has gone or
    // been disposed meanwhile.
    static QCoro::Task<void> reconnectLater(QPointer<MessageService> self, quint64 lifetime, std::chrono::seconds wait);
    // Whether the service has gone or been disposed since that lifetime began.
    static bool disposedSince(const QPointer<MessageService>& self, quint64 lifetime);
    // Whether work started for the account in this lifetime of the service
    // must end: the service has gone or been disposed since, or the account
    // is no longer the one signed in.
    static bool outlived(const QPointer<MessageService>& self, quint64 lifetime, const QString& userId);
    // The account a piece of receiving or synchronising runs for, taken when
    // it starts; each step that decrypts, stores or acknowledges asks
    // outlived with it first and stops quietly once it has.
    struct AccountRun {
        QString userId;
        quint64 lifetime = 0;
    };
    std::optional<AccountRun> accountRun() const;
    static bool outlived(const QPointer<MessageService>& self, const AccountRun& run)
    {
        return outlived(self, run.lifetime, run.userId);
    }
    // The stages of initialize: none (or false) when the start outlived its
    // account; the channel is opened and joined only for a current one.
    QCoro::Task<std::optional<QStringList>> loadConversationsForStart(QString userId, quint64 lifetime);
    QCoro::Task<bool> joinStartChannel(QString userId, QStringList conversations, quint64 lifetime);
    void markSubscriptionActive();
    void onPostgresChange(const yorv::backend::PostgresChangeEvent& change, bool refreshed);

    // sending a text, in stages: store -> recipient -> encrypt -> insert -> confirm
    struct OutgoingText {
        QString messageId;
        QString conversationId;
        QString userId;
        QString content;
    };
    // None when nothing was stored (the failure is logged).
    QCoro::Task<std::optional<OutgoingText>> storeOutgoingText(QString content, QString conversationId,
                                                               std::optional<QString> providedMessageId);
    // Ends with the row "sent" or "failed".
    // recipient: the read of the conversation's other member, started with
    // the send so that it runs while the text is stored.
    QCoro::Task<void> deliverOutgoingText(OutgoingText text, QCoro::Task<std::optional<QString>> recipient);
    QCoro::Task<std::optional<MessagingCipherText>> encryptOutgoingText(OutgoingText text, QString recipient);
    QCoro::Task<void> insertAndConfirmText(OutgoingText text, MessagingCipherText encrypted);
    QCoro::Task<void> updateMessageStatusForSend(QString messageId, QString status);
    QCoro::Task<std::optional<QString>> getRecipientFromConversation(QString conversationId, QString senderId);
    // Whether the conversation has a participant this user can see.
    QCoro::Task<bool> hasAnyParticipant(QString conversationId);
    void runBackgroundOperations(QString conversationId, QString userId, QString messageId, QString kind);
    QCoro::Task<void> ensureParticipantsExist(QString conversationId, QString userId);
    QCoro::Task<bool> validateUserConversationAccess(QString userId, QString conversationId);
    QCoro::Task<void> cleanupEncryptionData(QString messageId);
    QCoro::Task<void> rapidStatusCheck(QString messageId, QString conversationId, QString userId);
    QCoro::Task<std::optional<QJsonObject>> insertTextRow(QJsonObject row);
    // Own messages an earlier run left "sending" (it ended between storing
    // and the insert's answer), texts and attachments alike: each is looked
    // up on the backend. Found, it takes the backend's status; not found, a
    // text is sent again under its id and an attachment is shown failed.
    // When the backend cannot be asked they are shown failed, to be sent
    // again by hand (a re-send asks first). Never left spinning. One
    // recovery runs at a time: another asked for meanwhile is skipped.
    QCoro::Task<void> recoverOwnMessagesLeftSending(QString userId);
    struct LeftSending {
        QList<Message> texts;
        QList<Message> attachments;
        std::shared_ptr<BackgroundUploadManager> uploads; // settles the attachments
        QStringList ids() const;
    };
    QCoro::Task<LeftSending> ownMessagesLeftSending(QString userId);
    // The backend's rows under these ids, by id; throws when it cannot be asked.
    QCoro::Task<QHash<QString, QJsonObject>> publishedRows(QStringList ids);
    // remote: the backend's row, an empty one when it has none, none when
    // it could not be asked.
    QCoro::Task<void> recoverText(Message text, std::optional<QJsonObject> remote);
    QCoro::Task<void> adoptSentText(Message text, QJsonObject remote);
    // One send per message at a time: another send of a message whose send
    // runs is ignored (false), the row untouched.
    QCoro::Task<bool> sendMedia(SendContext send);
    QCoro::Task<bool> sendMediaNow(SendContext send);
    // What storing a media send found: a new row, a re-send of a stored one,
    // a re-send whose first send the backend already holds (adopted, nothing
    // more to do), or a re-send for which the backend could not be asked.
    enum class MediaRowOutcome { stored, resent, adopted, unknown };
    QCoro::Task<MediaRowOutcome> storeOutgoingMedia(SendContext send, QString userId);
    // A re-send's row back to "sending" (and, for a video or a document, its
    // upload to "pending").
    QCoro::Task<void> resetForResend(SendContext send);
    static MessagesCompanion outgoingMediaRow(const SendContext& send, const QString& chatId, const QString& userId);
    // Reads, encrypts and hands the file to the upload manager; false after
    // a failure or a cancel, with the message marked failed.
    QCoro::Task<bool> encryptAndHandOver(SendContext send, QString userId);
    // The encrypted twin in the upload folder and its nonce and tag; none when
    // the user cancelled meanwhile.
    QCoro::Task<std::optional<MessagingCipherText>> encryptForUpload(SendContext send, QString userId,
                                                                     QString recipient, QString tempPath);
    QCoro::Task<void> handOverUpload(SendContext send, QString userId, QString tempPath, QJsonObject metadata);
    // A send that ends before its hand-over: the message and its upload failed.
    QCoro::Task<void> failMediaSend(QString messageId, QString reason);
    // Whether the user cancelled the upload: the message is then failed, and
    // the encrypted twin, when one is named, removed.
    QCoro::Task<bool> cancelled(QString messageId, QString text, QString encryptedTwin = {});
    QCoro::Task<void> updateMessageProgress(QString messageId, double fraction);

    // receiving, in stages: parse -> decrypt -> complete -> store -> after-store
    struct IncomingRow;
    static IncomingRow parseIncomingRow(const QJsonObject& row);
    static MessageModel incomingModel(const IncomingRow& row, const QString& chatId);
    struct StoredIncoming {
        IncomingStoreOutcome outcome = IncomingStoreOutcome::failed;
        MessageModel model;
    };
    // The gates of receiving (foreground, not already taken up, proven ids);
    // a row taken up has its processed mark set.
    enum class Admission { admitted, notResumed, taken, malformed };
    Admission admitIncoming(const QJsonObject& row);
    // Takes admitted rows through the stages, storing them together in one
    // transaction; the processed marks of rows not stored are released, so
    // that the next synchronisation takes them up again.
    // Every row stored gets a notification of its own; the rows of one
    // conversation and sender stored together (a realtime turn, a batch of
    // a catch-up) are shown with their summary and bookkeeping once.
    // Answers the ids of the rows not stored; each of them holds its
    // conversation's start back until it is (see SyncMarks).
    struct Released {
        QStringList ids;
        bool held = true; // false: the holds could not be written
    };
    // A catch-up group's turn to fetch and prepare its rows: given back once
    // they are on their way to the store, so that the next group prepares
    // while the store writes them. It keeps the mutex it holds: a group may
    // end after the service.
    struct PreparingTurnHeld {
        std::shared_ptr<AsyncMutex> mutex;
        AsyncMutex::Guard guard; // after the mutex: released before it goes
        void giveBack() { guard.unlock(); }
    };
    using PreparingTurn = std::shared_ptr<PreparingTurnHeld>;
    // A catch-up's rows are on the disk before it answers (its marks pass
    // them next); the channel's by the time their acknowledgements leave.
    QCoro::Task<Released> receiveAdmitted(QList<QJsonObject> rows, ReceivedOnDisk onDisk, PreparingTurn turn = {});
    QCoro::Task<void> receiveArrivedRows(QList<QJsonObject> rows);
    // False when the holds could not be written.
    bool holdUnstored(const QList<QJsonObject>& rows, const QStringList& released);
    // Realtime rows wait their turn: one batch at a time goes through the
    // stages, so that a burst holds its rows, not a chain of stages for
    // every row at once; rows arriving meanwhile form the next batch.
    QCoro::Task<void> receiveInTurn(QJsonObject row);
    QCoro::Task<void> receiveTurns();
    // Status echoes (changed rows from the realtime channel) wait their turn
    // the same way: a batch is read and changed in one store transaction.
    struct StatusEcho {
        QString id;
        QString status;
        std::optional<QDateTime> time; // delivered_at or read_at
        QJsonObject row;               // kept for a message not stored yet
        // Our own message read by the peer: its conversation's recent
        // messages are checked with the backend.
        std::optional<QString> ownReadConversation;
    };
    std::optional<StatusEcho> admitStatusEcho(const QJsonObject& row) const;
    QCoro::Task<void> applyStatusTurns();
    QCoro::Task<void> applyStatusEchoes(QList<StatusEcho> echoes);
    // Takes the queue's batches through handle one after another until none
    // is left; a batch that fails is logged and its waiters go on.
    template <class Item>
    QCoro::Task<void> takeTurns(TurnQueue<Item>& queue, std::function<QCoro::Task<void>(QList<Item>)> handle,
                                std::function<void(const QString&)> logFailure);
    // Whether no catch-up is storing and no incoming row or status echo is
    // waiting or being handled.
    bool receivingIdle() const;
    // Once receiving has been quiet after a large amount of work: the store's
    // unused cache and the heap's free pages go back to the system.
    QCoro::Task<void> releaseMemoryAfterBurst();
    // The keys of the rows' senders read at once before they are decrypted
    // (the context's prepareSenderKeys); a failure is logged.
    QCoro::Task<void> prepareSenderKeys(QList<QJsonObject> rows, AccountRun run);
    // Parse output decrypted and completed; null when the row is not to be
    // stored now (our own echo, the sender's key unavailable).
    QCoro::Task<std::shared_ptr<IncomingRow>> prepareIncomingRow(IncomingRow row, AccountRun run);
    // False when the row is held: its text (or its file name) could not be
    // read for any reason but its own bad ciphertext.
    QCoro::Task<bool> decryptIncomingText(std::shared_ptr<IncomingRow> row, QString userId);
    QCoro::Task<void> completeMediaRow(std::shared_ptr<IncomingRow> row);
    // The backend's whole "messages" row of that id; none (logged) when it
    // could not be read.
    QCoro::Task<std::optional<QJsonObject>> fetchMessageRow(QString messageId, QString label);
    // A realtime row whose longer values were left out: the whole row, or
    // none when it could not be read (its mark is then held).
    QCoro::Task<std::optional<QJsonObject>> wholeRealtimeRow(QJsonObject cut);
    QCoro::Task<bool> decryptIncomingFileName(std::shared_ptr<IncomingRow> row, QString userId);
    // In the rows' order; one outcome per row.
    QCoro::Task<QList<StoredIncoming>> storeIncomingRows(QList<std::shared_ptr<IncomingRow>> rows, AccountRun run,
                                                         ReceivedOnDisk onDisk);
    // What a stored row still wants once the rows stored with it are done.
    struct StoredFollowUp {
        bool notify = false;  // its conversation is not on screen
        bool deliver = false; // acknowledged as delivered now
        bool read = false;    // its conversation is on screen: read at once
    };
    QCoro::Task<StoredFollowUp> afterIncomingStored(std::shared_ptr<IncomingRow> row, MessageModel model);
    QCoro::Task<void> startIncomingDownload(std::shared_ptr<IncomingRow> row, QString typeName);
    // The avatars of the senders of rows stored together: one look-up per
    // hundred senders, started, not waited for.
    void syncSenderAvatars(QStringList senderIds);
    // Whether the row is acknowledged as delivered as soon as it is stored.
    static bool acknowledgesOnStore(const IncomingRow& row);
    // The delivered and then the read changes of rows stored together, in
    // one store transaction that also keeps the acknowledgements they owe
    // in the retry queue. Completes once that transaction is in; the
    // acknowledgements are sent after it, not waited for.
    QCoro::Task<void> acknowledgeStored(QStringList delivered, QStringList read, AccountRun run);
    // Rows a synchronisation got back that this device has stored while the
    // backend still says "sent": their delivery acknowledgement (which
    // failed or never went out) is sent again, nothing is notified again.
    // A stored text not yet marked delivered is marked now; an attachment
    // still waiting for its download is left to the download.
    QCoro::Task<void> acknowledgeStoredAgain(QList<QJsonObject> rows, AccountRun run);
    // Rows of messages the user deleted here that a synchronisation got
    // back: never stored again; acknowledged while the backend holds them
    // "sent", so that they neither come back nor hold their conversation.
    QCoro::Task<void> acknowledgeDeletedAgain(QList<QJsonObject> rows, AccountRun run);
    // Messages deleted here whose delivery the backend may still owe their
    // sender (the catch-up may start after them): each one the backend
    // still holds "sent" is acknowledged, and settled once it is not.
    QCoro::Task<void> acknowledgeDeletedHere(AccountRun run);
    static QString notificationText(const IncomingRow& row);
    // Rows stored together, in order: a grouped notification per conversation
    // and sender, their bookkeeping written in one step.
    QCoro::Task<void> notifyIncoming(QList<std::shared_ptr<IncomingRow>> rows);
    // The senders of rows stored together as local users: those not known
    // here, or known by a generic name only, read from the backend a hundred
    // a request (each attempt), with retries, and a fallback name for those
    // still missing after the sixth. Never fails.
    QCoro::Task<void> ensureSenderProfiles(QStringList senderIds, AccountRun run);
    QCoro::Task<void> fetchAndUpdateProfiles(QStringList senderIds, int attempt, AccountRun run);
    // One attempt: the profiles read and stored; answers those not had.
    QCoro::Task<QStringList> fetchProfilesOnce(QStringList senderIds, int attempt, AccountRun run);
    QCoro::Task<void> createFallbackProfile(QString senderId, AccountRun run);
    QCoro::Task<void> queuePendingStatusUpdate(QString messageId, QJsonObject row);
    // Decrypts a peer's ciphertexts of one conversation for the account.
    ReceiveSteps::Decrypt decryptorFor(QString userId, QString senderId, QString conversationId) const;

    // synchronisation
    QCoro::Task<void> batchCheckRecentMessageStatuses(QString conversationId, QString userId);
    QCoro::Task<int> applyRemoteStatuses(QStringList ids, QString label, bool force, QString logTag,
                                         int attempts = 3,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // A catch-up, in stages: plan -> for each group: pages -> receive ->
    // settle. Each conversation is fetched from its own mark minus the
    // margin (or the first sign-in when it has none), never after a message
    // held back (SyncMarks); up to kMaxIdsPerRequest conversations go
    // together, from the earliest of their starts.
    struct CatchUpGroup {
        QStringList conversations;
        QDateTime since;
    };
    struct CatchUpPlan {
        QList<CatchUpGroup> groups;
        QList<SyncMarks::Hold> holds; // as read at the start
    };
    QCoro::Task<CatchUpPlan> planCatchUp(QString userId, QStringList conversations);
    // An installation that held rows before conversations had marks: each
    // conversation's mark starts at its newest stored server time, once.
    // False when the marks could not be kept.
    QCoro::Task<bool> startConversationMarks(QString userId);
    struct CatchUpCounts {
        int added = 0;   // handed to the receiving stages
        int skipped = 0; // stored already, or being received
        QSet<QString> unstoredConversations; // a row of them was not stored
        // A row of them was neither stored nor held: their marks stay.
        QSet<QString> unsettledConversations;
        bool marksKept = true; // every mark and hold written was kept
        CatchUpCounts& operator+=(const CatchUpCounts& other);
    };
    // One group paged through: what its answers returned.
    struct GroupCatchUp {
        CatchUpCounts counts;
        QHash<QString, QDateTime> newest;     // per conversation of the group
        std::optional<QDateTime> newestOverall; // of every row returned
        QSet<QString> returnedIds;
        bool complete = false; // paged on until an answer came back empty
    };
    // Where the next page starts: after this row in (created_at, id) order.
    struct PageBound {
        QString createdAt;
        QString id;
    };
    QCoro::Task<CatchUpCounts> catchUpAll(QString userId, CatchUpPlan plan);
    // The index of the group a catch-up run ended with; later groups stop
    // before their next page (none ended: the largest index).
    using RunEnd = std::shared_ptr<qsizetype>;
    QCoro::Task<GroupCatchUp> catchUpGroup(QString userId, CatchUpGroup group, RunEnd runEnd, qsizetype index);
    QCoro::Task<GroupCatchUp> catchUpPages(QString userId, CatchUpGroup group, PreparingTurn turn, RunEnd runEnd,
                                           qsizetype index);
    QCoro::Task<QJsonArray> fetchIncomingPage(QString userId, QStringList conversations, QDateTime since,
                                              std::optional<PageBound> after);
    // What the groups of a run settled, written together: the holds they
    // settled, and the marks of the conversations they caught up completely.
    struct Settled {
        QList<SyncMarks::Hold> holds;
        SyncMarks::Marks marks;
        void add(const Settled& other);
        bool isEmpty() const { return holds.isEmpty() && marks.isEmpty(); }
    };
    // A run's writes of what it settled wait this long at most: a run over
    // thousands of conversations rewrites the preferences a few times, not
    // once a group, and a stop loses only that much of its progress (those
    // conversations are fetched again, their rows found stored).
    static constexpr qint64 kSettledWriteEveryMs = 2000;
    // What the group settled (none when the service was outlived meanwhile).
    QCoro::Task<std::optional<Settled>> settleCatchUpGroup(QString userId, CatchUpGroup group, GroupCatchUp done,
                                                           QList<SyncMarks::Hold> holds);
    // False when a write failed (logged).
    bool writeSettled(const QString& userId, const Settled& settled);
    // Holds that name no conversation of the run: settled once every group
    // ran through and none returned them.
    QCoro::Task<bool> settleUnclaimedHolds(QString userId, QList<SyncMarks::Hold> holds, QSet<QString> returnedIds,
                                           bool allComplete);
    QCoro::Task<CatchUpCounts> receiveCatchUp(QList<QJsonObject> incoming, PreparingTurn turn);
    QCoro::Task<CatchUpCounts> receiveCatchUpRows(QList<QJsonObject> incoming, PreparingTurn turn);
    // What a batch left: the conversations of its rows not stored, and of
    // those not held either.
    QCoro::Task<CatchUpCounts> receiveCatchUpBatch(QList<QJsonObject> batch, PreparingTurn turn);
    // The second stage: statuses of own messages the peers changed; the count applied.
    QCoro::Task<int> syncOwnStatuses(QString userId);
    // The pending conversations a synchronisation caught up leave the list.
    void settlePendingConversations(const QString& userId, const QStringList& pendingConversations,
                                    const CatchUpCounts& counts);
    // A conversation the user was added to since the channel joined: the
    // channel is opened again to cover it (and a catch-up follows).
    void coverConversations(const QStringList& conversations);
    QCoro::Task<void> findNewConversations();
    // syncMessages without its "sync in progress" mark.
    QCoro::Task<bool> synchroniseNow(QStringList pendingConversations);
    yorv::platform::Preferences* syncPreferences() const;
    SyncMarks syncMarks(const QString& userId) const;

    // status: "delivered" or "read".
    static QCoro::Task<void> queueFailedAcks(std::shared_ptr<StatusRetryQueueService> retryQueue,
                                             DatabaseService* store, QList<PendingAck> acks, QString status);
    std::optional<QString> currentUserId() const;
    yorv::backend::SupabaseClient* client() const;
    QCoro::Task<MessagingQueryResult> guarded(QString label, MessagingContext::RestCall call, int attempts,
                                              std::chrono::milliseconds timeout) const;
    // Every row of a read, through the guarded runner page by page (each
    // page its own attempts), whatever the backend's row cap.
    QCoro::Task<yorv::backend::Result<QJsonArray>> guardedReadAll(QString label, yorv::backend::QueryBuilder query,
                                                                  QString keyColumn, int attempts,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::optional<qsizetype> most = std::nullopt) const;

    DatabaseService* m_databaseService;
    std::shared_ptr<MessagingContext> m_context;
    std::shared_ptr<StatusRetryQueueService> m_retryQueue;
    std::shared_ptr<DeliveryAcknowledgmentService> m_deliveryService;
    std::unique_ptr<MessageStatusManager> m_statusManager;
    IdSet m_processedMessageIds; // taken up: being received, or stored
    // Media sends running now, by message id; shared with their coroutines.
    std::shared_ptr<QSet<QString>> m_mediaSends = std::make_shared<QSet<QString>>();
    // Text sends running now, by message id: any other own text still
    // "sending" was cut off by an earlier run.
    std::shared_ptr<QSet<QString>> m_textSends = std::make_shared<QSet<QString>>();
    // Whether a recovery of messages left "sending" runs now.
    std::shared_ptr<bool> m_recovering = std::make_shared<bool>(false);
    TurnQueue<QJsonObject> m_incomingTurns{kCatchUpBatch};
    // One catch-up group at a time fetches and prepares (see PreparingTurn).
    std::shared_ptr<AsyncMutex> m_catchUpPreparing = std::make_shared<AsyncMutex>();
    TurnQueue<StatusEcho> m_statusTurns{kStatusEchoBatch};
    int m_catchUpsRunning = 0;
    std::unique_ptr<IdleRelease> m_idleRelease;
    std::shared_ptr<yorv::backend::RealtimeChannel> m_messageChannel;
    QSet<QString> m_channelConversations; // what m_messageChannel's bindings cover
    // Successful joins of the current channel; from the second on, a catch-up.
    std::shared_ptr<int> m_channelJoins;
    bool m_findingConversations = false; // a look-up for new conversations runs
    bool m_resubscriptionSyncRunning = false;
    bool m_resubscriptionSyncAgain = false;
    std::unique_ptr<ClockTimer> m_heartbeatTimer;
    std::unique_ptr<ClockTimer> m_reconciliationTimer;
    std::optional<QDateTime> m_lastSubscriptionActivity;
    int m_reconnectAttempts = 0;
    // Counts the disposals: work begun before the latest one opens nothing.
    quint64 m_lifetime = 0;
};
