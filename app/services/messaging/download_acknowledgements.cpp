/*
 * Keeps "delivered" acknowledgements that the download manager could not send by placing them in
 * the status retry queue. The context passed to the manager carries a callback that looks the
 * message up in the local store and queues its status with the time of delivery.
 */
#include "services/messaging/download_acknowledgements.h"

#include "services/media/transfers/queued_download_manager.h"
#include "services/messaging/message_service_context.h"
#include "services/messaging/status_retry_queue_service.h"
#include "services/store/database_service.h"
#include "utils/failure_text.h"
#include "utils/logger.h"

#include <QVariantMap>

namespace {

// The parameters are taken by value because they must outlive the suspension at the store lookup.
QCoro::Task<void> keepUnsent(std::function<DatabaseService*()> database, QString messageId, QDateTime deliveredAt)
{
    DatabaseService* store = database ? database() : nullptr;
    if (!store)
        co_return;
    try {
        QVariantMap metadata{{QStringLiteral("failure_reason"), QStringLiteral("download_acknowledgment_failed")}};
        const std::optional<Message> row = co_await store->getMessageById(messageId);
        // A message without a stored row is still queued, just without sender and conversation.
        if (row) {
            metadata.insert(QStringLiteral("senderId"), row->senderId);
            metadata.insert(QStringLiteral("conversationId"), row->conversationId);
        }
        StatusRetryQueueService queue(store, MessagingContext::processDefault());
        co_await queue.queueStatusUpdate(messageId, metadata, QStringLiteral("delivered_acknowledgment_failed"),
                                         QStringLiteral("delivered"), deliveredAt);
    } catch (...) {
        Logger::error(QStringLiteral("❌ DELIVERY ACK: Could not keep failed acknowledgement of %1: %2")
                          .arg(messageId, failureText(std::current_exception())));
    }
}

} // namespace

MediaTransferContext withAcknowledgementsRetried(MediaTransferContext context)
{
    // Captures the lookup, not the store, so the store is fetched when an acknowledgement fails.
    context.keepUnsentAcknowledgement = [database = context.database](QString messageId, QDateTime deliveredAt) {
        return keepUnsent(database, messageId, deliveredAt);
    };
    return context;
}

std::shared_ptr<QueuedDownloadManager> makeProcessDownloadManager()
{
    return std::make_shared<QueuedDownloadManager>(withAcknowledgementsRetried(MediaTransferContext::processDefault()));
}
