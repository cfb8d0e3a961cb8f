/*
 * Feeds generated sine samples to AacM4aWriter and probes the resulting M4A files for codec, rate,
 * channels, length and loudness. A writer gets its path when built, takes samples through write()
 * and is closed by finish(), after which another write() throws. The remaining cases destroy a
 * writer before finish() and name a folder that does not exist.
 */
#include "platform/platform_error.h"
#include "plugins/media_encoding/aac_m4a_writer.h"
#include "tests/support/media_probe.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using yorv::plugins::AacM4aWriter;
using namespace yorv::test;

namespace {

void writePcm(AacM4aWriter& writer, const QByteArray& pcm, int chunkBytes)
{
    for (qsizetype at = 0; at < pcm.size(); at += chunkBytes) {
        // The last chunk is cut to what is left. 2.5 s of 16-bit mono at 44100 Hz is 220500 bytes,
        // so chunks of 8002 bytes make 27 full writes and one of 4446.
        const qsizetype bytes = std::min<qsizetype>(chunkBytes, pcm.size() - at);
        writer.write({reinterpret_cast<const int16_t*>(pcm.constData() + at), static_cast<size_t>(bytes / 2)});
    }
}

} // namespace

// Chunks of odd sizes (not multiples of the encoder's 1024-sample frame)
// must still give a file of the whole length.
TEST(AacM4aWriter, WritesAacLcMonoAt44kHzOfTheWholeLength)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("note.m4a"));
    for (const int chunk : {2 * 441, 2 * 4000 + 2, 2 * 44100}) {
        QFile::remove(path);
        AacM4aWriter writer(path, {});
        writePcm(writer, sinePcm(2.5), chunk);
        writer.finish();
        const AudioProbe probe = probeAudio(path);
        ASSERT_TRUE(probe.error.isEmpty()) << probe.error.toStdString();
        EXPECT_EQ(probe.codec, QStringLiteral("aac"));
        EXPECT_EQ(probe.profile, QStringLiteral("LC"));
        EXPECT_TRUE(probe.container.contains(QLatin1String("m4a"))) << probe.container.toStdString();
        EXPECT_EQ(probe.sampleRate, 44100);
        EXPECT_EQ(probe.channels, 1);
        EXPECT_NEAR(probe.bitRate, 64000, 8000);
        // 0.06 s is 2646 samples, about two and a half encoder frames, which leaves room for
        // padding but not for a lost chunk.
        EXPECT_NEAR(probe.durationSeconds, 2.5, 0.06) << "chunk " << chunk;
        EXPECT_GT(probe.peak, 0.3); // the sine, not silence (AAC overshoots a pure tone)
        EXPECT_EQ(writer.framesWritten(), 2.5 * 44100);
    }
}

TEST(AacM4aWriter, AFileWithoutFinishIsNotAnM4aAndAFolderThatIsMissingFails)
{
    QTemporaryDir dir;
    EXPECT_THROW(AacM4aWriter(dir.filePath(QStringLiteral("missing/x.m4a")), {}), yorv::platform::PlatformError);

    const QString path = dir.filePath(QStringLiteral("cut.m4a"));
    {
        AacM4aWriter writer(path, {});
        writePcm(writer, sinePcm(0.5), 4096);
    }
    // Either outcome passes: the probe reports an error, or it finds no more than 0.4 s of the 0.5
    // s written.
    EXPECT_FALSE(probeAudio(path).error.isEmpty() && probeAudio(path).durationSeconds > 0.4);
}

TEST(AacM4aWriter, WritingAfterFinishFails)
{
    QTemporaryDir dir;
    AacM4aWriter writer(dir.filePath(QStringLiteral("done.m4a")), {});
    writer.finish();
    const int16_t sample = 0;
    EXPECT_THROW(writer.write({&sample, 1}), yorv::platform::PlatformError);
}
