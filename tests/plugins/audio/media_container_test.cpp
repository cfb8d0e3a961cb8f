/*
 * Checks how media files are told apart by their content. The first test gives hand-built leading
 * bytes to mediaContainerOf and compares the container it returns. The second writes real and
 * forged files to a temporary folder and asks isVoiceNoteFile and isSentVideoFile about them, so
 * that the answer has to come from the bytes and not from the file name.
 */
#include "platform/media_container.h"
#include "plugins/media_encoding/aac_m4a_writer.h"
#include "tests/support/hostile_media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/media_probe.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using yorv::platform::MediaContainer;
using namespace yorv::test;

namespace {

// A file type box that says it is `declared` bytes long.
QByteArray fileTypeBox(const QByteArray& major, quint32 declared = 24)
{
    // These four bytes only hold the place of the size, which is then written over them in
    // big-endian order, as ISO media boxes store it.
    QByteArray box(4, '\0');
    qToBigEndian(declared, box.data());
    // The box really is 24 bytes: size 4, type 4, major brand 4, minor version 4 and two
    // compatible brands of 4 each. The default of `declared` is therefore the true size, and
    // another value makes the header lie.
    return box + "ftyp" + major + QByteArray(4, '\0') + "isomM4A ";
}

QString write(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

} // namespace

TEST(MediaContainer, IsToldFromTheFirstBytesAlone)
{
    struct Case {
        const char* name;
        QByteArray head;
        MediaContainer container;
    };
    // Neighbouring rows differ in one detail, to pin down what decides. AVI and WAV share the RIFF
    // start and part only at the form type in byte 8. Size 25 is refused because brands are 4
    // bytes each, so a whole box is a multiple of 4. The old QuickTime movie has no file type box:
    // its size 0x1c is 28, which is 4 + 4 + 20.
    const QList<Case> cases{
        {"an M4A file type box", fileTypeBox("M4A "), MediaContainer::isoMedia},
        {"a QuickTime file type box", fileTypeBox("qt  "), MediaContainer::isoMedia},
        {"an old QuickTime movie", QByteArray::fromHex("0000001c") + "moov" + QByteArray(20, '\0'), MediaContainer::isoMedia},
        {"Matroska or WebM", QByteArray::fromHex("1a45dfa3") + QByteArray(28, '\0'), MediaContainer::matroska},
        {"AVI", "RIFF" + QByteArray(4, '\x10') + "AVI LIST", MediaContainer::avi},
        {"a WAV file", "RIFF" + QByteArray(4, '\x10') + "WAVEfmt ", MediaContainer::unknown},
        {"a file type box too large", fileTypeBox("M4A ", 0x100000), MediaContainer::unknown},
        {"a file type box too small", fileTypeBox("M4A ", 8), MediaContainer::unknown},
        {"a file type box of an odd size", fileTypeBox("M4A ", 25), MediaContainer::unknown},
        {"a brand that is not text", fileTypeBox(QByteArray::fromHex("00ff0102")), MediaContainer::unknown},
        {"cut short", fileTypeBox("M4A ").left(10), MediaContainer::unknown},
        {"an M3U playlist", "#EXTM3U\nhttp://127.0.0.1/a.m4a\n", MediaContainer::unknown},
        {"an edit list", "# mpv EDL v0\n/etc/hostname\n", MediaContainer::unknown},
        {"a JPEG picture", QByteArray::fromHex("ffd8ffe000104a464946"), MediaContainer::unknown},
        {"nothing", {}, MediaContainer::unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(yorv::platform::mediaContainerOf(c.head), c.container) << c.name;
}

TEST(MediaContainer, OnlyMpeg4AudioIsAVoiceNoteAndOnlyOurVideoKindsAreVideos)
{
    QTemporaryDir dir;
    const QString note = dir.filePath(QStringLiteral("note.m4a"));
    {
        // The writer lives in its own block, so it is finished and destroyed before the note is
        // read below.
        yorv::plugins::AacM4aWriter writer(note, {});
        const QByteArray pcm = sinePcm(0.3);
        writer.write({reinterpret_cast<const int16_t*>(pcm.constData()), static_cast<size_t>(pcm.size() / 2)});
        writer.finish();
    }
    const QString video = dir.filePath(QStringLiteral("clip.mp4"));
    writeTestVideo(video, {.width = 160, .height = 120, .seconds = 0.5});
    // The name says M4A but the brand says QuickTime. It must count as a video and not as a voice
    // note.
    const QString movie = write(dir, QStringLiteral("movie.m4a"), fileTypeBox("qt  ") + QByteArray(64, '\0'));
    EXPECT_TRUE(yorv::platform::isVoiceNoteFile(note));
    EXPECT_FALSE(yorv::platform::isVoiceNoteFile(movie)) << "a QuickTime movie is no voice note";
    EXPECT_TRUE(yorv::platform::isSentVideoFile(video));
    EXPECT_TRUE(yorv::platform::isSentVideoFile(movie));
    for (const HostileMediaFile& hostile : hostileMediaFiles(QUrl(QStringLiteral("http://127.0.0.1:9")), note)) {
        // Each round writes over the same path, since WriteOnly empties the file first. The
        // harmless name stays the same and only the content changes.
        const QString path = write(dir, QStringLiteral("hostile.m4a"), hostile.bytes);
        EXPECT_FALSE(yorv::platform::isVoiceNoteFile(path)) << hostile.name;
        EXPECT_FALSE(yorv::platform::isSentVideoFile(path)) << hostile.name;
    }
    // Not regular files: a folder, a missing file.
    EXPECT_FALSE(yorv::platform::isVoiceNoteFile(dir.path()));
    EXPECT_FALSE(yorv::platform::isVoiceNoteFile(dir.filePath(QStringLiteral("gone.m4a"))));
    EXPECT_EQ(yorv::platform::mediaContainerOfFile(dir.path()), MediaContainer::unknown);
}
