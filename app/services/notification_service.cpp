/*
 * Hands out the notification service kept in one process-wide slot and fills an empty slot on
 * first use with a fallback that only logs.
 */
#include "services/notification_service.h"

#include "utils/logger.h"

namespace {

class UnavailableNotificationService : public NotificationService {
public:
    QCoro::Task<void> showGroupedNotification(QString, QString, QString, QString) override
    {
        // Nothing is thrown, so a caller awaiting this goes on as after a shown notification; the
        // log line is the only trace.
        Logger::error(QStringLiteral("❌ Failed to create local notification: ")
                      + QStringLiteral("no local-notification service on this host"));
        co_return;
    }
};

ServiceSlot<NotificationService>& slot()
{
    static ServiceSlot<NotificationService> instance("notification service");
    return instance;
}

} // namespace

std::shared_ptr<NotificationService> NotificationService::instance()
{
    // Installs the fallback in the slot itself, so later calls get that same object.
    if (!slot().hasInstance())
        slot().set(std::make_shared<UnavailableNotificationService>());
    return slot().get();
}

void NotificationService::setInstance(std::shared_ptr<NotificationService> service)
{
    slot().set(std::move(service));
}

void NotificationService::setFactory(ServiceSlot<NotificationService>::Factory factory)
{
    slot().setFactory(std::move(factory));
}

void NotificationService::renewInstance()
{
    slot().renew();
}
