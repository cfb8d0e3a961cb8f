/*
 * Builds a scope's message service from its database service, the default messaging context and
 * the status retry queue, then keeps it in a holder. Ownership is shared, so a handle taken from
 * the holder can outlive it.
 */
#include "providers/message_service_provider.h"

#include "providers/database_provider.h"
#include "providers/status_retry_queue_service_provider.h"
#include "utils/logger.h"

#include <exception>

namespace {

// The queue is optional: a standard exception while it is made becomes null, and the message
// service is still built, just without a queue.
std::shared_ptr<StatusRetryQueueService> readRetryQueue(ProviderScope& scope)
{
    try {
        return scope.read(statusRetryQueueServiceProvider).service();
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("⚠️ Status retry queue service not available: %1").arg(QString::fromUtf8(e.what())));
        return nullptr;
    }
}

} // namespace

MessageServiceHolder::MessageServiceHolder(std::shared_ptr<MessageService> service, QObject* parent)
    : StateHolder(QStringLiteral("messageServiceProvider"), parent), m_service(std::move(service))
{
}

const Provider<MessageServiceHolder> messageServiceProvider("messageServiceProvider", [](ProviderScope& scope) {
    DatabaseService& database = scope.read(databaseProvider).service();
    return std::make_unique<MessageServiceHolder>(
        std::make_shared<MessageService>(database, MessagingContext::processDefault(), readRetryQueue(scope)));
});
