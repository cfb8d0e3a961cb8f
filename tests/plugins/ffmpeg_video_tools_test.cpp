/*
 * Runs FfmpegVideoTools over generated videos: probe() reads the facts, createThumbnail() writes a
 * JPEG and compress() writes a smaller MP4. Most tests build a source in the fixture's temporary
 * folder, call a tool and then read the output back with probe(), QImage or FFmpeg itself. Bad
 * input has to end in a PlatformError with no output file left. A separate test watches the files
 * that playlist-like input names, to show that the tools do not open them.
 */
#include "plugins/video_tools/av_handles.h"
#include "plugins/video_tools/ffmpeg_video_tools.h"
#include "tests/support/file_open_watch.h"
#include "tests/support/hostile_media.h"
#include "tests/support/media_fixtures.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <vector>

namespace yorv::plugins {
namespace {

using platform::PlatformError;
using test::VideoFixture;

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder and a
// cleared cancel flag. The folder and its files go when the fixture is destroyed.
class FfmpegVideoToolsTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return m_dir.filePath(name); }

    QString video(const QString& name, const VideoFixture& fixture) const
    {
        const QString file = path(name);
        test::writeTestVideo(file, fixture);
        return file;
    }

    QTemporaryDir m_dir;
    FfmpegVideoTools m_tools;
    std::atomic_bool m_cancelled{false};
};

TEST_F(FfmpegVideoToolsTest, ProbeReadsSizeRateDurationAndSound)
{
    const auto info = m_tools.probe(video("a.mp4", {.width = 320, .height = 240, .seconds = 2.0}));
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_NEAR(info.frameRate, 25.0, 0.01);
    EXPECT_NEAR(double(info.durationMs), 2000.0, 100.0);
    EXPECT_TRUE(info.hasAudio);

    const auto silent = m_tools.probe(video("b.mp4", {.withAudio = false}));
    EXPECT_FALSE(silent.hasAudio);
}

TEST_F(FfmpegVideoToolsTest, ProbeShowsATurnedVideoAsItIsShown)
{
    const auto info = m_tools.probe(
        video("turned.mp4", {.width = 320, .height = 240, .withAudio = false, .rotationDegrees = 90}));
    // The stored picture is 320x240. With a quarter turn it is shown as 240x320, and probe()
    // reports the shown size.
    EXPECT_EQ(info.width, 240);
    EXPECT_EQ(info.height, 320);
}

TEST_F(FfmpegVideoToolsTest, FilesThatAreNoVideoAreRefusedWithAReason)
{
    const QString good = video("good.mp4", {});
    QFile source(good);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    // The bytes of a valid video are needed to make the truncated case, which keeps only the first
    // third of them.
    const QByteArray bytes = source.readAll();

    struct Case {
        const char* name;
        QByteArray content;
    };
    const std::vector<Case> cases{
        {"text.mp4", "this is not a video at all\n"},
        {"truncated.mp4", bytes.left(bytes.size() / 3)},
        {"empty.mp4", {}},
    };
    for (const Case& c : cases) {
        QFile file(path(c.name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        file.close();
        // Both tools must refuse the file, and the failed thumbnail must not leave a file behind.
        // The name t.jpg is reused, so a leftover from one case would also fail the next ones.
        EXPECT_THROW(m_tools.probe(file.fileName()), PlatformError) << c.name;
        EXPECT_THROW(m_tools.createThumbnail(file.fileName(), path("t.jpg"), {}), PlatformError) << c.name;
        EXPECT_FALSE(QFile::exists(path("t.jpg"))) << c.name;
    }

    const QString tone = path("tone.m4a");
    test::writeTestTone(tone, 1.0);
    // Written out as try and catch, unlike the other checks, because the message is compared too:
    // the file is valid media and must be refused for having no video track.
    try {
        m_tools.probe(tone);
        ADD_FAILURE() << "a file with sound only passed as a video";
    } catch (const PlatformError& error) {
        EXPECT_STREQ(error.what(), "The file has no video track");
    }
    EXPECT_THROW(m_tools.probe(path("missing.mp4")), PlatformError);

    for (const test::HostileMediaFile& hostile : test::hostileMediaFiles(QUrl("http://127.0.0.1:9"), good)) {
        const QString file = path("hostile.mp4");
        ASSERT_TRUE(test::writeHostileFile(file, hostile));
        EXPECT_THROW(m_tools.probe(file), PlatformError) << hostile.name;
        EXPECT_THROW(m_tools.createThumbnail(file, path("t.jpg"), {}), PlatformError) << hostile.name;
        EXPECT_FALSE(QFile::exists(path("t.jpg"))) << hostile.name;
    }
}

// Opens a file the way FFmpeg does when it is left to detect the kind
// itself: what shows that a list really reaches the file it names.
void openWithDetection(const QString& file)
{
    AVDictionary* options = nullptr;
    // Only local files may be opened, so this helper cannot reach the network whatever the list
    // names.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, av::localUrl(file).constData(), nullptr, &options);
    // avformat_open_input leaves the options it did not use in the dictionary. It is freed before
    // the result is looked at, so that both ways out release it.
    av_dict_free(&options);
    // On failure FFmpeg frees the context itself and `raw` is null, so there is nothing to
    // release.
    if (opened < 0)
        return;
    av::Input input{raw};
    // Looking for stream information reads packets, which also reaches lists that open their
    // entries only when data is wanted. The result is not needed.
    avformat_find_stream_info(input.get(), nullptr);
}

TEST_F(FfmpegVideoToolsTest, AListNamedLikeAVideoNeverOpensTheFileItNames)
{
    // The video a list points at lies in a folder apart from the received file, as a user's own
    // video would.
    QTemporaryDir own;
    const QString ownVideo = own.filePath("holiday.mp4");
    test::writeTestVideo(ownVideo, {.width = 160, .height = 120, .seconds = 1.0, .withAudio = false});
    const QString picture = path("photo.jpg");
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(picture, "JPEG"));

    for (const test::HostileVideoList& hostile : test::hostileVideoLists(ownVideo, picture)) {
        SCOPED_TRACE(hostile.name);
        const QString received = path("received.mp4");
        ASSERT_TRUE(test::writeHostileFile(received, hostile.bytes));
        // The watch has to exist before the first open below, or that open would go unseen.
        test::FileOpenWatch watch(hostile.target);
        ASSERT_TRUE(watch.isValid());
        openWithDetection(received);
        // This is the control: plain detection must open the target, otherwise the check after the
        // tools would pass for a list that never worked. Taking the result also clears it, so the
        // later check sees only what the tools did.
        ASSERT_TRUE(watch.takeOpened()) << "the list does not reach its file: the case shows nothing";

        EXPECT_THROW(m_tools.probe(received), PlatformError);
        EXPECT_THROW(m_tools.createThumbnail(received, path("t.jpg"), {}), PlatformError);
        // The cancel flag is false here, so the exception comes from refusing the file and not
        // from a cancelled run.
        EXPECT_THROW(m_tools.compress(received, path("c.mp4"), {}, {}, m_cancelled), PlatformError);
        EXPECT_FALSE(watch.takeOpened()) << "the named file was opened";
        EXPECT_FALSE(QFile::exists(path("t.jpg")));
        EXPECT_FALSE(QFile::exists(path("c.mp4")));
    }
}

TEST_F(FfmpegVideoToolsTest, EveryKindOfVideoWeSendIsProbedAndThumbnailed)
{
    struct Case {
        const char* written;   // the name that chooses the container
        const char* received;  // the name it is opened under
    };
    const std::vector<Case> cases{
        {"clip.mp4", "clip.mp4"},  {"clip.mov", "clip.mov"},  {"clip.mkv", "clip.mkv"},
        {"clip.webm", "clip.webm"}, {"clip.avi", "clip.avi"},
        // A received file is named by us, whatever its kind.
        {"inner.webm", "webm-received.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const QString source = video(c.written, {.width = 320, .height = 240, .seconds = 1.5});
        const QString file = path(c.received);
        if (source != file) {
            // Renaming keeps the bytes, so the file is still WebM under an .mp4 name. The tools
            // have to go by the content.
            ASSERT_TRUE(QFile::rename(source, file));
        }
        const auto info = m_tools.probe(file);
        EXPECT_EQ(info.width, 320);
        EXPECT_EQ(info.height, 240);
        EXPECT_TRUE(info.hasAudio);
        EXPECT_NEAR(double(info.durationMs), 1500.0, 150.0);
        const QString jpeg = path(QStringLiteral("%1.jpg").arg(c.received));
        m_tools.createThumbnail(file, jpeg, {});
        QImage image;
        ASSERT_TRUE(image.load(jpeg, "JPEG"));
        // The source is 320 wide and the default limit leaves it at that size, so the thumbnail
        // matches it exactly.
        EXPECT_EQ(image.size(), QSize(320, 240));
    }
}

TEST_F(FfmpegVideoToolsTest, ThumbnailIsAJpegNoWiderThanAskedWithTheVideosRatio)
{
    struct Case {
        VideoFixture fixture;
        QSize expected;
    };
    // The height follows from the shown ratio: 640x360 at width 320 gives 320 * 360 / 640 = 180.
    // The turned one is shown as 360x640, so its height is 320 * 640 / 360 = 568.9, rounded to
    // 569.
    const std::vector<Case> cases{
        {{.width = 640, .height = 360, .seconds = 2.0, .withAudio = false}, {320, 180}},
        // Shorter than the requested moment: the last picture is taken.
        {{.width = 640, .height = 360, .seconds = 0.4, .withAudio = false}, {320, 180}},
        // Narrower than the limit: not enlarged.
        {{.width = 160, .height = 120, .withAudio = false}, {160, 120}},
        {{.width = 640, .height = 360, .withAudio = false, .rotationDegrees = 90}, {320, 569}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString source = video(QStringLiteral("v%1.mp4").arg(n), c.fixture);
        // The counter moves on only here, so the video and the thumbnail of one case share a
        // number.
        const QString jpeg = path(QStringLiteral("thumb%1.jpg").arg(n++));
        m_tools.createThumbnail(source, jpeg, {});
        QImage image;
        ASSERT_TRUE(image.load(jpeg, "JPEG")) << jpeg.toStdString();
        EXPECT_EQ(image.size(), c.expected) << jpeg.toStdString();
    }
}

// The stream parameters FFmpeg reads back from a file.
struct StreamFacts {
    // Fields that do not apply to a stream stay 0: a sound stream has no width or height, and a
    // picture stream has no sample rate or channels.
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0, sampleRate = 0, channels = 0;
};

std::vector<StreamFacts> streamsOf(const QString& file)
{
    av::Input input = av::openLocalInput(file);
    std::vector<StreamFacts> facts;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        // The parameters belong to the opened input, so the values are copied out before it closes
        // at the end of this function.
        const AVCodecParameters& p = *input->streams[i]->codecpar;
        facts.push_back({p.codec_id, p.width, p.height, p.sample_rate, p.ch_layout.nb_channels});
    }
    return facts;
}

TEST_F(FfmpegVideoToolsTest, CompressionWritesH264AndMonoAacWithTheIndexInFront)
{
    const QString source = video("hd.mp4", {.width = 1280, .height = 720, .seconds = 2.0, .framesPerSecond = 24});
    const QString output = path("small.mp4");
    std::vector<double> fractions;
    m_tools.compress(source, output, {.targetHeight = 480, .videoKbps = 500},
                     [&](double f) { fractions.push_back(f); }, m_cancelled);

    const auto info = m_tools.probe(output);
    EXPECT_EQ(info.height, 480);
    // 480 * 1280 / 720 is 853.3, and the width comes out as the nearest even number, 854. H.264
    // with the usual 4:2:0 colour needs even sides.
    EXPECT_EQ(info.width, 854);
    // The source has 24 frames a second and the output 30, so the rate is set by the compression
    // and not copied. The length must stay the same all the same.
    EXPECT_NEAR(info.frameRate, 30.0, 0.01);
    EXPECT_NEAR(double(info.durationMs), 2000.0, 150.0);

    const auto streams = streamsOf(output);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codec, AV_CODEC_ID_H264);
    EXPECT_EQ(streams[1].codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(streams[1].sampleRate, 22050);
    EXPECT_EQ(streams[1].channels, 1);

    QFile file(output);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Checked first because indexOf gives -1 when nothing is found, and -1 would pass the
    // comparison below. With `moov` before `mdat` a player can start before the whole file has
    // arrived.
    ASSERT_GE(bytes.indexOf("moov"), 0);
    EXPECT_LT(bytes.indexOf("moov"), bytes.indexOf("mdat"));

    // Stops the test here if no progress was reported, since back() on an empty vector is
    // undefined.
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

TEST_F(FfmpegVideoToolsTest, ATurnedVideoIsCompressedUpright)
{
    const QString source = video("turned.mp4", {.width = 640, .height = 360, .withAudio = false, .rotationDegrees = 90});
    const QString output = path("upright.mp4");
    m_tools.compress(source, output, {.targetHeight = 360, .videoKbps = 300}, {}, m_cancelled);
    const auto streams = streamsOf(output);
    ASSERT_EQ(streams.size(), 1u);
    // The video is shown as 360x640. At height 360 the width is 360 * 360 / 640 = 202.5, and the
    // nearest even number is 202. The turn is now in the pixels, so the stored size is already
    // upright.
    EXPECT_EQ(streams[0].width, 202);
    EXPECT_EQ(streams[0].height, 360);
}

TEST_F(FfmpegVideoToolsTest, ACancelledOrFailedCompressionLeavesNoFile)
{
    const QString source = video("c.mp4", {.seconds = 3.0});
    const QString output = path("cancelled.mp4");
    // The flag is set from inside the progress callback, once more than a fifth is done. By then
    // the encoder is at work, so this tests stopping midway and not a run cancelled before it
    // began.
    EXPECT_THROW(m_tools.compress(source, output, {}, [&](double f) { if (f > 0.2) m_cancelled = true; },
                                  m_cancelled),
                 PlatformError);
    EXPECT_FALSE(QFile::exists(output));

    // Without this reset the next call could throw because of the old cancel, and the test would
    // not show that a file with sound only is refused.
    m_cancelled = false;
    const QString tone = path("tone.m4a");
    test::writeTestTone(tone, 1.0);
    EXPECT_THROW(m_tools.compress(tone, output, {}, {}, m_cancelled), PlatformError);
    EXPECT_FALSE(QFile::exists(output));
}

} // namespace
} // namespace yorv::plugins
