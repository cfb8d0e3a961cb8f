/*
 * Checks how a video is made smaller before it is sent: the target picked from the source height,
 * the command line that describes it, the frame-rate log lines, and what a caller gets when a run
 * fails. The fixture points the app folders at a temporary directory and registers the FFmpeg
 * tools; both are process-wide, so they are put back after each test. Its tests write a small real
 * video, run the compression task to its end and then look at the result, the temporary folder or
 * the developer log. Failures are told apart by their log lines, because the caller sees the same
 * empty result for each of them.
 */
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/video_tools/ffmpeg_video_tools.h"
#include "services/media/video_compression_service.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/wait.h"
#include "utils/logger.h"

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
    // The heights sit on both sides of each edge: 480 is the last to get 360 lines at 300 kbps,
    // and 481 the first to get 480 lines at 500 kbps. A height of 0 does not count as small but
    // gets the larger target, so 1 stands next to it.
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
    // The space in the first path shows why the quotes are needed: without them a shell would
    // split it in two. In the filter, -2 lets FFmpeg work out an even width that keeps the shape,
    // so 1280x720 becomes 854x480. Only the text is compared here and nothing is run.
    EXPECT_EQ(VideoCompressionService::commandLine(QStringLiteral("/in/a b.mov"), QStringLiteral("/tmp/o.mp4"),
                                                   VideoCompressionStrategy::forHeight(720)),
              QStringLiteral("-i \"/in/a b.mov\" -vf \"scale=-2:480,fps=30\" -c:v libx264 -preset medium -crf 28 "
                             "-b:v 500k -maxrate 500k -bufsize 1000k -c:a aac -b:a 64k -ar 22050 -ac 1 "
                             "-movflags +faststart -y \"/tmp/o.mp4\""));
}

// The frame-rate check logs the stream's rate as the fraction it is
// written in and, for a fraction of two numbers, their quotient.
TEST(VideoCompressionStrategy, TheFrameRateCheckLogsTheFractionAndItsQuotient)
{
    struct Case {
        int numerator;
        int denominator;
        double frameRate;
        QStringList lines;
    };
    // 30000 / 1001 is 29.97003, logged with two decimals as 29.97. With 0/0 the plain rate is
    // logged if there is one, and a rate of 0 gives an empty list, so a division by zero is not
    // reached.
    const QList<Case> cases{
        {30, 1, 30.0, {"🎬 COMPRESSED FPS: 30/1 (TARGET: 30/1 or 30)", "🎬 CALCULATED FPS: 30.00 (TARGET: 30)"}},
        {30000, 1001, 29.97,
         {"🎬 COMPRESSED FPS: 30000/1001 (TARGET: 30/1 or 30)", "🎬 CALCULATED FPS: 29.97 (TARGET: 30)"}},
        // Only a guessed rate: no fraction to divide.
        {0, 0, 25.0, {"🎬 COMPRESSED FPS: 25.00 (TARGET: 30/1 or 30)"}},
        {0, 0, 0.0, {}},
    };
    for (const Case& c : cases) {
        yorv::platform::VideoInfo info;
        info.frameRateNumerator = c.numerator;
        info.frameRateDenominator = c.denominator;
        info.frameRate = c.frameRate;
        EXPECT_EQ(VideoCompressionService::frameRateLines(info), c.lines) << c.numerator << "/" << c.denominator;
    }
}

// Gives each test its own documents folder and the real FFmpeg tools.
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
        // Dropped here, before the temporary directories are deleted with the fixture, so the
        // override does not outlive the folder it names.
        yorv::platform::AppFolders::setOverride(QString());
    }
    // The path is the same on each call within a test, so a test that needs two sources at once
    // must not get both from here.
    QString video(const yorv::test::VideoFixture& fixture)
    {
        const QString path = m_sources.filePath(QStringLiteral("source.mp4"));
        yorv::test::writeTestVideo(path, fixture);
        return path;
    }
    // Finds outputs by the service's file name pattern. If that naming changes, this has to change
    // with it, or a leftover would go unnoticed.
    QStringList compressedFiles() const
    {
        return QDir(yorv::platform::AppFolders::temporaryDir()).entryList({"compressed_*.mp4"}, QDir::Files);
    }

    QTemporaryDir m_documents;
    // Kept apart from the documents folder, so a source is not mistaken for an output.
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
        // Filled by the progress callback. The last value may arrive after the result does, which
        // is why the check below waits for it instead of reading the list at once.
        QList<double> fractions;
        const auto result = runTask(VideoCompressionService::compressVideo(
            source, 1.5, [&fractions](double f) { fractions.append(f); }));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->qualityLabel, QString::fromUtf8(c.label));
        EXPECT_EQ(result->sourceResolution, QStringLiteral("%1x%2").arg(c.fixture.width).arg(c.fixture.height));
        // The written file is measured afresh, so this tests the encoded video and not what the
        // service says about it.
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
    // Set before the start, so the run is cancelled from the outset. The source itself is a good
    // video, which leaves the flag as the sole reason for getting nothing.
    auto cancelled = std::make_shared<std::atomic_bool>(true);
    EXPECT_FALSE(runTask(VideoCompressionService::compressVideo(source, 2.0, {}, cancelled)));

    const QString text = m_sources.filePath(QStringLiteral("notes.mp4"));
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a video");
    file.close();
    EXPECT_FALSE(runTask(VideoCompressionService::compressVideo(text, 2.0)));

    // Comes last because the two runs above need the tools.
    PlatformRegistry::instance().remove<VideoTools>();
    EXPECT_FALSE(runTask(VideoCompressionService::compressVideo(source, 2.0)));
    // One look covers the three runs, cancelled, unreadable and without tools.
    EXPECT_TRUE(compressedFiles().isEmpty());
}

// A failed run logs FFmpeg's own return code where the failure came from
// one of its calls, and 1 (as its command line ends) where it did not.
TEST_F(VideoCompressionServiceTest, AFailedRunLogsFfmpegsReturnCode)
{
    QStringList lines;
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { lines.append(entry.message); });
    // Returns the first matching line, or an empty string if there is none. It reads the list anew
    // on each call, so a second run needs the list cleared first.
    const auto failureLine = [&] {
        for (const QString& line : std::as_const(lines))
            if (line.startsWith(QStringLiteral("❌ FFMPEG FAILED: Return code ")))
                return line;
        return QString();
    };
    const QString text = m_sources.filePath(QStringLiteral("notes.mp4"));
    QFile notVideo(text);
    ASSERT_TRUE(notVideo.open(QIODevice::WriteOnly));
    notVideo.write("not a video");
    notVideo.close();
    EXPECT_FALSE(runTask(VideoCompressionService::compressVideo(text, 2.0)));
    EXPECT_EQ(failureLine(), QStringLiteral("❌ FFMPEG FAILED: Return code 1"));

    // The head of a real video without the rest: FFmpeg itself refuses it.
    const QString whole = video({.seconds = 1.0});
    QFile source(whole);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    // The first 4096 bytes keep the start of the MP4, enough to look like a video, and lose what
    // follows.
    const QByteArray head = source.read(4096);
    source.close();
    const QString cut = m_sources.filePath(QStringLiteral("cut.mp4"));
    QFile truncated(cut);
    ASSERT_TRUE(truncated.open(QIODevice::WriteOnly));
    truncated.write(head);
    truncated.close();
    // Without this the lookup would find the first run's "Return code 1" again.
    lines.clear();
    EXPECT_FALSE(runTask(VideoCompressionService::compressVideo(cut, 2.0)));
    Logger::setDeveloperLogSink({});
    const QString line = failureLine();
    ASSERT_FALSE(line.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    bool isNumber = false;
    // The conversion succeeds only if the whole rest of the line is a number, such as -1094995529,
    // FFmpeg's code for invalid data.
    const int code = line.mid(QStringLiteral("❌ FFMPEG FAILED: Return code ").size()).toInt(&isNumber);
    EXPECT_TRUE(isNumber) << line.toStdString();
    // FFmpeg's library errors are negative, which sets them apart from the 1 logged for the text
    // file.
    EXPECT_LT(code, 0) << line.toStdString();
    EXPECT_TRUE(compressedFiles().isEmpty());
}

// Tools that probe well and then fail with something no one names.
class UnnamedFailureTools : public VideoTools {
public:
    // A plausible size, so that the service goes on to the compression, where the failure waits.
    yorv::platform::VideoInfo probe(const QString&) const override
    {
        yorv::platform::VideoInfo info;
        info.width = 640;
        info.height = 360;
        return info;
    }
    void createThumbnail(const QString&, const QString&, const yorv::platform::ThumbnailRequest&) const override {}
    void compress(const QString&, const QString&, const yorv::platform::VideoCompression&,
                  const std::function<void(double)>&, const std::atomic_bool&) const override
    {
        // An int is not a std::exception, so a handler for that type misses it and only a
        // catch-all gets it.
        throw 42;
    }
};

// Any other failure, no tools at all among them, is logged with the stack
// it happened on, and the caller gets none (and sends the original).
TEST_F(VideoCompressionServiceTest, AnyOtherFailureLogsTheErrorAndTheStack)
{
    const QString source = video({.seconds = 1.0});
    struct Case {
        const char* name;
        std::shared_ptr<VideoTools> tools;
        // Left empty where the wording is not fixed; the test then asks just that some error was
        // logged.
        QString error;
    };
    const QList<Case> cases{
        {"no tools", nullptr, QStringLiteral("No video tools on this platform")},
        {"unnamed failure", std::make_shared<UnnamedFailureTools>(), {}},
    };
    for (const Case& c : cases) {
        // Clears the tools from the setup or the previous round, so the case with a null pointer
        // truly has none.
        PlatformRegistry::instance().remove<VideoTools>();
        if (c.tools)
            PlatformRegistry::instance().provide<VideoTools>(c.tools);
        QList<DeveloperLogEntry> entries;
        Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { entries.append(entry); });
        EXPECT_FALSE(runTask(VideoCompressionService::compressVideo(source, 2.0))) << c.name;
        Logger::setDeveloperLogSink({});
        // Stays at -1 if no entry matches, which the assertion below turns into a failure before
        // the index is used.
        qsizetype errorAt = -1;
        for (qsizetype i = 0; i < entries.size(); ++i)
            if (entries.at(i).message == QStringLiteral("❌ FFMPEG COMPRESSION ERROR: "))
                errorAt = i;
        ASSERT_GE(errorAt, 0) << c.name;
        ASSERT_TRUE(entries.at(errorAt).error.has_value()) << c.name;
        if (!c.error.isEmpty()) {
            EXPECT_EQ(*entries.at(errorAt).error, c.error) << c.name;
        }
        // The stack has to be the very next entry; this bound makes the access after it valid.
        ASSERT_LT(errorAt + 1, entries.size()) << c.name;
        EXPECT_TRUE(entries.at(errorAt + 1).message.startsWith(QStringLiteral("Stack trace: "))) << c.name;
    }
    EXPECT_TRUE(compressedFiles().isEmpty());
}

} // namespace
