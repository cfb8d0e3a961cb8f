/*
 * Keeps the process's avatar sync in one slot, which starts with a service whose sync completes at
 * once without doing anything.
 */
#include "services/avatars/avatar_sync_service.h"

namespace {

// Until the media pipeline installs one: senders keep their letter avatars.
class AbsentAvatarSync final : public AvatarSyncService {
public:
    QCoro::Task<void> syncAvatarsForUsers(QStringList) override { co_return; }
};

ServiceSlot<AvatarSyncService>& slot()
{
    // Built on the first call, so it is ready even for code that runs while other globals are
    // being initialised.
    static ServiceSlot<AvatarSyncService> instance(
        "avatar sync service", [] { return std::make_shared<AbsentAvatarSync>(); });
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
