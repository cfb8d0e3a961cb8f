#pragma once

#include "database/query_row.h"
#include "services/messaging/message_service_context.h"
#include "services/messaging/pending_ack.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

class AppDatabase;
class DatabaseService;
class DatabaseSession;

// Status changes that could not be completed, kept in the local table
// "status_retry_queue" so that they survive restarts, and applied again when
// the queue is worked off: at start, after each new entry, on resume, on
// reconnection, and when the earliest entry's wait has run out. Times are
// epoch milliseconds on the application's clock.
//
// One entry per message and status: a higher status replaces a lower one of
// the same kind (a read acknowledgement covers the delivery), and a change
// queued again for a message that already waits counts as one more failed
// try, so that each entry's wait grows from its own count. The queue is
// worked off one pass at a time per store, whichever service asks.
//
// A delivery or read acknowledgement is never dropped after a number of
// tries: it is retried with growing waits, across restarts, until the
// backend takes it, answers that it can never take it (the entry ends with
// a log line), or its message is gone. An acknowledgement about to be sent
// is kept here before it leaves ("owed"), so that a quit or a sign-out
// before the backend took it loses nothing. Only a status report that
// arrived before its message (source "real_time_queue") gives up after
// kMaxRetries tries or a day.
class StatusRetryQueueService {
public:
    static constexpr int kMaxRetries = 5;
    static constexpr qint64 kFirstDelayMs = 5000;
    static constexpr qint64 kMaxDelaySeconds = 600;
    static constexpr qint64 kPurgeAgeMs = 86400LL * 1000;
    // How long an owed acknowledgement leaves its first sending (the batch
    // that follows the change, a request time-out included) before the
    // queue tries it itself.
    static constexpr qint64 kOwedGraceMs = 60000;

    // One status change to keep.
    struct QueuedStatus {
        QString messageId;
        QString status;
        QDateTime timestamp;
        QString source;
        QVariantMap metadata;
    };

    StatusRetryQueueService(DatabaseService* databaseService, std::shared_ptr<MessagingContext> context);

    // A change that could not be completed: kept (see above), then a
    // work-off is asked for. Never fails: a failing write is logged.
    QCoro::Task<void> queueStatusUpdate(QString messageId, QVariantMap metadata, QString source,
                                        QString targetStatus, QDateTime timestamp);
    // Delivery or read acknowledgements about to be sent, kept until the
    // backend takes them. Throws when they could not be kept.
    QCoro::Task<void> oweAcknowledgements(QStringList messageIds, QString status, QDateTime timestamp);
    // The same inside a store transaction that moves their statuses (the
    // status manager's); `now` in epoch milliseconds. Call expectOwed()
    // once it committed.
    static void oweInTransaction(DatabaseSession& session, const QList<QueuedStatus>& owed, qint64 now);
    // The timer waits no longer than the grace of acknowledgements owed now.
    void expectOwed();
    // Acknowledgements of that status the backend took, or refused for
    // good: their entries (and those of lower statuses) end.
    QCoro::Task<void> settle(QList<PendingAck> taken, QList<PendingAck> refused, QString status);

    // Attempts every due entry once, then purges status reports older than
    // a day. Completes once a pass that started after the call has ended.
    QCoro::Task<void> processQueue();
    QCoro::Task<void> processQueueOnAppForeground();
    QCoro::Task<void> processQueueOnNetworkReconnect();

    // Wait before attempt n + 1 after n failed attempts (n from 1): 10, 20,
    // 40, 80 s, at most 600 s.
    static qint64 retryDelaySeconds(int failedAttempts);
    // Whether an entry of that source is an acknowledgement to the backend
    // (kept until it is taken) rather than a status report waiting for its
    // message.
    static bool isAcknowledgement(const QString& source);
    static const QString kStatusReportSource;
    // The source of an acknowledgement kept before it is sent.
    static QString owedSource(const QString& status);

    // The store and whether it is still open: work that outlives it (an
    // entry worked off while the backend answers, say) stops at its next
    // step instead of touching a closed store.
    struct Store {
        DatabaseService* service = nullptr;
        QPointer<AppDatabase> database;
        bool gone() const;
    };

private:
    QCoro::Task<void> requestPass();

    Store m_store;
    std::shared_ptr<MessagingContext> m_context;
};
