/*
 * Moves the access and refresh tokens out of plain preferences into SecureTokenManager. A flag in
 * preferences ends the work early on later starts, and tokens already in secure storage set that
 * flag without touching the old keys. Otherwise the order is write, then remove the old keys and
 * the backup file, then set the flag, so a failed write loses nothing. Standard exceptions are
 * logged and go no further.
 */
#include "services/identity/token_migration.h"

#include "platform/app_folders.h"
#include "services/identity/identity_platform.h"
#include "services/identity/secure_token_manager.h"
#include "utils/logger.h"

#include <QDir>
#include <QFile>

namespace {

const QString kOldAccess = QStringLiteral("user_jwt_token");
const QString kOldRefresh = QStringLiteral("user_refresh_token");
const QString kOldVersion = QStringLiteral("yorv_token_version");
const QString kOldLastRefresh = QStringLiteral("yorv_last_refresh");
const QString kCurrentUser = QStringLiteral("current_user_id");
const QString kBackupFile = QStringLiteral("token_backup.json");

void removeBackupFile()
{
    const QString path = QDir(yorv::platform::AppFolders::documentsDir()).filePath(kBackupFile);
    QFile file(path);
    // A missing file is the normal case and stays silent. A failed delete is only logged, so it
    // does not stop the migration from being marked complete.
    if (file.exists() && !file.remove())
        Logger::warning(QStringLiteral("⚠️ MIGRATION: Could not delete backup file: ") + file.errorString());
}

} // namespace

QCoro::Task<void> TokenMigration::migrateIfNeeded()
{
    try {
        auto preferences = IdentityPlatform::preferences();
        if (preferences->getBool(kCompleteFlag).value_or(false)) {
            Logger::info(QStringLiteral("✅ MIGRATION: Already migrated to secure storage"));
            co_return;
        }
        if (co_await SecureTokenManager::hasTokens()) {
            Logger::info(QStringLiteral("✅ MIGRATION: Tokens already in secure storage"));
            preferences->setBool(kCompleteFlag, true);
            co_return;
        }
        const auto access = preferences->getString(kOldAccess);
        const auto refresh = preferences->getString(kOldRefresh);
        const auto userId = preferences->getString(kCurrentUser);
        // Both tokens are needed for a pair. With either one absent there is nothing to move, and
        // the flag is set so that later starts skip this check.
        if (!access || !refresh) {
            Logger::info(QStringLiteral("ℹ️ MIGRATION: No old tokens to migrate"));
            preferences->setBool(kCompleteFlag, true);
            co_return;
        }
        Logger::info(QStringLiteral("🔄 MIGRATION: Migrating old tokens (access %1 chars, refresh %2 chars)")
                         .arg(access->size())
                         .arg(refresh->size()));
        const bool written = co_await SecureTokenManager::writeTokens(*access, *refresh, userId.value_or(QString()));
        // The flag stays unset and the old keys stay in place here, so the next start makes the
        // same attempt again.
        if (!written) {
            Logger::error(QStringLiteral("❌ MIGRATION: Failed to migrate tokens"));
            co_return;
        }
        Logger::info(QStringLiteral("✅ MIGRATION: Tokens migrated successfully"));
        for (const QString& key : {kOldAccess, kOldRefresh, kOldVersion, kOldLastRefresh})
            preferences->remove(key);
        removeBackupFile();
        preferences->setBool(kCompleteFlag, true);
        Logger::info(QStringLiteral("🧹 MIGRATION: Old tokens removed from preferences"));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ MIGRATION: Error during migration: ") + QString::fromUtf8(error.what()));
    }
}
