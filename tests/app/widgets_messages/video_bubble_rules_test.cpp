/*
 * Checks what a video bubble decides from a message row, without drawing it: which overlay it
 * shows, what it writes during an upload, which length it shows and which file it plays. The rows
 * come from one builder that sets the message status, the two transfer states and the path; each
 * test then changes what it needs and compares the answers of VideoMessageBubble's static
 * functions. Tests whose answers depend on files first point the documents folder at a temporary
 * one. That override is static and outlasts a test, so they reset it at their end.
 */
#include "tests/app/widgets_messages/message_test_rows.h"

#include "platform/app_folders.h"
#include "services/media/video_message_service.h"
#include "widgets/message_bubble/video_message_bubble.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using yorv::test::messageRow;
using Overlay = VideoMessageBubble::Overlay;

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kRemote = QStringLiteral("http://127.0.0.1:9/storage/v1/object/public/media_files/x.enc");

// An empty upload or download leaves that state unset, which the rules treat differently from any
// named state. The default path is a plain local one: on a received row it stands for a path the
// sender chose, so received cases that need a download address pass kRemote instead.
Message video(const QString& status, std::optional<QString> upload, std::optional<QString> download,
              std::optional<QString> path = QStringLiteral("/data/video_messages/clip.mp4"))
{
    Message row = messageRow(kMe, QString(), QDateTime::currentDateTime(), 1, status, QStringLiteral("video"));
    row.uploadStatus = upload;
    row.downloadStatus = download;
    row.mediaPath = path;
    row.mediaDuration = 65000;
    return row;
}

TEST(VideoBubbleRules, TheOverlayIsTheFirstStateThatFits)
{
    QTemporaryDir documents;
    // Must come before the table below is built: downloaded() works out its path and writes its
    // copy in the documents folder while the cases are being initialised.
    yorv::platform::AppFolders::setOverride(documents.path());
    struct Case {
        const char* name;
        bool isMe;
        Message row;
        Overlay overlay;
    };
    Message temporary = video("sent", QStringLiteral("completed"), {});
    // Status and upload are the same as in the "own sent" case, which gives Play, so the id alone
    // has to turn this row into Upload.
    temporary.id = QStringLiteral("temp_1");
    // Own rows are judged by upload and message status together: a completed upload still gives
    // SendAgain when the status is "failed". Received rows are judged by download state and path
    // together: "completed" gives Play when the path is the downloaded copy, but DownloadFailed
    // when it is the builder's default path.
    const Case cases[] = {
        {"own upload failed", true, video("failed", QStringLiteral("failed"), {}), Overlay::SendAgain},
        {"own upload cancelled while sending", true, video("sending", QStringLiteral("cancelled"), {}), Overlay::SendAgain},
        {"own preparing", true, video("sending", QStringLiteral("pending"), {}), Overlay::Upload},
        {"own uploading", true, video("uploading", QStringLiteral("uploading"), {}), Overlay::Upload},
        {"own temporary row", true, temporary, Overlay::Upload},
        {"own sent", true, video("sent", QStringLiteral("completed"), {}), Overlay::Play},
        {"own failed insert after upload", true, video("failed", QStringLiteral("completed"), {}), Overlay::SendAgain},
        {"own failed before the hand-over", true, video("failed", QStringLiteral("pending"), {}), Overlay::SendAgain},
        {"received without download state", false, video("delivered", {}, {}, kRemote), Overlay::Play},
        {"received at a path of the sender's choosing", false, video("delivered", {}, {}), Overlay::DownloadFailed},
        {"received completed at a path of the sender's choosing", false, video("delivered", {}, QStringLiteral("completed")),
         Overlay::DownloadFailed},
        {"received downloading", false, video("delivered", {}, QStringLiteral("downloading"), kRemote), Overlay::Download},
        {"received queued", false, video("delivered", {}, QStringLiteral("pending"), kRemote), Overlay::Download},
        {"received failed", false, video("delivered", {}, QStringLiteral("failed"), kRemote), Overlay::DownloadFailed},
        {"received cancelled", false, video("delivered", {}, QStringLiteral("cancelled"), kRemote), Overlay::DownloadFailed},
        {"received completed", false, yorv::test::downloaded(video("delivered", {}, {})), Overlay::Play},
        {"received paused", false, video("delivered", {}, QStringLiteral("paused"), kRemote), Overlay::None},
        // A peer's "failed" upload is not ours to send again.
        {"received with a failed upload mark", false, video("delivered", QStringLiteral("failed"), {}, kRemote), Overlay::Play},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VideoMessageBubble::overlayFor(c.row, c.isMe), c.overlay) << c.name;
    // Reset while the temporary folder still exists; it is deleted when documents goes out of
    // scope.
    yorv::platform::AppFolders::setOverride(QString());
}

TEST(VideoBubbleRules, UploadTextFollowsTheUploadThenTheStatus)
{
    struct Case {
        const char* status;
        std::optional<QString> upload;
        double progress;
        const char* text;
    };
    // An upload state decides the text when there is one, otherwise the message status does. The
    // percentage is rounded, not cut: 0.426 is 42.6 and reads 43%. Without an upload state, a
    // progress of 0 gives "Sending..." with no number.
    const Case cases[] = {
        {"sending", QStringLiteral("pending"), 0.0, "Preparing..."},
        {"uploading", QStringLiteral("uploading"), 0.5, "Uploading 50%..."},
        {"uploading", QStringLiteral("uploading"), 0.426, "Uploading 43%..."},
        {"inserting", QStringLiteral("completed"), 1.0, "Uploaded"},
        {"sending", std::nullopt, 0.25, "Sending 25%..."},
        {"encrypting", std::nullopt, 0.0, "Sending..."},
    };
    for (const Case& c : cases) {
        Message row = video(QString::fromLatin1(c.status), c.upload, {});
        row.uploadProgress = c.progress;
        EXPECT_EQ(VideoMessageBubble::uploadStatusText(row), QString::fromLatin1(c.text)) << c.status;
    }
}

TEST(VideoBubbleRules, DurationTextAndBadge)
{
    // Milliseconds are cut to whole seconds, so 599999 stays at 09:59. The hours part appears from
    // 3600000 on and does not wrap at a day, as 360000000 gives 100 hours. A negative length reads
    // as zero.
    const std::pair<qint64, const char*> durations[] = {
        {0, "00:00"},         {999, "00:00"},          {65000, "01:05"},          {599999, "09:59"},
        {3600000, "01:00:00"}, {3723000, "01:02:03"}, {360000000, "100:00:00"}, {-5000, "00:00"},
    };
    for (const auto& [ms, text] : durations)
        EXPECT_EQ(VideoMessageBubble::formatDuration(ms), QString::fromLatin1(text)) << ms;

    Message sent = video("sent", QStringLiteral("completed"), {});
    sent.mediaDuration = 3723000;
    EXPECT_EQ(VideoMessageBubble::durationBadge(sent), QStringLiteral("01:02:03"));
    // The builder gives this row a length of 65000, so the empty badge comes from its sending
    // state and not from a missing length.
    Message sending = video("sending", QStringLiteral("uploading"), {});
    EXPECT_EQ(VideoMessageBubble::durationBadge(sending), QString()) << "no length while sending";
    Message unknown = video("delivered", {}, {});
    // With no length known the badge stays empty instead of showing 00:00.
    unknown.mediaDuration.reset();
    EXPECT_EQ(VideoMessageBubble::durationBadge(unknown), QString());
}

TEST(VideoBubbleRules, ThePlayedFileIsTheLocalOneOrTheDownloadedCopy)
{
    QTemporaryDir documents;
    yorv::platform::AppFolders::setOverride(documents.path());
    // The row and the files made below share this id, since a received video's copy is found by a
    // name built from it.
    const QString id = yorv::test::messageUuid();
    const QString cached = QDir(documents.path()).filePath(QStringLiteral("cached_videos"));
    ASSERT_TRUE(QDir().mkpath(cached));
    // True only if the one byte was written. The file closes on return, so it is on disk before
    // the next question is asked.
    const auto touch = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
    };
    const QString own = documents.filePath(QStringLiteral("own.mp4"));
    ASSERT_TRUE(touch(own));

    Message mine = video("sent", QStringLiteral("completed"), {}, own);
    EXPECT_EQ(VideoMessageBubble::pathToPlay(mine, true), own);
    mine.mediaPath = documents.filePath(QStringLiteral("gone.mp4"));
    EXPECT_EQ(VideoMessageBubble::pathToPlay(mine, true), QString()) << "a missing own file";
    // The path is set but holds an empty string, a different case from having no path at all.
    mine.mediaPath = QString();
    EXPECT_EQ(VideoMessageBubble::pathToPlay(mine, true), QString());

    // The download state stays at "downloading" to the end of the test, so the answers below
    // change only with the files that appear in the cached folder.
    Message received = video("delivered", {}, QStringLiteral("downloading"), kRemote);
    received.id = id;
    EXPECT_EQ(VideoMessageBubble::pathToPlay(received, false), QString()) << "not downloaded yet";
    const QString webm = QDir(cached).filePath(id + QStringLiteral(".webm"));
    ASSERT_TRUE(touch(webm));
    EXPECT_EQ(VideoMessageBubble::pathToPlay(received, false), webm);
    const QString mov = QDir(cached).filePath(id + QStringLiteral(".mov"));
    ASSERT_TRUE(touch(mov));
    EXPECT_EQ(VideoMessageBubble::pathToPlay(received, false), mov) << ".mov comes before .webm";
    // The copies are made from the last choice to the first and none is removed, so each new one
    // has to win over those already there: .webm, then .mov, then this one.
    const QString downloaded = QDir(cached).filePath(QStringLiteral("video_") + id + QStringLiteral(".mp4"));
    ASSERT_TRUE(touch(downloaded));
    EXPECT_EQ(VideoMessageBubble::pathToPlay(received, false), downloaded) << "the download's own name first";

    // An id that is no id never names a file.
    received.id = QStringLiteral("../") + id;
    EXPECT_EQ(VideoMessageBubble::pathToPlay(received, false), QString());
    yorv::platform::AppFolders::setOverride(QString());
}

} // namespace
