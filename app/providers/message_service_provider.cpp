#include "providers/message_service_provider.h"

#include "providers/database_provider.h"

MessageServiceHolder::MessageServiceHolder(std::shared_ptr<MessageService> service, QObject* parent)
    : StateHolder(QStringLiteral("messageServiceProvider"), parent), m_service(std::move(service))
{
}

const Provider<MessageServiceHolder> messageServiceProvider("messageServiceProvider", [](ProviderScope& scope) {
    DatabaseService& database = scope.read(databaseProvider).service();
    return std::make_unique<MessageServiceHolder>(
        std::make_shared<MessageService>(database, MessagingContext::processDefault(), scope));
});
