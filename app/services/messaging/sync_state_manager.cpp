/*
 * Brackets a synchronisation with a flag in the preferences: startSync raises it, endSync lowers
 * it and drops the push messages and the notification trigger left waiting.
 */
#include "services/messaging/sync_state_manager.h"

#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "utils/logger.h"

namespace {

yorv::platform::Preferences* resolve(yorv::platform::Preferences* preferences)
{
    if (preferences)
        return preferences;
    // Gives a bare pointer without ownership, so the registry has to go on holding the store while
    // it is used.
    return yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>().get();
}

} // namespace

QSet<QString>& SyncStateManager::pendingPushMessages()
{
    static QSet<QString> pending;
    return pending;
}

QCoro::Task<void> SyncStateManager::startSync(yorv::platform::Preferences* preferences)
{
    Logger::info(QStringLiteral("🔄 SYNC STATE: Sync started"));
    if (auto* store = resolve(preferences))
        store->setBool(QStringLiteral("sync_in_progress"), true);
    co_return;
}

QCoro::Task<void> SyncStateManager::endSync(yorv::platform::Preferences* preferences)
{
    Logger::info(QStringLiteral("✅ SYNC STATE: Sync ended"));
    // May be null when no store is registered; the pending push messages are cleared all the same.
    auto* store = resolve(preferences);
    if (store)
        store->setBool(QStringLiteral("sync_in_progress"), false);
    if (!pendingPushMessages().isEmpty()) {
        Logger::info(QStringLiteral("🧹 SYNC STATE: Clearing %1 pending push messages").arg(pendingPushMessages().size()));
        pendingPushMessages().clear();
    }
    // Checked first so that the removal is logged only when a trigger was there.
    if (store && store->containsKey(QStringLiteral("pending_notification_trigger"))) {
        store->remove(QStringLiteral("pending_notification_trigger"));
        Logger::info(QStringLiteral("🧹 SYNC STATE: Removed pending notification trigger - messages already synced"));
    }
    co_return;
}
