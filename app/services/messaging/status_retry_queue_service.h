#pragma once

#include "database/query_row.h"
#include "services/messaging/message_service_context.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <memory>

class AppDatabase;
class DatabaseService;

// Status changes that could not be completed, kept in the local table
// "status_retry_queue" so that they survive restarts, and applied again when
// the queue is worked off: after each new entry, on resume and on
// reconnection. Times are epoch milliseconds on the application's clock.
//
// A delivery or read acknowledgement is never dropped after a number of
// tries: it is retried with growing waits, across restarts, until the
// backend takes it or its message is gone. Only a status report that
// arrived before its message (source "real_time_queue") gives up after
// kMaxRetries tries or a day.
class StatusRetryQueueService {
public:
    static constexpr int kMaxRetries = 5;
    static constexpr qint64 kFirstDelayMs = 5000;
    static constexpr qint64 kMaxDelaySeconds = 600;
    static constexpr qint64 kPurgeAgeMs = 86400LL * 1000;

    StatusRetryQueueService(DatabaseService* databaseService, std::shared_ptr<MessagingContext> context);

    // Never fails: a failing insert is logged.
    QCoro::Task<void> queueStatusUpdate(QString messageId, QVariantMap metadata, QString source,
                                        QString targetStatus, QDateTime timestamp);
    // Attempts every due entry once, then purges entries older than a day.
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

private:
    // The store and whether it is still open: work that outlives it (an
    // entry worked off while the backend answers, say) stops at its next
    // step instead of touching a closed store.
    struct Store {
        DatabaseService* service = nullptr;
        QPointer<AppDatabase> database;
        bool gone() const;
    };
    static QCoro::Task<void> workOff(Store store, std::shared_ptr<MessagingContext> context);
    static QCoro::Task<void> processEntryRow(Store store, std::shared_ptr<MessagingContext> context, QueryRow row);
    static QCoro::Task<void> incrementRetryCountRow(Store store, QueryRow row);
    static QCoro::Task<void> cleanupOldEntries(Store store);
    static QCoro::Task<void> removeFromQueue(Store store, QString entryId);

    Store m_store;
    std::shared_ptr<MessagingContext> m_context;
};
