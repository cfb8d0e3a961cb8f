/*
 * Forwards the static calls to one process-wide slot, built on first use, so that a service set
 * directly and a factory both land in the same place.
 */
#include "services/avatar_sync_service.h"

namespace {

ServiceSlot<AvatarSyncService>& slot()
{
    static ServiceSlot<AvatarSyncService> instance("avatar sync service");
    return instance;
}

} // namespace

std::shared_ptr<AvatarSyncService> AvatarSyncService::instance()
{
    return slot().get();
}

void AvatarSyncService::setInstance(std::shared_ptr<AvatarSyncService> service)
{
    slot().set(std::move(service));
}

void AvatarSyncService::setFactory(ServiceSlot<AvatarSyncService>::Factory factory)
{
    slot().setFactory(std::move(factory));
}
