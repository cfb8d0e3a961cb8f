/*
 * Brings the locally stored pictures into line with the profiles, then has the changed ones drawn
 * again. The timer and list syncs leave the comparing to AvatarService; the start-up sync reads
 * profile rows in batches and judges each itself; single-user refreshes drop the old copy and
 * fetch anew. These routes end alike: the stored file changes first, then the decoded picture is
 * dropped, then the user gets a new refresh mark. Work after a suspension relies on local shared
 * pointers and, in several methods, on a QPointer to this object.
 */
#include "services/avatars/avatar_sync.h"

#include "services/avatars/avatar_cache_service.h"
#include "services/avatars/avatar_change_service.h"
#include "services/avatars/avatar_contacts.h"
#include "services/avatars/avatar_refresh_notifier.h"
#include "services/avatars/avatar_service.h"
#include "utils/failure_text.h"
#include "utils/iso_time.h"
#include "utils/logger.h"

#include "backend/supabase_client.h"

#include <QJsonObject>

#include <stdexcept>

using yorv::backend::SupabaseClient;

std::shared_ptr<AvatarSync> AvatarSync::instance()
{
    // Initialised once, even with several threads calling. The private constructor rules out
    // make_shared, hence the plain new. Installing the object here means callers of
    // AvatarSyncService::instance() reach the same sync as callers of this method.
    static const std::shared_ptr<AvatarSync> sync = [] {
        std::shared_ptr<AvatarSync> made(new AvatarSync);
        AvatarSyncService::setInstance(made);
        return made;
    }();
    return sync;
}

AvatarSync::AvatarSync() : m_avatarService(std::make_shared<AvatarService>())
{
    // 86400 seconds become 86,400,000 milliseconds, well inside the int range of a timer. The
    // timer stays idle until startPeriodicSync().
    m_periodicTimer.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kPeriod));
    // A QCoro task starts running without being awaited, so dropping it here is fine;
    // performAvatarSync() logs its own exceptions.
    connect(&m_periodicTimer, &QTimer::timeout, this, [this] { performAvatarSync(); });
}

void AvatarSync::startUserServices()
{
    Logger::info(QStringLiteral("👤 Initializing avatar sync service..."));
    auto sync = instance();
    // The notifier goes in before the sync starts, because a refresh without one returns silently
    // and its mark would be lost.
    sync->setRefreshNotifier(&avatarRefreshProvider());
    Logger::info(QStringLiteral("✅ Avatar sync service initialized"));
    Logger::info(QStringLiteral("🚀 Starting smart avatar startup sync..."));
    // Runs up to its first suspension and then returns here, so the change service below starts
    // without waiting for the network.
    sync->performSmartStartupSync();
    Logger::info(QStringLiteral("👤 Initializing avatar change service..."));
    AvatarChangeService::instance()->initialize(&avatarRefreshProvider());
    Logger::info(QStringLiteral("✅ Avatar change service initialized"));
}

void AvatarSync::startPeriodicSync()
{
    // Starting a running timer restarts it, so the next sync is a full period after the latest
    // call.
    m_periodicTimer.start();
}

QCoro::Task<void> AvatarSync::syncAvatarsNow()
{
    co_await performAvatarSync();
}

QCoro::Task<void> AvatarSync::performAvatarSync()
{
    // The local copy keeps the service alive across the suspensions, which AvatarService asks of
    // its users.
    auto service = m_avatarService;
    try {
        const QStringList contacts = co_await AvatarContacts::recentSenders(nullptr);
        if (contacts.isEmpty()) {
            Logger::info(QStringLiteral("👥 No recent contacts to sync avatars for"));
            co_return;
        }
        const QStringList replaced = co_await service->syncAvatarsForUsers(contacts);
        showReplaced(replaced);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Avatar sync failed: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<void> AvatarSync::syncAvatarsForUsers(QStringList userIds)
{
    if (userIds.isEmpty()) {
        Logger::info(QStringLiteral("👥 No users to sync avatars for"));
        co_return;
    }
    // The object may be destroyed while the download is suspended. The pointer is then null and
    // the redraw, which reads a member, is skipped.
    QPointer<AvatarSync> self(this);
    auto service = m_avatarService;
    const QStringList replaced = co_await service->syncAvatarsForUsers(userIds);
    if (self)
        showReplaced(replaced);
}

void AvatarSync::showReplaced(const QStringList& userIds)
{
    // A copy replaced behind a picture on screen is drawn again.
    for (const QString& id : userIds) {
        // The decoded picture goes before the mark, so that a redraw caused by the mark does not
        // find the old one.
        clearImageCache(id);
        triggerProviderRefresh(id);
    }
}

QCoro::Task<void> AvatarSync::performSmartStartupSync()
{
    try {
        const QString me = AvatarContacts::signedInUserId(nullptr);
        if (me.isEmpty()) {
            Logger::info(QStringLiteral("👥 No authenticated user for startup sync"));
            co_return;
        }
        const QStringList contacts = co_await AvatarContacts::withRecentConversations(nullptr, me);
        if (contacts.isEmpty()) {
            Logger::info(QStringLiteral("👥 No conversation contacts for startup sync"));
            co_return;
        }
        int updated = 0;
        int upToDate = 0;
        // Keeps each query to 100 ids: 250 contacts give starts 0, 100 and 200, and mid() cuts the
        // last batch to 50. A failed batch ends the whole sync through the throw, while copies
        // already refreshed stay.
        for (qsizetype start = 0; start < contacts.size(); start += 100) {
            const auto result = co_await SupabaseClient::instance()
                                    .from(QStringLiteral("profiles"))
                                    .select(QStringLiteral("id,avatar_url,updated_at"))
                                    .in(QStringLiteral("id"), contacts.mid(start, 100))
                                    .execute();
            if (!result.ok())
                throw std::runtime_error(result.error().toString().toStdString());
            for (const auto& row : result->rows()) {
                const QJsonObject profile = row.toObject();
                // startupSyncOne() dereferences this time unchecked, so a row without a readable
                // one must stop here. It enters neither count.
                if (!IsoTime::parse(profile.value(QStringLiteral("updated_at")).toString()))
                    continue;
                const bool refreshed = co_await startupSyncOne(profile);
                // The conditional yields the counter itself, not a copy, so the increment reaches
                // the chosen one.
                ++(refreshed ? updated : upToDate);
            }
        }
        Logger::info(QStringLiteral("✅ Smart startup sync complete: %1 updated, %2 up-to-date").arg(updated).arg(upToDate));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Smart startup sync failed: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<bool> AvatarSync::startupSyncOne(QJsonObject profile)
{
    const QString id = profile.value(QStringLiteral("id")).toString();
    const QString address = profile.value(QStringLiteral("avatar_url")).toString();
    // Relies on the caller having parsed the same text successfully.
    const QDateTime updatedAt = *IsoTime::parse(profile.value(QStringLiteral("updated_at")).toString());
    auto cache = AvatarCacheService::instance();
    if (!address.isEmpty()) {
        const bool stale = co_await cache->needsAvatarUpdate(id, address, updatedAt);
        if (!stale)
            co_return false;
        // Reads the address again from the profile instead of using the row's. Its failures are
        // logged inside, so true means that a refresh was carried out, not that a new file
        // arrived.
        co_await refreshUserAvatar(id);
        co_return true;
    }
    // The contact removed the picture while we were away.
    if (!cache->cachedPathNow(id))
        co_return false;
    co_await cache->removeCachedAvatar(id);
    clearImageCache(id);
    triggerProviderRefresh(id);
    co_return true;
}

QCoro::Task<void> AvatarSync::refreshUserAvatar(QString userId)
{
    QPointer<AvatarSync> self(this);
    auto service = m_avatarService;
    auto cache = AvatarCacheService::instance();
    try {
        // The copy goes before the read, so after a failed read no copy is left. That is the
        // difference from refreshChangedAvatar(), which reads first.
        co_await cache->removeCachedAvatar(userId);
        clearImageCache(userId);
        // No address stands for both "no picture" and a failed read; either way nothing is cached,
        // and the mark below still has the view redrawn.
        const std::optional<QString> address = co_await service->getUserAvatarUrl(userId);
        if (address && !address->isEmpty())
            co_await cache->cacheAvatar(*address, userId);
        if (self)
            triggerProviderRefresh(userId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to refresh avatar for ") + userId + QStringLiteral(": ")
                      + failureText(std::current_exception()));
    }
}

QCoro::Task<bool> AvatarSync::refreshChangedAvatar(QString userId)
{
    QPointer<AvatarSync> self(this);
    auto service = m_avatarService;
    auto cache = AvatarCacheService::instance();
    // This read tells a failure from a missing picture. Without that, a network error would look
    // like a removal and delete a good copy.
    const auto read = co_await service->readUserAvatarUrl(userId);
    if (!read.ok()) {
        Logger::error(QStringLiteral("❌ Failed to refresh avatar for ") + userId + QStringLiteral(": ")
                      + read.error().toString());
        co_return false;
    }
    const std::optional<QString> address = *read;
    if (address) {
        const bool stale = co_await cache->needsUpdate(userId, *address);
        if (!stale)
            co_return false;
        // Reached only when the address is known to differ. The immediate removal leaves no
        // suspension between the check and the deletion.
        cache->removeCachedAvatarNow(userId);
        co_await cache->cacheAvatar(*address, userId);
    } else {
        // The picture went: only a copy we still hold is news.
        if (!cache->cachedPathNow(userId))
            co_return false;
        cache->removeCachedAvatarNow(userId);
    }
    // Runs only after the file was replaced or removed; the unchanged cases returned false above,
    // so nothing flickers for them.
    clearImageCache(userId);
    if (self)
        triggerProviderRefresh(userId);
    co_return true;
}

QCoro::Task<void> AvatarSync::refreshUserAvatarUI(QString userId)
{
    clearImageCache(userId);
    triggerProviderRefresh(userId);
    co_return;
}

void AvatarSync::triggerProviderRefresh(const QString& userId)
{
    // Null before setRefreshNotifier() and again once the notifier is destroyed.
    if (!m_notifier)
        return;
    // An exception is logged here so that one user's failure does not stop the loop in
    // showReplaced().
    try {
        m_notifier->refreshAvatar(userId);
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ Could not trigger provider refresh: ") + QString::fromUtf8(error.what()));
    }
}

void AvatarSync::clearImageCache(const QString& userId)
{
    // Always the process-wide notifier: the picture cache is process-wide too.
    avatarRefreshProvider().replacePicture(userId);
}
