/*
 * Checks how stored tokens are written, read, migrated from preferences and refreshed, with secure
 * storage held in memory. The tests plant raw values under single keys to reach states that a
 * normal write would not leave, then look at the result through the token manager or directly in
 * storage. The lock and refresh cases set up no backend, so they cover the outcomes decided before
 * a renewal is requested. Timeout and lock belong to the process, not to a test, and are put back
 * at the end of the test that changes them.
 */
#include "services/identity/file_lock_manager.h"
#include "services/identity/secure_token_manager.h"
#include "services/identity/token_migration.h"
#include "services/identity/token_refresh_service.h"

#include "tests/app/services/identity/identity_fixture.h"
#include "tests/plugins/run_task.h"

#include <QDir>
#include <QFile>

using yorv::test::runThrowing;

namespace {

class TokenStoreTest : public yorv::test::IdentityFixture {};

TEST_F(TokenStoreTest, VersionCountsUpFromUnreadableValue)
{
    // A stored version that is not a number counts as 0. The next write therefore stores 1 and the
    // one after it 2: a damaged counter starts over instead of blocking writes.
    runThrowing(storage->write(SecureTokenManager::kVersionKey, QStringLiteral("abc")));
    EXPECT_EQ(runThrowing(SecureTokenManager::getCurrentVersion()), 0);
    EXPECT_TRUE(runThrowing(SecureTokenManager::writeTokens(QStringLiteral("a1"), QStringLiteral("r1"), QStringLiteral("u1"))));
    EXPECT_EQ(runThrowing(storage->read(SecureTokenManager::kVersionKey)), QStringLiteral("1"));
    EXPECT_TRUE(runThrowing(SecureTokenManager::writeTokens(QStringLiteral("a2"), QStringLiteral("r2"), QStringLiteral("u1"))));
    const auto tokens = runThrowing(SecureTokenManager::readTokens());
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(tokens->version, 2);
    EXPECT_EQ(tokens->accessToken, QStringLiteral("a2"));
    ASSERT_TRUE(tokens->lastRefresh.has_value());
    // The stamp comes from the clock during the write, so up to five seconds of difference are
    // allowed in either direction.
    EXPECT_LE(std::abs(tokens->lastRefresh->secsTo(QDateTime::currentDateTimeUtc())), 5);

    runThrowing(SecureTokenManager::clearTokens());
    EXPECT_FALSE(runThrowing(SecureTokenManager::hasTokens()));
    // Clearing has to take the version and the refresh time along with the tokens, hence the look
    // at the whole storage.
    EXPECT_TRUE(runThrowing(storage->readAll()).isEmpty());
}

TEST_F(TokenStoreTest, ReadWithoutUserIdOrVersion)
{
    // A read needs both tokens: the access token alone gives no result. User id, version and
    // refresh time are optional, and a missing version reads as 0.
    runThrowing(storage->write(SecureTokenManager::kAccessTokenKey, QStringLiteral("a")));
    EXPECT_FALSE(runThrowing(SecureTokenManager::readTokens()).has_value());
    runThrowing(storage->write(SecureTokenManager::kRefreshTokenKey, QStringLiteral("r")));
    const auto tokens = runThrowing(SecureTokenManager::readTokens());
    ASSERT_TRUE(tokens.has_value());
    EXPECT_FALSE(tokens->userId.has_value());
    EXPECT_EQ(tokens->version, 0);
    EXPECT_FALSE(tokens->lastRefresh.has_value());
}

TEST_F(TokenStoreTest, NoStorageMeansNoTokensNotAFailure)
{
    // With no storage registered, a write reports false, a version reads as 0 and clearing returns
    // quietly, so callers need no check of their own beforehand.
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::SecureStorage>();
    EXPECT_FALSE(runThrowing(SecureTokenManager::readTokens()).has_value());
    EXPECT_FALSE(runThrowing(SecureTokenManager::writeTokens(QStringLiteral("a"), QStringLiteral("r"), QString())));
    EXPECT_EQ(runThrowing(SecureTokenManager::getCurrentVersion()), 0);
    runThrowing(SecureTokenManager::clearTokens());
}

TEST_F(TokenStoreTest, ExpiryRule)
{
    // The limit lies between the two values: 119 seconds left is too little, 150 is enough even if
    // a few seconds pass during the test. A token whose expiry cannot be read also counts as
    // expiring, so it leads to a renewal: here one with two parts, one with a payload that is not
    // Base64, and one whose JSON has no expiry.
    EXPECT_FALSE(SecureTokenManager::isTokenExpiringSoon(tokenExpiringIn(150)));
    EXPECT_TRUE(SecureTokenManager::isTokenExpiringSoon(tokenExpiringIn(119)));
    EXPECT_TRUE(SecureTokenManager::isTokenExpiringSoon(tokenExpiringIn(-600)));
    EXPECT_TRUE(SecureTokenManager::isTokenExpiringSoon(QStringLiteral("a.b")));
    EXPECT_TRUE(SecureTokenManager::isTokenExpiringSoon(QStringLiteral("a.!!!.c")));
    EXPECT_TRUE(SecureTokenManager::isTokenExpiringSoon(QStringLiteral("a.") + QString::fromLatin1(QByteArray("{\"sub\":1}").toBase64()) + QStringLiteral(".c")));
}

TEST_F(TokenStoreTest, MigrationMovesLegacyTokensOnce)
{
    preferences->setString(QStringLiteral("user_jwt_token"), QStringLiteral("old-access"));
    preferences->setString(QStringLiteral("user_refresh_token"), QStringLiteral("old-refresh"));
    preferences->setString(QStringLiteral("current_user_id"), QStringLiteral("u9"));
    preferences->setString(QStringLiteral("yorv_token_version"), QStringLiteral("4"));
    // The backup holds an empty object, so the tokens found later can only come from the
    // preferences; the file itself just has to disappear.
    QFile backup(QDir(dir.path()).filePath(QStringLiteral("token_backup.json")));
    ASSERT_TRUE(backup.open(QIODevice::WriteOnly));
    backup.write("{}");
    backup.close();

    runThrowing(TokenMigration::migrateIfNeeded());
    const auto tokens = runThrowing(SecureTokenManager::readTokens());
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(tokens->accessToken, QStringLiteral("old-access"));
    EXPECT_EQ(tokens->userId, QStringLiteral("u9"));
    EXPECT_FALSE(preferences->containsKey(QStringLiteral("user_jwt_token")));
    EXPECT_FALSE(preferences->containsKey(QStringLiteral("yorv_token_version")));
    // The user id is copied, not moved: its preferences key stays, while the old token and version
    // keys go.
    EXPECT_TRUE(preferences->containsKey(QStringLiteral("current_user_id")));
    EXPECT_FALSE(QFile::exists(backup.fileName()));
    EXPECT_EQ(preferences->getBool(TokenMigration::kCompleteFlag), true);

    // A second run changes nothing.
    preferences->setString(QStringLiteral("user_jwt_token"), QStringLiteral("again"));
    // Both legacy tokens are present again, so the second run has a complete pair it could copy;
    // the unchanged access token shows that it did not.
    preferences->setString(QStringLiteral("user_refresh_token"), QStringLiteral("again"));
    runThrowing(TokenMigration::migrateIfNeeded());
    EXPECT_EQ(runThrowing(SecureTokenManager::readTokens())->accessToken, QStringLiteral("old-access"));
}

TEST_F(TokenStoreTest, MigrationWithOnlyOneTokenJustSetsTheFlag)
{
    // Half a pair is not moved, because a read needs both tokens. The flag is set all the same,
    // which marks the migration as done.
    preferences->setString(QStringLiteral("user_jwt_token"), QStringLiteral("old-access"));
    runThrowing(TokenMigration::migrateIfNeeded());
    EXPECT_FALSE(runThrowing(SecureTokenManager::hasTokens()));
    EXPECT_EQ(preferences->getBool(TokenMigration::kCompleteFlag), true);
}

TEST_F(TokenStoreTest, SecondAcquisitionInProcessIsContention)
{
    // Contended acquisitions follow below, and a shorter limit keeps their waiting brief.
    FileLockManager::setAcquireTimeoutForTesting(400);
    ASSERT_TRUE(runThrowing(FileLockManager::acquireLock()));
    EXPECT_TRUE(QFile::exists(QDir(dir.path()).filePath(QStringLiteral("token_refresh.lock"))));
    // The lock is not re-entrant: a second request from the process that holds it fails like one
    // from elsewhere.
    EXPECT_FALSE(runThrowing(FileLockManager::acquireLock()));
    // The holder keeps the lock: a refresh meanwhile fails with the lock text.
    try {
        runThrowing(TokenRefreshService::refreshTokens(QStringLiteral("u1")));
        ADD_FAILURE() << "refresh ran without the lock";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to acquire lock for token refresh");
    }
    // With 30 seconds left this token is under the expiry limit and would need a renewal. While
    // the lock is held the recovery check answers false, where the refresh above throws.
    runThrowing(SecureTokenManager::writeTokens(tokenExpiringIn(30), QStringLiteral("r"), QStringLiteral("u1")));
    EXPECT_FALSE(runThrowing(TokenRefreshService::checkAndRecoverIfNeeded()));
    FileLockManager::releaseLock();
    EXPECT_TRUE(runThrowing(FileLockManager::acquireLock()));
    FileLockManager::releaseLock();
    // The limit is static and would otherwise carry over into later tests.
    FileLockManager::setAcquireTimeoutForTesting(10000);
}

TEST_F(TokenStoreTest, RefreshSkipsWhenRecentOrNotExpiring)
{
    // Missing tokens give an ordinary failed result with a text, not an exception as the lock
    // failure does.
    EXPECT_EQ(runThrowing(TokenRefreshService::refreshTokens(QStringLiteral("u1"))).error,
              QStringLiteral("No tokens found in secure storage"));
    const QString expiring = tokenExpiringIn(30);
    runThrowing(SecureTokenManager::writeTokens(expiring, QStringLiteral("r"), QStringLiteral("u1")));
    // Written just now: somebody else refreshed within 30 s.
    const auto recent = runThrowing(TokenRefreshService::refreshTokens(QStringLiteral("u1")));
    // The write stamped the refresh time, so the stored token comes back unchanged although it has
    // only 30 seconds left.
    EXPECT_TRUE(recent.success);
    EXPECT_EQ(recent.accessToken, expiring);

    const QString valid = tokenExpiringIn(3600);
    runThrowing(SecureTokenManager::writeTokens(valid, QStringLiteral("r"), QStringLiteral("u1")));
    // Moves the stamp 120 seconds back, outside the 30-second window. Now the hour left on the
    // token decides, not the recent write.
    runThrowing(storage->write(SecureTokenManager::kLastRefreshKey,
                               QDateTime::currentDateTimeUtc().addSecs(-120).toString(Qt::ISODateWithMs)));
    const auto notNeeded = runThrowing(TokenRefreshService::refreshTokens(QStringLiteral("u1")));
    EXPECT_TRUE(notNeeded.success);
    EXPECT_EQ(notNeeded.accessToken, valid);
    EXPECT_TRUE(runThrowing(TokenRefreshService::checkAndRecoverIfNeeded()));
}

} // namespace
