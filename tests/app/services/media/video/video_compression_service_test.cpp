#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/video_tools/ffmpeg_video_tools.h"
#include "services/media/video_compression_service.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using yorv::platform::PlatformRegistry;
using yorv::platform::VideoTools;
using yorv::test::runTask;

TEST(VideoCompressionStrategy, ChosenByTheSourceHeight)
{
    struct Case {
        int height;
        int target;
        int kbps;
        const char* label;
    };
    for (const Case& c : {Case{0, 480, 500, "low (480p)"}, Case{1, 360, 300, "veryLow (360p)"},
                          Case{480, 360, 300, "veryLow (360p)"}, Case{481, 480, 500, "low (480p)"},
                          Case{720, 480, 500, "low (480p)"}}) {
        const auto strategy = VideoCompressionStrategy::forHeight(c.height);
        EXPECT_EQ(strategy.targetHeight, c.target) << c.height;
        EXPECT_EQ(strategy.videoKbps, c.kbps) << c.height;
        EXPECT_EQ(strategy.qualityLabel, QString::fromUtf8(c.label)) << c.height;
    }
}

TEST(VideoCompressionStrategy, CommandLineQuotesPathsAndTheFilter)
{
    EXPECT_EQ(VideoCompressionService::commandLine(QStringLiteral("/in/a b.mov"), QStringLiteral("/tmp/o.mp4"),
                                                   VideoCompressionStrategy::forHeight(720)),
              QStringLiteral("-i \"/in/a b.mov\" -vf \"scale=-2:480,fps=30\" -c:v libx264 -preset medium -crf 28 "
                             "-b:v 500k -maxrate 500k -bufsize 1000k -c:a aac -b:a 64k -ar 22050 -ac 1 "
                             "-movflags +faststart -y \"/tmp/o.mp4\""));
}

class VideoCompressionServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        yorv::platform::AppFolders::setOverride(m_documents.path());
        PlatformRegistry::instance().provide<VideoTools>(std::make_shared<yorv::plugins::FfmpegVideoTools>());
    }
    void TearDown() override
    {
        PlatformRegistry::instance().remove<VideoTools>();
        yorv::platform::AppFolders::setOverride(QString());
    }
    QString video(const yorv::test::VideoFixture& fixture)
    {
        const QString path = m_sources.filePath(QStringLiteral("source.mp4"));
        yorv::test::writeTestVideo(path, fixture);
        return path;
    }
    QStringList compressedFiles() const
    {
        return QDir(yorv::platform::AppFolders::temporaryDir()).entryList({"compressed_*.mp4"}, QDir::Files);
    }

    QTemporaryDir m_documents;
    QTemporaryDir m_sources;
};

TEST_F(VideoCompressionServiceTest, SmallAndLargeVideosGetTheirStrategy)
{
    struct Case {
        yorv::test::VideoFixture fixture;
        int height;
        const char* label;
    };
    for (const Case& c : {Case{{.width = 1280, .height = 720, .seconds = 1.0}, 480, "low (480p)"},
                          Case{{.width = 640, .height = 360, .seconds = 1.0}, 360, "veryLow (360p)"}}) {
        const QString source = video(c.fixture);
        QList<double> fractions;
        const auto result = runTask(VideoCompressionService::compressVideo(
            source, 1.5, [&fractions](double f) { fractions.append(f); }));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->qualityLabel, QString::fromUtf8(c.label));
        EXPECT_EQ(result->sourceResolution, QStringLiteral("%1x%2").arg(c.fixture.width).arg(c.fixture.height));
        EXPECT_EQ(yorv::plugins::FfmpegVideoTools().probe(result->outputPath).height, c.height);
        EXPECT_TRUE(result->outputPath.startsWith(yorv::platform::AppFolders::temporaryDir()));
        // Progress reaches the interface thread, ending at the whole.
        EXPECT_TRUE(yorv::test::waitUntil([&] { return !fractions.isEmpty() && fractions.last() == 1.0; }));
        QFile::remove(result->outputPath);
    }
}

TEST_F(VideoCompressionServiceTest, NoUsableOutputIsNoneAndLeavesNothing)
{
    const QString source = video({.seconds = 2.0});
    auto cancelled = std::make_shared<std::atomic_bool>(true);
    EXPECT_FALSE(runTask(VideoCompressionService::compressVideo(source, 2.0, {}, cancelled)));

    const QString text = m_sources.filePath(QStringLiteral("notes.mp4"));
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a video");
    file.close();
    EXPECT_FALSE(runTask(VideoCompressionService::compressVideo(text, 2.0)));

    PlatformRegistry::instance().remove<VideoTools>();
    EXPECT_FALSE(runTask(VideoCompressionService::compressVideo(source, 2.0)));
    EXPECT_TRUE(compressedFiles().isEmpty());
}

} // namespace
