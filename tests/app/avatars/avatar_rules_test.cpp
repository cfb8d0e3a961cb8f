/*
 * Checks the avatar services' rules without a backend. The first tests call the functions that
 * name cache files, cut object paths out of addresses, judge addresses and hand out refresh marks.
 * The staleness tests go through the cache service, with real files and preferences in a temporary
 * folder. That service is a shared instance, so the fixture resets it before and after each test.
 */
#include "services/avatars/avatar_cache_service.h"
#include "services/avatars/avatar_download.h"
#include "services/avatars/avatar_refresh_notifier.h"
#include "services/avatars/avatar_service.h"

#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/preferences/json_preferences.h"
#include "tests/support/wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

using yorv::test::runTask;

// Each character outside the kept set becomes one underscore. In "../../etc" the six dots and
// slashes give six, which with the one in "avatar_" makes seven before "etc". The "ü" gives a
// single underscore although it is two bytes in UTF-8, so characters are counted and not bytes.
TEST(AvatarRulesTest, CacheFileNamesKeepOnlySafeCharacters)
{
    const struct {
        const char* userId;
        const char* file;
    } cases[] = {
        {"3f1c2a9e-7b44-4d0a-9c1e-2b5f6a7d8e90", "avatar_3f1c2a9e-7b44-4d0a-9c1e-2b5f6a7d8e90.jpg"},
        {"a/b c", "avatar_a_b_c.jpg"},
        {"../../etc", "avatar_______etc.jpg"},
        {"ü", "avatar__.jpg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AvatarCacheService::cacheFileName(QString::fromUtf8(c.userId)), QString::fromUtf8(c.file)) << c.userId;
}

// An empty result stands for "no object": nothing after the avatars segment, another bucket, or
// text that is no address at all.
TEST(AvatarRulesTest, ObjectPathIsWhatFollowsTheAvatarsSegment)
{
    const struct {
        const char* address;
        const char* path;
    } cases[] = {
        {"http://127.0.0.1:5/storage/v1/object/public/avatars/u1/avatar_1.jpg", "u1/avatar_1.jpg"},
        {"https://x.supabase.co/storage/v1/object/public/avatars/", ""},
        {"https://x.supabase.co/storage/v1/object/public/media_files/u1/a.enc", ""},
        {"not an address", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AvatarService::objectPathOf(QString::fromUtf8(c.address)), QString::fromUtf8(c.path)) << c.address;
}

// An address has to match the backend in scheme, host and port and lie below the public avatars
// path. The other rows vary one of these, climb out of the folder with "..", carry a user name and
// password, or name a local file.
TEST(AvatarRulesTest, OnlyTheBackendsPublicAvatarsMayBeFetched)
{
    const QUrl backend(QStringLiteral("http://127.0.0.1:54321"));
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:54321/storage/v1/object/public/avatars/u1/avatar_1.jpg", true},
        {"http://127.0.0.1:54322/storage/v1/object/public/avatars/u1/avatar_1.jpg", false},
        {"http://evil.example/storage/v1/object/public/avatars/u1/avatar_1.jpg", false},
        {"https://127.0.0.1:54321/storage/v1/object/public/avatars/u1/avatar_1.jpg", false},
        {"file:///etc/passwd", false},
        {"/home/user/.ssh/id_rsa", false},
        {"http://127.0.0.1:54321/storage/v1/object/public/media_files/u1/a.enc", false},
        {"http://127.0.0.1:54321/storage/v1/object/public/avatars/../media_files/a.enc", false},
        {"http://user:pw@127.0.0.1:54321/storage/v1/object/public/avatars/u1/a.jpg", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The function returns a reason, and an empty one means the address may be fetched.
        const QString problem = AvatarDownloader::addressProblem(QUrl(QString::fromUtf8(c.address)), backend);
        EXPECT_EQ(problem.isEmpty(), c.allowed) << c.address << ": " << problem.toStdString();
    }
}

// The second mark must be strictly larger although nothing waits between the two refreshes, so it
// has to grow even when both fall within the same millisecond.
TEST(AvatarRulesTest, EveryRefreshGivesANewLargerMark)
{
    AvatarRefreshNotifier notifier;
    QStringList seen;
    QObject::connect(&notifier, &AvatarRefreshNotifier::changed, &notifier, [&](const QString& id) { seen << id; });
    // A user who was not refreshed has no mark, and refreshing u1 leaves u2 without one.
    EXPECT_FALSE(notifier.mark(QStringLiteral("u1")));
    notifier.refreshAvatar(QStringLiteral("u1"));
    const QString first = *notifier.mark(QStringLiteral("u1"));
    notifier.refreshAvatar(QStringLiteral("u1"));
    EXPECT_GT(notifier.mark(QStringLiteral("u1"))->toLongLong(), first.toLongLong());
    EXPECT_FALSE(notifier.mark(QStringLiteral("u2")));
    // The signal comes once for each refresh, also when the same user is refreshed again.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("u1"), QStringLiteral("u1")}));
}

// The two staleness tests over real preference entries and cache files.
class AvatarStalenessTest : public ::testing::Test {
protected:
    // The folder override and the preferences are put in place before initialize(), so that the
    // cache starts on the test's own folder and store.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        yorv::platform::AppFolders::setOverride(m_dir.path());
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath(QStringLiteral("prefs.json")));
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::Preferences>(m_preferences);
        m_cache = AvatarCacheService::instance();
        m_cache->resetForTesting();
        runTask(m_cache->initialize());
    }

    void TearDown() override
    {
        // The shared cache outlives the fixture, so it is reset before its preferences and folder
        // are taken away.
        m_cache->resetForTesting();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::Preferences>();
        yorv::platform::AppFolders::setOverride(QString());
    }

    // A cached copy of the user's picture from the address, as the cache
    // itself stores it (the local file's bytes).
    void cacheFrom(const QString& userId, const QString& address)
    {
        const QString picked = m_dir.filePath(QStringLiteral("picked.jpg"));
        QFile file(picked);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The content need not be a picture, as the cache takes the file's bytes without decoding
        // them. With a local file given, the made-up host in the address is not contacted.
        file.write("jpeg bytes");
        file.close();
        ASSERT_TRUE(runTask(m_cache->cacheAvatar(address, userId, picked)));
    }

    QTemporaryDir m_dir;
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
    std::shared_ptr<AvatarCacheService> m_cache;
};

// A copy is current only if the user has a stored address, it equals the one asked about, and the
// file is still on disk.
TEST_F(AvatarStalenessTest, ByAddress)
{
    const QString a = QStringLiteral("http://h/storage/v1/object/public/avatars/u1/avatar_1.jpg");
    const QString b = QStringLiteral("http://h/storage/v1/object/public/avatars/u1/avatar_2.jpg");
    EXPECT_TRUE(runTask(m_cache->needsUpdate(QStringLiteral("u1"), a))) << "nothing stored yet";
    cacheFrom(QStringLiteral("u1"), a);
    EXPECT_FALSE(runTask(m_cache->needsUpdate(QStringLiteral("u1"), a))) << "same address, file present";
    EXPECT_TRUE(runTask(m_cache->needsUpdate(QStringLiteral("u1"), b))) << "another address";
    EXPECT_TRUE(runTask(m_cache->needsUpdate(QStringLiteral("u2"), a))) << "user not stored";
    // Deletes the file without telling the cache. The stored address still matches, so only a look
    // at the disk can give the answer expected below.
    ASSERT_TRUE(QFile::remove(*m_cache->cachedPathNow(QStringLiteral("u1"))));
    EXPECT_TRUE(runTask(m_cache->needsUpdate(QStringLiteral("u1"), a))) << "same address, file deleted";
}

// Here the profile's time counts as well: a copy is stale if the address differs or the profile
// changed after the copy was cached.
TEST_F(AvatarStalenessTest, ByAddressAndProfileTime)
{
    const QString a = QStringLiteral("http://h/storage/v1/object/public/avatars/u1/avatar_1.jpg");
    // One hour back, clearly before the moment of caching, so the time alone gives no reason to
    // update.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-3600);
    EXPECT_TRUE(runTask(m_cache->needsAvatarUpdate(QStringLiteral("u1"), a, before))) << "no metadata";
    cacheFrom(QStringLiteral("u1"), a);
    EXPECT_FALSE(runTask(m_cache->needsAvatarUpdate(QStringLiteral("u1"), a, before)));
    // One minute ahead stands for a profile changed after caching; the address is the same, so the
    // time alone decides.
    EXPECT_TRUE(runTask(m_cache->needsAvatarUpdate(QStringLiteral("u1"), a, QDateTime::currentDateTimeUtc().addSecs(60))))
        << "profile changed after the copy was cached";
    // With the old time again, the changed address is enough by itself.
    EXPECT_TRUE(runTask(m_cache->needsAvatarUpdate(QStringLiteral("u1"), a + QStringLiteral("x"), before)));
    // Removing a copy forgets its address but keeps the metadata entry.
    runTask(m_cache->removeCachedAvatar(QStringLiteral("u1")));
    EXPECT_FALSE(m_cache->cachedPathNow(QStringLiteral("u1")));
    EXPECT_TRUE(runTask(m_cache->getCachedAvatarMetadata(QStringLiteral("u1"))));
    // The addresses are kept as one JSON object with the user id as key, so forgetting one user
    // means that the key is gone.
    const auto urls = QJsonDocument::fromJson(m_preferences->getString(AvatarCacheService::kUrlsKey)->toUtf8()).object();
    EXPECT_FALSE(urls.contains(QStringLiteral("u1")));
}

} // namespace
