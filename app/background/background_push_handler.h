#pragma once

#include "background/background_conversation_store.h"
#include "utils/retry_with_backoff.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class DatabaseService;

// The fields of a wake-up push message (all texts), with their defaults.
struct WakeSignal {
    QString type;
    QString batchSize;
    std::optional<QString> conversationId;
    std::optional<QString> senderId;
    QString senderName;
    QString messageCount;
    QString messageType;
    std::optional<QString> messageId;

    static WakeSignal fromData(const QVariantMap& data);
    bool isKnownType() const;
};

// Retry settings and waits of the handler (tests shorten them).
struct BackgroundPushSettings {
    RetryOptions sync{3, std::chrono::milliseconds(2000), 0.25, std::chrono::milliseconds(10000)};
    RetryOptions ack{5, std::chrono::milliseconds(2000), 0.25, std::chrono::milliseconds(8000)};
    std::chrono::milliseconds syncAttemptTimeout{120000};
    std::chrono::milliseconds ackAttemptTimeout{60000};
    std::chrono::milliseconds firstProfileRetryWait{1000};
    std::chrono::milliseconds profileQueryTimeout{5000};
    std::chrono::milliseconds statusQueryTimeout{10000};
    // Whether a window of this process is on screen (none in the background process).
    std::function<bool()> windowResumed;
};

// Serves one wake-up message in the background process: synchronises the
// conversation through "sync-messages", stores it, shows grouped
// notifications and acknowledges delivery; leaves the conversation for the
// window to synchronise when it cannot. Never fails its caller.
class BackgroundPushHandler {
public:
    static constexpr int kLockSeconds = 3;
    static constexpr int kProcessedIdsKept = 100;
    static constexpr int kNotificationGapMs = 100;
    static constexpr int kIdsPerStatusQuery = 100;
    // The most updates "update-message-status" takes in one call.
    static constexpr int kUpdatesPerAcknowledgement = 100;
    // The most rows "sync-messages" answers for one conversation (a hosted
    // project's "Max rows" may make an answer shorter: only an answer
    // without rows is the last).
    static constexpr int kMessagesPerAnswer = 1000;

    // Where a "sync-messages" request starts: its "since_timestamp", and
    // after a page, the id of that page's last row ("after_id"): the rows
    // after it in (created_at, id) order.
    struct SyncPage {
        QString since;
        QString afterId;
    };
    // The page after this answer of the woken conversation: none once the
    // answer has no rows (every row is fetched), or when its last row is one
    // returned before (the function did not page as asked: the window
    // synchronises the rest; `stalled` says so).
    static std::optional<SyncPage> nextPage(const QJsonObject& conversation, const QSet<QString>& returnedBefore,
                                            bool* stalled = nullptr);

    explicit BackgroundPushHandler(DatabaseService& database);
    BackgroundPushHandler(DatabaseService& database, BackgroundPushSettings settings);

    QCoro::Task<void> handle(QString messageId, QVariantMap data);

    // The process's per-conversation locks: conversation id → time taken.
    static QHash<QString, QDateTime>& conversationLockTimestamps();

    // Label of a kind for the handler's own notifications; none where the
    // immediate notification shows nothing.
    static std::optional<QString> immediateLabel(const QString& kind);
    static QString noConversationsLabel(const QString& kind);
    static QString failedSyncLabel(const QString& kind);
    static QString bodyFor(const NewMessageEntry& entry);
    // The entries the backend's rows ("id", "status") still have as "sent",
    // in the entries' order.
    static QList<NewMessageEntry> stillSent(const QList<NewMessageEntry>& storedBefore, const QJsonArray& rows);

private:
    enum class Outcome { stop, synced, failed };

    bool checkDuplicate(const WakeSignal& wake);
    QCoro::Task<void> showImmediateNotification(WakeSignal wake);
    bool takeLock(const QString& conversationId);
    // The conversation's newest stored row: its server time, and where the
    // run would start from it alone.
    struct NewestStored {
        QDateTime start;
        std::optional<QDateTime> serverTime;
    };
    QCoro::Task<NewestStored> newestStored(QString conversationId);
    static QDateTime markedStart(const QString& conversationId, const QString& userId, const NewestStored& newest);
    QCoro::Task<QString> sinceTimestamp(QString conversationId, QString userId);
    QCoro::Task<QJsonObject> callSync(QString userId, QString conversationId, SyncPage page);
    QCoro::Task<QJsonArray> fetchConversations(QString userId, QString conversationId, SyncPage page);
    // Stores, notifies and acknowledges one answer; while the woken
    // conversation's answer held rows, the start of its next page. returned:
    // the ids the run's answers returned so far, this one's added.
    // Each step checks first that the run's account is still the store's
    // current user, and stops with ReceiveSteps::AccountEnded otherwise.
    QCoro::Task<std::optional<SyncPage>> storeAnswer(QJsonArray conversations, QString woken, QString senderName,
                                                     QString userId, std::shared_ptr<QSet<QString>> returned);
    QCoro::Task<Outcome> synchronise(WakeSignal wake, QString userId);
    QCoro::Task<Outcome> handleNoConversations(WakeSignal wake, QString userId);
    QCoro::Task<void> notifyEntries(QList<NewMessageEntry> entries, QString conversationId, QString senderName,
                                    QString userId);
    // Of the messages an earlier run stored, those the backend still has as
    // "sent": their acknowledgement never reached it.
    QCoro::Task<QList<NewMessageEntry>> stillUnacknowledged(QList<NewMessageEntry> storedBefore);
    QCoro::Task<void> acknowledge(QList<NewMessageEntry> entries, QString conversationId, QString userId);
    // False when no attempt reached the backend.
    QCoro::Task<bool> sendAcknowledgement(QList<NewMessageEntry> entries, QDateTime deliveredAt);
    // Acknowledgements that did not reach the backend go to the status retry
    // queue, which the window works off; only while the run's account is
    // still the store's.
    QCoro::Task<void> queueFailedAcknowledgements(QList<NewMessageEntry> entries, QString conversationId,
                                                  QDateTime deliveredAt, QString userId);
    QCoro::Task<void> fallBack(WakeSignal wake, QString error);
    void addPendingSync(const QString& conversationId);
    void releaseLock(const QString& conversationId);
    QCoro::Task<void> initializeBackendStage();
    static QCoro::Task<std::pair<QString, QString>> backendSettings();

    DatabaseService* m_database;
    BackgroundPushSettings m_settings;
};
