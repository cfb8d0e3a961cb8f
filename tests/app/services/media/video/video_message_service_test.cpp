/*
 * Checks the thumbnails and dimensions of videos in messages, for sent and received ones alike,
 * using real FFmpeg tools, gated ones that hold a job until released, or none. The service and its
 * documents folder are set up once for the suite, while the tools are registered anew for each
 * test, so a test may replace or remove them. As the folder is shared, tests keep their files
 * apart by making a fresh UUID for each message. Simultaneous work is tried both with several
 * tasks in this process and with a helper process on the same folder, while file watches look for
 * moments when a thumbnail is missing.
 */
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/video_tools/ffmpeg_video_tools.h"
#include "services/media/video_message_service.h"
#include "tests/support/file_open_watch.h"
#include "tests/support/gated_video_tools.h"
#include "tests/support/helper_process.h"
#include "tests/support/hostile_media.h"
#include "tests/support/image_file_watch.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/wait.h"
#include "utils/uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using yorv::platform::PlatformRegistry;
using yorv::platform::VideoTools;
using yorv::test::runTask;

// One documents folder for the whole program: the services are process-wide.
class VideoMessageServiceTest : public ::testing::Test {
protected:
    // The folder is overridden before the service is initialized, so that whatever it prepares
    // there lands in the temporary directory.
    static void SetUpTestSuite()
    {
        documents = new QTemporaryDir;
        yorv::platform::AppFolders::setOverride(documents->path());
        runTask(VideoMessageService::instance().initialize());
    }
    static void TearDownTestSuite()
    {
        // The override goes first, so it does not name a folder that has been deleted.
        yorv::platform::AppFolders::setOverride(QString());
        delete documents;
    }
    // Registered per test, because some tests put gated tools in their place or take them away.
    void SetUp() override { PlatformRegistry::instance().provide<VideoTools>(std::make_shared<yorv::plugins::FfmpegVideoTools>()); }
    void TearDown() override { PlatformRegistry::instance().remove<VideoTools>(); }

    // A new name on each call lets one test hold several videos at once. The default leaves out
    // the sound, which neither a thumbnail nor the dimensions need.
    QString video(const yorv::test::VideoFixture& fixture = {.width = 640, .height = 360, .withAudio = false})
    {
        const QString path = m_sources.filePath(Uuid::generateV4() + QStringLiteral(".mp4"));
        yorv::test::writeTestVideo(path, fixture);
        return path;
    }

    // A static pointer, because the suite-wide setup and teardown are static and have no fixture
    // object to keep it in.
    static QTemporaryDir* documents;
    QTemporaryDir m_sources;
};

QTemporaryDir* VideoMessageServiceTest::documents = nullptr;

// A second process on the same documents folder (a background run beside
// the window): once told to go, it makes the message's received thumbnail
// and then its sent one again and again, each time replacing it.
YORV_TEST_HELPER(makeThumbnailsBeside, "video-thumbnails")
{
    // The parent test passes these four values in the environment; the names must match the ones
    // it sets.
    const QString id = qEnvironmentVariable("YORV_THUMBNAIL_ID");
    const QString video = qEnvironmentVariable("YORV_THUMBNAIL_VIDEO");
    const QString go = qEnvironmentVariable("YORV_THUMBNAIL_GO");
    yorv::platform::AppFolders::setOverride(qEnvironmentVariable("YORV_THUMBNAIL_DOCUMENTS"));
    PlatformRegistry::instance().provide<VideoTools>(std::make_shared<yorv::plugins::FfmpegVideoTools>());
    runTask(VideoMessageService::instance().initialize());
    // The setup is done before this wait, so that both processes start on the thumbnails at nearly
    // the same moment. The codes 2, 3 and 4 tell which step failed: no signal within 60 seconds,
    // the received thumbnail, or the sent one.
    if (!yorv::test::waitUntil([&] { return QFile::exists(go); }, std::chrono::seconds(60)))
        return 2;
    if (!runTask(MediaUploadService::generateThumbnailForReceivedVideo(video, id)))
        return 3;
    for (int again = 0; again < 10; ++again)
        if (!runTask(VideoMessageService::instance().getVideoThumbnailPath(id, video)))
            return 4;
    return 0;
}

TEST(VideoDimensions, EqualByWidthAndHeightAndWrittenWithoutTheRatio)
{
    // 1920 / 1080 is 1.777..., so the ratio here differs from the computed one, and the two are
    // equal only if the ratio is left out of the comparison.
    const VideoDimensions rounded{1920, 1080, 1.78};
    const VideoDimensions exact = VideoDimensions::of(1920, 1080);
    EXPECT_EQ(rounded, exact);
    // Equal values must hash alike, or a lookup in a QHash could miss one of them.
    EXPECT_EQ(qHash(rounded), qHash(exact));
    // QJsonObject keeps its keys sorted, which puts height before width whatever the order of
    // insertion.
    EXPECT_EQ(QJsonDocument(exact.toJson()).toJson(QJsonDocument::Compact), QByteArray(R"({"height":1080,"width":1920})"));
    EXPECT_EQ(exact.toString(), QStringLiteral("VideoDimensions(1920x1080, ratio: 1.78)"));
}

TEST_F(VideoMessageServiceTest, DimensionsAreMeasuredFromTheLocalFile)
{
    const QString id = Uuid::generateV4();
    // The stored picture is 640x360 with a quarter turn noted in the file. The answer has to be
    // the size as shown, 360x640.
    const auto turned = runTask(VideoMessageService::instance().getVideoDimensions(
        id, video({.width = 640, .height = 360, .withAudio = false, .rotationDegrees = 90})));
    ASSERT_TRUE(turned.has_value());
    EXPECT_EQ(turned->width, 360);
    EXPECT_EQ(turned->height, 640);

    // A web address and a missing file both give nothing. The full-HD answer further down is for a
    // file that is there but cannot be measured.
    EXPECT_FALSE(runTask(VideoMessageService::instance().getVideoDimensions(id, QStringLiteral("https://host/v.mp4"))));
    EXPECT_FALSE(runTask(VideoMessageService::instance().getVideoDimensions(id, m_sources.filePath("gone.mp4"))));

    // Without a way to measure, the usual full-HD answer.
    PlatformRegistry::instance().remove<VideoTools>();
    // The id is the one measured as 360x640 above, so this also shows that the earlier answer is
    // not reused for it.
    const auto unmeasured = runTask(VideoMessageService::instance().getVideoDimensions(id, video()));
    ASSERT_TRUE(unmeasured.has_value());
    EXPECT_EQ(*unmeasured, VideoDimensions::of(1920, 1080));
}

TEST_F(VideoMessageServiceTest, SentVideoThumbnailIsNamedAfterTheMessage)
{
    const QString id = Uuid::generateV4();
    const auto path = runTask(VideoMessageService::instance().getVideoThumbnailPath(id, video()));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(QFileInfo(*path).fileName(), QStringLiteral("thumbnail_") + id + QStringLiteral(".jpg"));
    // A file that cannot be read as an image would have width 0, so this also proves that the
    // thumbnail is a whole picture.
    EXPECT_EQ(QImage(*path).width(), 320);
    // Only the named file is left in the folder.
    EXPECT_EQ(QDir(VideoMessageService::instance().folderPath()).entryList({"generated_*"}, QDir::Files).size(), 0);
}

// Two asks at once for one sent video make one thumbnail; a later one
// replaces it in one step, so a view reading it never finds it gone.
TEST_F(VideoMessageServiceTest, SentVideoThumbnailIsMadeOncePerMessageAtATimeAndReplacedInOneStep)
{
    auto tools = std::make_shared<yorv::test::GatedVideoTools>();
    PlatformRegistry::instance().provide<VideoTools>(tools);
    // Releases the gate even if an assertion ends the test early; otherwise a job could stay held.
    // The guard keeps its own share of the tools, and opening them a second time does no harm.
    const auto opened = qScopeGuard([tools] { tools->open(); });
    const QString id = Uuid::generateV4();
    const QString source = video();
    const QString named = QDir(VideoMessageService::instance().folderPath()).filePath("thumbnail_" + id + ".jpg");

    // A QCoro task starts running when it is created, so both requests are under way before either
    // is awaited.
    QCoro::Task<std::optional<QString>> first = VideoMessageService::instance().getVideoThumbnailPath(id, source);
    QCoro::Task<std::optional<QString>> second = VideoMessageService::instance().getVideoThumbnailPath(id, source);
    ASSERT_TRUE(yorv::test::waitUntil([&] { return tools->waiting() == 1; }));
    tools->open();
    EXPECT_EQ(runTask(std::move(first)), named);
    EXPECT_EQ(runTask(std::move(second)), named);
    // Two requests and one thumbnail: the second took the first one's result.
    EXPECT_EQ(tools->thumbnails(), 1);

    yorv::test::ImageFileWatch watch(named);
    // The file must have been seen once before it is replaced, or the watch might start after the
    // part that matters.
    ASSERT_TRUE(yorv::test::waitUntil([&] { return watch.appeared(); }));
    for (int again = 0; again < 3; ++again)
        EXPECT_EQ(runTask(VideoMessageService::instance().getVideoThumbnailPath(id, source)), named);
    watch.stop();
    // One from the pair above and three from the loop: a request made after the earlier one has
    // ended makes the thumbnail again.
    EXPECT_EQ(tools->thumbnails(), 4);
    EXPECT_EQ(watch.lapses(), 0) << "of " << watch.looks() << " looks";
    EXPECT_EQ(QImage(named).width(), 320);
    EXPECT_EQ(QDir(VideoMessageService::instance().folderPath()).entryList({"generated_*"}, QDir::Files).size(), 0);
}

// Received videos: the same, across the callers of the whole process.
TEST_F(VideoMessageServiceTest, ReceivedVideoThumbnailAskedForTwiceAtOnceIsMadeOnce)
{
    auto tools = std::make_shared<yorv::test::GatedVideoTools>();
    PlatformRegistry::instance().provide<VideoTools>(tools);
    const auto opened = qScopeGuard([tools] { tools->open(); });
    const QString id = Uuid::generateV4();
    const QString source = video();

    // Two requests for one message, then one for another message with the same source. The message
    // id, not the video, decides what is shared.
    QCoro::Task<std::optional<QString>> first = MediaUploadService::generateThumbnailForReceivedVideo(source, id);
    QCoro::Task<std::optional<QString>> second = MediaUploadService::generateThumbnailForReceivedVideo(source, id);
    // Another message is not held up by this one.
    QCoro::Task<std::optional<QString>> other =
        MediaUploadService::generateThumbnailForReceivedVideo(source, Uuid::generateV4());
    // Two jobs at the gate for three requests: one for the shared message and one for the other,
    // held at the same time.
    ASSERT_TRUE(yorv::test::waitUntil([&] { return tools->waiting() == 2; }));
    tools->open();
    EXPECT_EQ(runTask(std::move(first)), MediaUploadService::thumbnailPathFor(id));
    EXPECT_EQ(runTask(std::move(second)), MediaUploadService::thumbnailPathFor(id));
    EXPECT_TRUE(runTask(std::move(other)).has_value());
    EXPECT_EQ(tools->thumbnails(), 2);
}

// The window and a second process make one message's thumbnails at the
// same time: a view reading either file never finds it gone or half
// written, and each ends as one whole thumbnail.
TEST_F(VideoMessageServiceTest, TwoProcessesMakingOneMessagesThumbnailsNeverLeaveThemMissing)
{
    const QString id = Uuid::generateV4();
    const QString source = video();
    const QString sent = QDir(VideoMessageService::instance().folderPath()).filePath("thumbnail_" + id + ".jpg");
    const QString received = MediaUploadService::thumbnailPathFor(id);
    // Both watches start before the files exist. As no lapses are expected at the end, the time
    // before a file first appears does not count as one.
    yorv::test::ImageFileWatch sentWatch(sent);
    yorv::test::ImageFileWatch receivedWatch(received);
    const QString go = m_sources.filePath(QStringLiteral("go"));

    QProcessEnvironment environment;
    environment.insert(QStringLiteral("YORV_THUMBNAIL_ID"), id);
    environment.insert(QStringLiteral("YORV_THUMBNAIL_VIDEO"), source);
    environment.insert(QStringLiteral("YORV_THUMBNAIL_GO"), go);
    environment.insert(QStringLiteral("YORV_THUMBNAIL_DOCUMENTS"), documents->path());
    const std::unique_ptr<QProcess> other = yorv::test::startHelper(QStringLiteral("video-thumbnails"), environment);
    ASSERT_TRUE(other->waitForStarted(30000)) << other->errorString().toStdString();
    // The file's existence is the signal and its content does not matter. It is made once the
    // helper has started, and the helper waits for it after its own setup.
    QFile(go).open(QIODevice::WriteOnly);

    // The same order and number of rounds as in the helper, so that the two processes meet on the
    // same files.
    EXPECT_EQ(runTask(MediaUploadService::generateThumbnailForReceivedVideo(source, id)), received);
    for (int again = 0; again < 10; ++again)
        EXPECT_EQ(runTask(VideoMessageService::instance().getVideoThumbnailPath(id, source)), sent);
    ASSERT_TRUE(yorv::test::waitUntil([&] { return other->state() == QProcess::NotRunning; },
                                      std::chrono::seconds(120)));
    // An exit code means something only after a normal exit, so this is checked beside it.
    EXPECT_EQ(other->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(other->exitCode(), 0);

    // A watch that had not seen its file would report no lapses either, so both must have seen
    // theirs for the counts below to mean anything.
    EXPECT_TRUE(yorv::test::waitUntil([&] { return sentWatch.appeared() && receivedWatch.appeared(); }));
    sentWatch.stop();
    receivedWatch.stop();
    EXPECT_EQ(sentWatch.lapses(), 0) << "of " << sentWatch.looks() << " looks";
    EXPECT_EQ(receivedWatch.lapses(), 0) << "of " << receivedWatch.looks() << " looks";
    EXPECT_EQ(QImage(sent).width(), 320);
    EXPECT_EQ(QImage(received).width(), 320);
    // Each thumbnail's own folder is searched, so this holds whether or not the two share one.
    for (const QString& file : {sent, received})
        EXPECT_TRUE(QFileInfo(file).dir().entryList({"generated_*"}, QDir::Files).isEmpty());
}

TEST_F(VideoMessageServiceTest, ReceivedVideoThumbnailIsMadeOnceAndFoundAgain)
{
    const QString id = Uuid::generateV4();
    const QString source = video();
    const auto made = runTask(MediaUploadService::generateThumbnailForReceivedVideo(source, id));
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, MediaUploadService::thumbnailPathFor(id));

    // Found again without asking the platform (which is gone now).
    PlatformRegistry::instance().remove<VideoTools>();
    EXPECT_EQ(runTask(MediaUploadService::generateThumbnailForReceivedVideo(source, id)), made);
    // A new message gets nothing without tools, which shows that the answer above came from the
    // stored file.
    EXPECT_FALSE(runTask(MediaUploadService::generateThumbnailForReceivedVideo(source, Uuid::generateV4())));
}

TEST_F(VideoMessageServiceTest, BadInputEndsWithoutAThumbnail)
{
    const QString notAVideo = m_sources.filePath("text.mp4");
    QFile file(notAVideo);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("plain text");
    file.close();
    struct Case {
        QString id;
        QString path;
    };
    // The first two have a good id and a bad video. The last has a real video, so its id, which
    // would lead out of the folder when used in a file name, is the reason for the refusal.
    const QList<Case> cases{
        {Uuid::generateV4(), notAVideo},
        {Uuid::generateV4(), QString()},
        {QStringLiteral("../../escape"), video()},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(runTask(MediaUploadService::generateThumbnailForReceivedVideo(c.path, c.id)))
            << c.id.toStdString();
        EXPECT_FALSE(runTask(VideoMessageService::instance().getVideoThumbnailPath(c.id, c.path)))
            << c.id.toStdString();
    }
    const QDir thumbnails(QDir(yorv::platform::AppFolders::documentsDir()).filePath("video_thumbnails"));
    EXPECT_TRUE(thumbnails.entryList({"generated_*"}, QDir::Files).isEmpty());
}

TEST_F(VideoMessageServiceTest, AReceivedListNamingTheUsersFilesGetsNoThumbnailAndOpensNone)
{
    QTemporaryDir own;
    const QString ownVideo = own.filePath("holiday.mp4");
    // A real video, so a tool that followed the list could make a thumbnail from it; getting none
    // is not down to an unreadable target.
    yorv::test::writeTestVideo(ownVideo, {.width = 160, .height = 120, .seconds = 1.0, .withAudio = false});
    const QString picture = m_sources.filePath("photo.jpg");
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(picture, "JPEG"));

    for (const yorv::test::HostileVideoList& hostile : yorv::test::hostileVideoLists(ownVideo, picture)) {
        SCOPED_TRACE(hostile.name);
        // A fresh id in each round, so a thumbnail from another list cannot be found in its place.
        const QString id = Uuid::generateV4();
        const QString received = m_sources.filePath(id + QStringLiteral(".mp4"));
        ASSERT_TRUE(yorv::test::writeHostileFile(received, hostile.bytes));
        yorv::test::FileOpenWatch watch(hostile.target);
        // A watch that failed to start would report no opening and let the last check pass for
        // nothing.
        ASSERT_TRUE(watch.isValid());
        EXPECT_FALSE(runTask(MediaUploadService::generateThumbnailForReceivedVideo(received, id)));
        EXPECT_FALSE(QFile::exists(MediaUploadService::thumbnailPathFor(id)));
        // Getting no thumbnail is not enough, since a file can be opened first and refused later;
        // this looks at the opening itself.
        EXPECT_FALSE(watch.takeOpened()) << "the named file was opened";
    }
    const QDir thumbnails(QDir(yorv::platform::AppFolders::documentsDir()).filePath("video_thumbnails"));
    EXPECT_TRUE(thumbnails.entryList({"generated_*"}, QDir::Files).isEmpty());
}

} // namespace
