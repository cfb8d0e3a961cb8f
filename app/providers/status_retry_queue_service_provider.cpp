/*
 * Defines the provider whose factory reads the database holder through the scope and builds the
 * status retry queue service over its database and the default messaging context.
 */
#include "providers/status_retry_queue_service_provider.h"

#include "providers/database_provider.h"
#include "utils/logger.h"

// The shared pointer lets a caller that copies service() keep the service alive after this holder
// is gone.
StatusRetryQueueServiceHolder::StatusRetryQueueServiceHolder(std::shared_ptr<StatusRetryQueueService> service,
                                                             QObject* parent)
    : StateHolder(QStringLiteral("statusRetryQueueServiceProvider"), parent), m_service(std::move(service))
{
}

const Provider<StatusRetryQueueServiceHolder> statusRetryQueueServiceProvider(
    "statusRetryQueueServiceProvider", [](ProviderScope& scope) {
        DatabaseService& database = scope.read(databaseProvider).service();
        Logger::info(QStringLiteral("🔧 StatusRetryQueueService initialized (event-based, no polling)"));
        return std::make_unique<StatusRetryQueueServiceHolder>(
            std::make_shared<StatusRetryQueueService>(&database, MessagingContext::processDefault()));
    });
