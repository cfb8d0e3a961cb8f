#pragma once

#include "utils/service_slot.h"

#include <QCoroTask>
#include <QString>

#include <memory>

// The shell's notification service. The shell renews it after a sign-out, so
// callers take the instance at each use instead of keeping it.
class NotificationService {
public:
    virtual ~NotificationService() = default;

    // Never fails: a host without local notifications only logs
    // "❌ Failed to create local notification: " with the reason.
    virtual QCoro::Task<void> showGroupedNotification(QString conversationId, QString messageText,
                                                      QString senderId, QString senderName) = 0;

    // The current instance, made on first use. Without an installed one it is
    // a service that shows nothing and logs why.
    static std::shared_ptr<NotificationService> instance();
    static void setInstance(std::shared_ptr<NotificationService> service);
    static void setFactory(ServiceSlot<NotificationService>::Factory factory);
    static void renewInstance();
};
