/*
 * Exercises services through their process-wide instances: the folders they make, the messages
 * they log, and how they behave with nothing installed behind them. The folder override and the
 * log sink are process-wide too, so a test sets them before it calls a service and takes the sink
 * off once the messages are collected. Service calls are coroutines, driven to their end by
 * runTask. The last test is separate and covers the cutting of text at a length limit.
 */
#include "core/app_config.h"
#include "platform/app_folders.h"
#include "screens/home/main_screen_name.h"
#include "services/avatars/avatar_sync_service.h"
#include "services/media/background_download_manager.h"
#include "services/media/background_upload_manager.h"
#include "services/media/image_message_service.h"
#include "services/media/voice_message_service.h"
#include "services/notifications/notification_service.h"
#include "utils/logger.h"
#include "utils/text_limits.h"

#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using yorv::test::runTask;

namespace {

// The smallest concrete upload manager: it overrides the upload and cancel calls with fixed
// answers and leaves the rest to the base class, which is what the URL check below runs.
class RecordingUploads : public BackgroundUploadManager {
public:
    QCoro::Task<std::optional<QString>> startMediaUpload(QJsonObject, QString, QString, QString,
                                                         QString) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<bool> cancelUpload(QString) override { co_return true; }
};

TEST(ServiceInterfacesTest, MediaFoldersAreMadeAndFailuresOnlyLogged)
{
    QTemporaryDir folder;
    yorv::platform::AppFolders::setOverride(folder.path());
    QStringList said;
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { said.append(entry.message); });
    runTask(VoiceMessageService::instance().initialize());
    EXPECT_EQ(said, QStringList({QStringLiteral("📁 VOICE SERVICE: Created voice message directory"),
                                 QStringLiteral("✅ VOICE SERVICE: Initialized successfully with hybrid architecture")}));
    // Emptied so that the second comparison covers the second call alone.
    said.clear();
    runTask(VoiceMessageService::instance().initialize()); // the folder is there now
    // The message about creating the folder is tied to really making it, so a repeated initialize
    // logs one line instead of two.
    EXPECT_EQ(said, QStringList({QStringLiteral("✅ VOICE SERVICE: Initialized successfully with hybrid architecture")}));
    Logger::setDeveloperLogSink(nullptr);
    runTask(ImageMessageService::instance().initialize());
    EXPECT_TRUE(QFileInfo(QDir(folder.path()).filePath(QStringLiteral("voice_messages"))).isDir());
    EXPECT_TRUE(QFileInfo(QDir(folder.path()).filePath(QStringLiteral("image_messages"))).isDir());

    // A file where the folder should be: logged, not thrown.
    QTemporaryDir blocked;
    // An ordinary file takes the name the service wants for its folder, which makes creating the
    // folder fail.
    QFile file(QDir(blocked.path()).filePath(QStringLiteral("voice_messages")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    yorv::platform::AppFolders::setOverride(blocked.path());
    QStringList logged;
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { logged.append(entry.message); });
    runTask(VoiceMessageService::instance().initialize());
    // The sink refers to the local list, so it comes off before an ASSERT that could leave the
    // test early.
    Logger::setDeveloperLogSink(nullptr);
    // One entry in all: the failure message stands in place of the success message, not beside it.
    ASSERT_EQ(logged.size(), 1);
    EXPECT_TRUE(logged.first().startsWith(QStringLiteral("❌ VOICE SERVICE: Initialization failed: ")));
    yorv::platform::AppFolders::setOverride(QString());
}

TEST(ServiceInterfacesTest, AbsentMediaServicesAreDoNothingObjects)
{
    // Nothing installed: usable objects that do nothing, no exceptions.
    const std::shared_ptr<AvatarSyncService> avatars = AvatarSyncService::instance();
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(avatars, nullptr);
    runTask(avatars->syncAvatarsForUsers(QStringList{QStringLiteral("u1")}));
    const std::shared_ptr<BackgroundDownloadManager> downloads = BackgroundDownloadManager::instance();
    ASSERT_NE(downloads, nullptr);
    // An empty optional is how a download that did not start is told to the caller, here with no
    // exception.
    EXPECT_FALSE(runTask(downloads->startMediaDownload({}, QStringLiteral("https://x.invalid/a"),
                                                       QStringLiteral("m1"), QStringLiteral("image")))
                     .has_value());
}

TEST(ServiceInterfacesTest, InstancesComeFromTheInstalledMakers)
{
    // Has to come before setFactory: the exception is expected only while there is no maker to
    // call. Unlike the avatar and download services above, this one has no do-nothing object to
    // fall back on.
    EXPECT_THROW(BackgroundUploadManager::instance(), std::runtime_error);
    int made = 0;
    BackgroundUploadManager::setFactory([&made] {
        ++made;
        return std::make_shared<RecordingUploads>();
    });
    const auto first = BackgroundUploadManager::instance();
    EXPECT_EQ(BackgroundUploadManager::instance(), first); // made once, on first use
    EXPECT_EQ(made, 1);
    // The path is appended as given, its slash included, after the media_files part of the storage
    // address.
    EXPECT_EQ(runTask(first->buildSupabaseUploadUrl(QStringLiteral("c/m.enc"))),
              AppConfig::supabaseUrl() + QStringLiteral("/storage/v1/object/media_files/c/m.enc"));
    BackgroundUploadManager::setInstance(nullptr);

    // Without a notification service the call still completes and says why.
    QStringList logged;
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { logged.append(entry.message); });
    runTask(NotificationService::instance()->showGroupedNotification(
        QStringLiteral("c"), QStringLiteral("hi"), QStringLiteral("s"), QStringLiteral("Sam")));
    Logger::setDeveloperLogSink(nullptr);
    ASSERT_FALSE(logged.isEmpty());
    // Only the last entry is compared, so the service may log other lines before it gives the
    // reason.
    EXPECT_TRUE(logged.last().startsWith(QStringLiteral("❌ Failed to create local notification: ")));
    EXPECT_STREQ(kMainScreenClassName, "MainScreen");
}

TEST(TextLimitsTest, CutsWithoutSplittingCharacters)
{
    EXPECT_EQ(TextLimits::cut(QStringLiteral("abcdef"), 3), QStringLiteral("abc"));
    // The emoji takes two UTF-16 units, so this string has length 4. A cut at 3 would fall between
    // the two halves, and the whole character is dropped, leaving 2 units. With a limit of 4 it
    // fits and stays.
    EXPECT_EQ(TextLimits::cut(QStringLiteral("ab😀"), 3), QStringLiteral("ab"));
    EXPECT_EQ(TextLimits::cut(QStringLiteral("ab😀"), 4), QStringLiteral("ab😀"));
    EXPECT_EQ(TextLimits::ellipsize(QStringLiteral("abcd"), 4), QStringLiteral("abcd"));
    // The limit counts the text that is kept, not the dots: 5 characters with a limit of 4 give 4
    // plus "...", 7 in all. Text of exactly the limit gets no dots.
    EXPECT_EQ(TextLimits::ellipsize(QStringLiteral("abcde"), 4), QStringLiteral("abcd..."));
}

} // namespace
