#pragma once

#include "utils/service_slot.h"

#include <QCoroTask>
#include <QStringList>

#include <memory>

// The process-wide avatar sync: caches the avatar addresses of users.
class AvatarSyncService {
public:
    virtual ~AvatarSyncService() = default;

    // Nothing for an empty list; never fails (failures are logged).
    virtual QCoro::Task<void> syncAvatarsForUsers(QStringList userIds) = 0;

    // Made on first use by the installed factory; a do-nothing service
    // while none is installed.
    static std::shared_ptr<AvatarSyncService> instance();
    static void setInstance(std::shared_ptr<AvatarSyncService> service);
    static void setFactory(ServiceSlot<AvatarSyncService>::Factory factory);
};
