/*
 * Follows one video through two messenger programs, from the sender's file dialog to the
 * receiver's saved copy. The fixture holds the backend and the temporary folder, and its helpers
 * turn clicks, row actions and property reads into commands to a program's window. Each stage
 * leaves what a later one needs: the cached file must be there before it is played, the player's
 * own length sets the mark for the end of playback, and the saved copy is compared with the cached
 * file. The screenshots are only written, not compared.
 */
#include "tests/support/artifacts.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using yorv::test::artifactsDir;
using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::openListedConversationThroughWindow;
using yorv::test::rowIndexWith;
using yorv::test::rowWith;
using yorv::test::waitUntil;


// Ten random hex digits after the letter keep the two accounts apart on the backend they share.
QString newUsername()
{
    return QStringLiteral("v") + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

// Two people in their own programs against one local backend; each has its
// own data and Downloads folder, and video plays with mpv's null audio.
class VideoUiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_files.isValid());
        ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();
    }

    // Creates the person's Downloads folder and sets the environment first, since the program
    // receives its environment at launch. Returns once the sign-in control is there, so onboarding
    // can follow at once.
    void start(MessengerProcess& messenger, const QString& name, const QString& scheme)
    {
        QDir().mkpath(downloads(name));
        messenger.setEnvironment(QStringLiteral("YORV_DOWNLOADS_DIR"), downloads(name));
        messenger.setEnvironment(QStringLiteral("YORV_MPV_AO"), QStringLiteral("null"));
        ASSERT_TRUE(messenger.start(backend.url(), backend.anonKey(), scheme)) << messenger.errorText().toStdString();
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Sign In"), std::chrono::seconds(60)));
    }

    QString downloads(const QString& name) const { return m_files.filePath(QStringLiteral("downloads_") + name); }

    // A fatal failure inside the shared helper does not stop the test by itself; the caller's
    // ASSERT_NO_FATAL_FAILURE does.
    void onboard(MessengerProcess& messenger, const QString& username)
    { yorv::test::onboardThroughWindow(messenger, username); }

    void openConversationWith(MessengerProcess& messenger, const QString& username)
    {
        yorv::test::openConversationThroughWindow(messenger, username);
    }

    // The row is an index into the current message list, so take it from a fresh read: it goes
    // stale when rows are added or moved.
    bool mediaAction(MessengerProcess& messenger, int row, const QString& action)
    {
        const QJsonObject answer = messenger.command({{QStringLiteral("cmd"), QStringLiteral("invoke")},
                                                      {QStringLiteral("name"), QStringLiteral("Messages")},
                                                      {QStringLiteral("method"), QStringLiteral("activateMediaAction")},
                                                      {QStringLiteral("row"), row},
                                                      {QStringLiteral("text"), action}});
        return answer.value(QStringLiteral("ok")).toBool();
    }

    // Text that is not a number gives 0, so a wait for a minimum value goes on until the property
    // holds a real one.
    int intProperty(MessengerProcess& messenger, const QString& name, const QString& property)
    {
        return messenger.property(name, property).toInt();
    }

    // Both outlive the programs, which are local to the test body and end before the fixture does.
    LocalBackendProcess backend;
    QTemporaryDir m_files;
};

TEST_F(VideoUiTest, AVideoIsCompressedSentShownWithItsThumbnailPlayedToTheEndAndSaved)
{
    MessengerProcess ann;
    MessengerProcess ben;
    ASSERT_NO_FATAL_FAILURE(start(ann, QStringLiteral("ann"), QStringLiteral("light")));
    ASSERT_NO_FATAL_FAILURE(start(ben, QStringLiteral("ben"), QStringLiteral("dark")));
    const QString annName = newUsername();
    const QString benName = newUsername();
    ASSERT_NO_FATAL_FAILURE(onboard(ann, annName));
    ASSERT_NO_FATAL_FAILURE(onboard(ben, benName));
    ASSERT_NO_FATAL_FAILURE(openConversationWith(ann, benName));

    // Five seconds of 720p above 1 MB, so the composer compresses it.
    const QString clip = m_files.filePath(QStringLiteral("harbour.mp4"));
    yorv::test::writeTestVideo(clip, {.width = 1280, .height = 720, .seconds = 5.0, .videoKbps = 2500});
    // Stops here when the clip came out too small, rather than later at the missing compression.
    ASSERT_GT(QFileInfo(clip).size(), 1024 * 1024);

    ASSERT_TRUE(ann.click(QStringLiteral("Add attachment")));
    for (const QString& tile : {QStringLiteral("Video"), QStringLiteral("Gallery")}) {
        ASSERT_TRUE(ann.waitForControl(tile)) << ann.visibleNames().join(", ").toStdString();
        ASSERT_TRUE(ann.click(tile));
    }
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("fileNameEdit")));
    // The path goes straight into the name field of Qt's file dialog, with no browsing through
    // folders.
    ASSERT_TRUE(ann.type(QStringLiteral("fileNameEdit"), clip));
    ASSERT_TRUE(ann.pressKey(QStringLiteral("fileNameEdit"), QStringLiteral("Return")));
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Send Video"), std::chrono::seconds(90)))
        << ann.visibleNames().join(", ").toStdString() << ann.output().right(3000).toStdString();
    // The length is waited for on its own, as the preview may open before it is known.
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Duration 00:00:05"), std::chrono::seconds(30)))
        << ann.visibleNames().join(", ").toStdString();
    // Read without a wait: the compression must already be logged by the time the preview shows
    // the length.
    EXPECT_TRUE(ann.output().contains(QStringLiteral("VIDEO COMPRESSED")));
    ann.grab(artifactsDir() + QStringLiteral("/process_video_preview_light.png"));
    ASSERT_TRUE(ann.click(QStringLiteral("preview_send")));

    // Ann's bubble goes from the upload to sent, with the length.
    ASSERT_TRUE(waitUntil([&] {
        // A failed upload could show the length as well, so the row must also be free of "failed".
        const QString row = rowWith(ann.rows(QStringLiteral("Messages")), QStringLiteral("Video"));
        return row.contains(QStringLiteral("Video, 00:05")) && !row.contains(QStringLiteral("failed"));
    }, std::chrono::seconds(90))) << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString();
    ann.grab(artifactsDir() + QStringLiteral("/process_video_bubble_own_light.png"));

    // Ben's copy is downloaded, decrypted and gets its thumbnail.
    ASSERT_NO_FATAL_FAILURE(openListedConversationThroughWindow(ben, annName));
    ASSERT_TRUE(waitUntil([&] {
        // The length alone is not enough, because a row still offering or running a download may
        // show it too.
        const QString row = rowWith(ben.rows(QStringLiteral("Messages")), QStringLiteral("Video"));
        return row.contains(QStringLiteral("Video, 00:05")) && !row.contains(QStringLiteral("download"));
    }, std::chrono::seconds(90))) << ben.rows(QStringLiteral("Messages")).join(" | ").toStdString();
    const QDir thumbnails(ben.dataHome() + QStringLiteral("/video_thumbnails"));
    QString thumbnail;
    ASSERT_TRUE(waitUntil([&] {
        // value(0) gives an empty string for an empty list, which keeps the poll going. The name
        // is stored outside the lambda for the size check that follows.
        thumbnail = thumbnails.entryList({QStringLiteral("thumb_*.jpg")}).value(0);
        return !thumbnail.isEmpty();
    }, std::chrono::seconds(60)));
    // A quarter of the clip's 1280 pixels, so 1280×720 becomes 320×180. An image that can't be
    // decoded has width 0 and fails here as well.
    EXPECT_EQ(QImage(thumbnails.filePath(thumbnail)).width(), 320);
    const QDir cached(ben.dataHome() + QStringLiteral("/cached_videos"));
    const QStringList videos = cached.entryList({QStringLiteral("video_*.mp4")});
    // Exactly one cached video means that it is Ann's, and it makes the at(0) further down valid.
    ASSERT_EQ(videos.size(), 1);
    ben.grab(artifactsDir() + QStringLiteral("/process_video_bubble_received_dark.png"));

    // The full-screen player plays it to the end.
    const int row = rowIndexWith(ben.rows(QStringLiteral("Messages")), QStringLiteral("Video"));
    ASSERT_TRUE(mediaAction(ben, row, QStringLiteral("playVideo")));
    ASSERT_TRUE(ben.waitForControl(QStringLiteral("Position"), std::chrono::seconds(30)))
        << ben.visibleNames().join(", ").toStdString() << ben.output().right(3000).toStdString();
    // The slider counts in milliseconds, and its maximum may be unset until the file is loaded.
    // Five seconds are 5000, accepted from 4500 to 5500 because container and encoder can shift
    // the length a little.
    ASSERT_TRUE(waitUntil([&] { return intProperty(ben, QStringLiteral("Position"), QStringLiteral("maximum")) >= 4500; },
                          std::chrono::seconds(30)));
    const int length = intProperty(ben, QStringLiteral("Position"), QStringLiteral("maximum"));
    EXPECT_LE(length, 5500);
    // The position is sampled, so the very last value may be missed; 300 ms before the end is
    // enough. With a length of 5000 the wait ends at 4700.
    ASSERT_TRUE(waitUntil([&] { return intProperty(ben, QStringLiteral("Position"), QStringLiteral("value")) >= length - 300; },
                          std::chrono::seconds(60)))
        << ben.property(QStringLiteral("Position"), QStringLiteral("value")).toStdString();
    ben.grab(artifactsDir() + QStringLiteral("/process_video_player_dark.png"));
    // Compression on one side and playback on the other went through the media module.
    EXPECT_TRUE(yorv::test::mappedMediaLibraries(ann).contains(QStringLiteral("media.so")));
    // Taken after playback, when the player has had to load its library. The libmpv entry is
    // matched by part of its text, the media module by its whole name.
    const QStringList loaded = yorv::test::mappedMediaLibraries(ben);
    EXPECT_TRUE(loaded.contains(QStringLiteral("media.so")) && !loaded.filter(QStringLiteral("libmpv.so.2")).isEmpty())
        << loaded.join(' ').toStdString();

    // Saved to Ben's own Downloads folder, byte for byte the decrypted copy.
    ASSERT_TRUE(ben.trigger(QStringLiteral("Save to local")));
    QString saved;
    // The saved name is known only by its pattern, so the folder is polled until a match appears.
    ASSERT_TRUE(waitUntil([&] {
        saved = QDir(downloads(QStringLiteral("ben"))).entryList({QStringLiteral("yorv_video_*.mp4")}).value(0);
        return !saved.isEmpty();
    }));
    QFile copy(downloads(QStringLiteral("ben")) + QLatin1Char('/') + saved);
    QFile original(cached.filePath(videos.at(0)));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
    // Equal bytes show that saving copied the cached file as it is, without encoding it again.
    EXPECT_EQ(copy.readAll(), original.readAll());
}

} // namespace
