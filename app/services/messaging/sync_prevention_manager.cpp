/*
 * Keeps a process-wide set of user ids whose synchronisation is held back, and tells listeners on
 * the shared releases() object when one of them may go on.
 */
#include "services/messaging/sync_prevention_manager.h"

#include "utils/logger.h"

QSet<QString>& SyncPreventionManager::usersBlockedFromSync()
{
    static QSet<QString> users;
    return users;
}

void SyncPreventionManager::blockSyncForUser(const QString& userId)
{
    // A set, so blocking a user twice needs only one unblock.
    usersBlockedFromSync().insert(userId);
    Logger::info(QStringLiteral("🚫 SYNC BLOCK: Blocked sync for user %1 (needs new encryption keys)").arg(userId));
}

SyncReleases& SyncPreventionManager::releases()
{
    static SyncReleases instance;
    return instance;
}

void SyncPreventionManager::unblockSyncForUser(const QString& userId)
{
    const bool wasBlocked = usersBlockedFromSync().remove(userId);
    Logger::info(QStringLiteral("✅ SYNC UNBLOCK: Unblocked sync for user %1 (encryption keys ready)").arg(userId));
    // An unblock without a block before it stays silent, so listeners hear one release for each
    // block that ended.
    if (wasBlocked)
        emit releases().released(userId);
}

bool SyncPreventionManager::isSyncBlockedForUser(const QString& userId)
{
    const bool blocked = usersBlockedFromSync().contains(userId);
    if (blocked)
        Logger::info(QStringLiteral("🚫 SYNC CHECK: Sync blocked for user %1").arg(userId));
    return blocked;
}
