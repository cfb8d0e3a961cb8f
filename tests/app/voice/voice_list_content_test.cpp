/*
 * Checks the voice notes of the message list on three levels. The first tests build the bubble
 * content from a row and read its actions, spoken text and pixels. The next hand action names to
 * MediaBubbleActions and follow them through the shared VoiceMessageManager to a scripted player,
 * whose log shows what was asked of it. The last drive a whole MessageListView with clicks, drags
 * and keys. The documents folder, registered playback, manager, download manager and theme are
 * shared by the process, so tests that change them put them back. The folder override must stand
 * before a downloaded note is made, as the note's path is worked out from it.
 */
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "providers/audio_playback.h"
#include "screens/media/media_bubble_actions.h"
#include "services/media/background_download_manager.h"
#include "tests/app/voice/fake_audio.h"
#include "tests/app/widgets_messages/message_test_rows.h"
#include "tests/support/artifacts.h"
#include "tests/support/wait.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"
#include "widgets/message_bubble/media_bubble.h"
#include "widgets/message_list/message_item_delegate.h"
#include "widgets/voice/voice_message_content.h"
#include "widgets/voice/voice_seek_drag.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace yorv::test;

namespace {

// The two sides of the conversation. Rows sent by kPeer are received notes, while kMe is what the
// views and MediaBubbleActions are told is the current user.
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");

// Makes one row whose transfer state is exactly what the caller gives. An empty optional stands
// for a row that says nothing of a download, which is a different case from a status of "failed"
// or a progress of 0.0.
Message voiceRow(std::optional<QString> download, std::optional<double> progress, QString path,
                 QString waveform = QStringLiteral("[0.2,0.9,0.4,0.7]"))
{
    // The sender is kPeer even when a test wants the user's own note; contentFor takes that
    // separately, as isMe.
    Message row = messageRow(kPeer, QString(), QDateTime::currentDateTime(), 1, QStringLiteral("delivered"),
                             QStringLiteral("voice"));
    row.downloadStatus = download;
    row.downloadProgress = progress;
    row.mediaPath = path;
    // In milliseconds: 3000 is what the tests below expect to read as "0:03".
    row.mediaDuration = 3000;
    row.waveformData = waveform;
    return row;
}

// Where a received note's download leaves it, in the documents folder of
// the moment: the only file a received note plays from.
QString downloadedCopyPath(const QString& messageId)
{
    // The folder is looked up on each call, not kept, so a path made before an override is set
    // would point into another folder than one made after it.
    const QString folder = QDir(yorv::platform::AppFolders::documentsDir()).filePath(QStringLiteral("cached_voices"));
    // Opening a file for writing does not create its parent folders, so the folder is made here
    // before a caller writes the stub.
    QDir().mkpath(folder);
    return QDir(folder).filePath(QStringLiteral("voice_") + messageId + QStringLiteral(".m4a"));
}

// A received note downloaded into place, its file a playable stub.
Message downloadedNote()
{
    // The row comes first, without a path, because the file is named after the row's id.
    Message row = voiceRow(QStringLiteral("completed"), 1.0, QString());
    row.mediaPath = downloadedCopyPath(row.id);
    // EXPECT rather than ASSERT, since a fatal gtest assertion can be used only in a function that
    // returns void.
    EXPECT_TRUE(writeVoiceNoteStub(*row.mediaPath));
    return row;
}

// A documents folder of its own for one test.
class DocumentsFolder {
public:
    // The temporary folder is a member, so it exists before the constructor body runs and is
    // removed after the destructor body. The override therefore never outlasts the folder it
    // names. Rows that need it must be made while this object is alive.
    DocumentsFolder() { yorv::platform::AppFolders::setOverride(m_dir.path()); }
    ~DocumentsFolder() { yorv::platform::AppFolders::setOverride(QString()); }
    QString filePath(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

// Builds new content on each call, from the row and whatever the shared playback state is at that
// moment. Tests that wait for a change call it again inside the wait instead of holding on to one
// object.
std::unique_ptr<MediaBubbleContent> contentFor(const Message& row, bool isMe = false)
{
    const QFont font;
    const AppColorScheme scheme = AppTheme::lightTheme().colorScheme;
    auto content = MediaBubbles::create(BubbleKind::Voice, {row, isMe, scheme, font});
    // The result may be null, so it is measured only when there is one, and a caller can assert on
    // it. The measuring is done here, before any test asks for rectangles or paints.
    if (content)
        content->measure(400);
    return content;
}

// Keeps the order of the actions, which the tests rely on: value(0) is the action of the control,
// and an empty list gives an empty string there instead of a crash.
QStringList names(const QList<MediaBubbleAction>& actions)
{
    QStringList out;
    for (const MediaBubbleAction& action : actions)
        out.append(action.name);
    return out;
}

// The origin is away from zero, so a rectangle worked out without adding it would show up in the
// checks. The area spans x 10 to 249 and y 20 to 71 and fits in the 300 by 100 images painted
// below.
const QRect kRect(10, 20, 240, 52);

} // namespace

// Goes through the mapping from control to action name by itself, with no row or painting. The
// upload ring is the one control tried with two kinds of data: while the upload is unfinished it
// cancels, and once the status is "completed" there is nothing left to cancel and the name is
// empty.
TEST(VoiceListContent, TheControlsActionFollowsItsState)
{
    VoiceBubbleData uploading;
    VoiceBubbleData uploaded;
    uploaded.uploadStatus = QStringLiteral("completed");
    // Each case refers to one of the two data objects above instead of copying it, so those must
    // outlive the list.
    struct Case {
        VoiceControl control;
        const VoiceBubbleData& data;
        const char* action;
    };
    const QList<Case> cases{
        {VoiceControl::UploadRing, uploading, "cancelUpload"},
        {VoiceControl::UploadRing, uploaded, ""},
        {VoiceControl::RetrySend, uploading, "retrySend"},
        {VoiceControl::DownloadRing, uploading, "cancelDownload"},
        {VoiceControl::RetryDownload, uploading, "retryDownload"},
        {VoiceControl::Play, uploading, "toggleVoice"},
        {VoiceControl::Pause, uploading, "toggleVoice"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VoiceMessageContent::controlAction(c.control, c.data), QString::fromLatin1(c.action))
            << VoiceBubbleRules::controlName(c.control).toStdString();
}

TEST(VoiceListContent, AReceivedNoteOffersTheTransferOrPlayAndSeekTargets)
{
    // A progress of 0.43 is spoken as 43%. While the file is on its way the list of actions holds
    // the cancel and the speed chip but no seek target, as there is nothing to seek in yet.
    const auto downloading = contentFor(voiceRow(QStringLiteral("downloading"), 0.43, QStringLiteral("https://x/a.enc")));
    ASSERT_TRUE(downloading);
    EXPECT_EQ(names(downloading->actions(kRect)), QStringList({QStringLiteral("cancelDownload"), QStringLiteral("voiceSpeed")}));
    EXPECT_TRUE(downloading->accessibleText().startsWith(QStringLiteral("Voice message, 0:03, downloading 43%, speed ")))
        << downloading->accessibleText().toStdString();

    // The progress of 0.2 left over from the broken transfer does not matter: the status decides,
    // and the control becomes a retry.
    const auto failed = contentFor(voiceRow(QStringLiteral("failed"), 0.2, QStringLiteral("https://x/a.enc")));
    EXPECT_EQ(names(failed->actions(kRect)).value(0), QStringLiteral("retryDownload"));
    EXPECT_TRUE(failed->accessibleText().contains(QStringLiteral("download failed")));

    // Must be declared before downloadedNote is called, and stays to the end of the test because
    // the addresses further down are made from it too.
    const DocumentsFolder documents;
    const auto ready = contentFor(downloadedNote());
    const QList<MediaBubbleAction> actions = ready->actions(kRect);
    // The order is part of the check: the indexes used below take 0 as the control, 1 as the chip
    // and 2 as the seek target.
    EXPECT_EQ(names(actions), QStringList({QStringLiteral("toggleVoice"), QStringLiteral("voiceSpeed"),
                                           QString::fromLatin1(VoiceSeekDrag::kTarget)}));
    EXPECT_TRUE(kRect.contains(actions[0].rect));
    // One seek target over the bars, reaching a little past both ends and
    // clear of the control and the chip.
    const QRect bars = static_cast<const VoiceMessageContent&>(*ready).waveformRect(kRect);
    // The expected rectangle is computed from the painted bars by the same helper that widens
    // them, so the target cannot drift away from the waveform unnoticed.
    EXPECT_EQ(actions[2].rect, VoiceSeekDrag::targetAround(bars));
    EXPECT_FALSE(actions[2].rect.intersects(actions[0].rect));
    EXPECT_FALSE(actions[2].rect.intersects(actions[1].rect));
    // The first 22 characters end with the "s" of "speed". That the speed follows the length
    // directly shows that a ready, idle note speaks of no transfer and no position.
    EXPECT_EQ(ready->accessibleText().left(22), QStringLiteral("Voice message, 0:03, s"));
    EXPECT_FALSE(ready->animates());

    // A sender's address that names a file of the user's own is a failed
    // download, whatever the row says; the user's own note plays from it.
    for (const QString& address : {documents.filePath(QStringLiteral("secret.m4a")),
                                   QStringLiteral("file:///home/me/secret.m4a"), QStringLiteral("notes/secret.m4a")}) {
        // The row claims a finished download at 1.0, so the address is the one thing that can turn
        // the control into a retry.
        Message peers = voiceRow(QStringLiteral("completed"), 1.0, address);
        EXPECT_EQ(names(contentFor(peers)->actions(kRect)).value(0), QStringLiteral("retryDownload")) << address.toStdString();
        EXPECT_TRUE(contentFor(peers)->accessibleText().contains(QStringLiteral("download failed")));
        // The same address without any status: a row that makes no claim must not fall through to
        // being playable either.
        peers.downloadStatus.reset();
        EXPECT_EQ(names(contentFor(peers)->actions(kRect)).value(0), QStringLiteral("retryDownload")) << address.toStdString();
    }
    // No file is written at this path, so an own note is offered for playing by its path alone,
    // without a look at the disk. With isMe true the rule about the voice folder does not apply.
    const Message own = voiceRow(std::nullopt, std::nullopt, documents.filePath(QStringLiteral("mine.m4a")));
    EXPECT_EQ(names(contentFor(own, true)->actions(kRect)).value(0), QStringLiteral("toggleVoice"));
}

// Nothing of a received note has arrived yet: its ring turns, and the list
// keeps painting it; once some has arrived the ring shows how much.
TEST(VoiceListContent, ANoteDownloadingAtNothingYetTurnsItsRing)
{
    // Status "pending" with progress 0.0 is spoken as "downloading 0%" and can already be
    // cancelled, just like a transfer that has begun.
    const auto waiting = contentFor(voiceRow(QStringLiteral("pending"), 0.0, QStringLiteral("https://x/a.enc")));
    EXPECT_TRUE(waiting->animates());
    EXPECT_TRUE(waiting->accessibleText().contains(QStringLiteral("downloading 0%"))) << waiting->accessibleText().toStdString();
    EXPECT_EQ(names(waiting->actions(kRect)).value(0), QStringLiteral("cancelDownload"));
    // With 0.42 arrived the ring is a fixed arc, so the list need not keep repainting the row.
    const auto started = contentFor(voiceRow(QStringLiteral("downloading"), 0.42, QStringLiteral("https://x/a.enc")));
    EXPECT_FALSE(started->animates());
    // Two paints a moment apart show the turning arc in different places.
    const auto paintAt = [&](const MediaBubbleContent& content) {
        QImage image(300, 100, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        content.paint(painter, kRect, {Qt::white, Qt::black});
        // Only the square of the control at the top left is compared, so a difference elsewhere in
        // the bubble cannot pass for a turning ring.
        return image.copy(QRect(kRect.topLeft(), QSize(VoiceMessageContent::kControl, VoiceMessageContent::kControl)));
    };
    // One frame is kept and new ones are painted until one differs. A single second paint could
    // fall too soon after the first to show a change, while a ring that stands still makes the
    // wait run out.
    const QImage first = paintAt(*waiting);
    ASSERT_TRUE(waitUntil([&] { return paintAt(*waiting) != first; }));
}

TEST(VoiceListContent, AWaveformFromAPeerThatIsNotLevelsPaintsTheDefaultBars)
{
    // Out of range, too long, not numbers: refused, the bubble still paints.
    QStringList bad{QStringLiteral("[5, 9]"), QStringLiteral("{\"a\":1}"), QStringLiteral("not json")};
    // 201 values that are each in range, so the number of them is the one thing wrong with this
    // waveform.
    QStringList many;
    for (int i = 0; i < 201; ++i)
        many.append(QStringLiteral("0.5"));
    bad.append(QLatin1Char('[') + many.join(QLatin1Char(',')) + QLatin1Char(']'));
    for (const QString& waveform : bad) {
        const auto content = contentFor(voiceRow(QStringLiteral("completed"), 1.0, QStringLiteral("/v.m4a"), waveform));
        ASSERT_TRUE(content);
        QImage image(300, 100, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        content->paint(painter, kRect, {Qt::white, Qt::black});
        painter.end();
        // Looks along one pixel row, 16 pixels below the top of the bubble, at the 140 columns
        // from x 60 to 199. The background is pure white at 255, and a grey below 230 counts as
        // part of a bar. If a refused waveform left the area blank the count would be 0; more than
        // 10 is asked for.
        int dark = 0;
        for (int x = 60; x < 200; ++x)
            dark += qGray(image.pixel(x, 36)) < 230 ? 1 : 0;
        EXPECT_GT(dark, 10) << waveform.toStdString();
    }
}

namespace {

// The list's actions against the shared manager with a scripted player.
class VoiceListActionsTest : public ::testing::Test {
protected:
    // The folder override comes first because downloadedNote writes below it, and the scripted
    // playback is registered before the shared manager is touched, so that players come from the
    // script. The manager is reset before the watches start, so they begin without the note or
    // speed of an earlier test.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        yorv::platform::AppFolders::setOverride(m_dir.path());
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioPlayback>(m_player);
        VoiceMessageManager::instance().resetForTesting();
        m_playback = watchAudioPlayback(ProviderScope::root());
        m_speed = watchPlaybackSpeed(ProviderScope::root());
        m_row = downloadedNote();
    }
    // Lets go of the two watches before the manager is reset, and takes the scripted playback out
    // of the registry after that. The next test then starts with neither this player nor this
    // folder.
    void TearDown() override
    {
        m_playback.reset();
        m_speed.reset();
        VoiceMessageManager::instance().resetForTesting();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioPlayback>();
        yorv::platform::AppFolders::setOverride(QString());
    }
    // Reads the note as a screen reader would, from content built anew, which makes it usable as
    // the condition of a wait.
    QString spoken() const { return contentFor(m_row)->accessibleText(); }

    QTemporaryDir m_dir;
    // Held here as well as by the registry, so a test can read the log and the list of players
    // directly.
    std::shared_ptr<ScriptedPlayback> m_player = std::make_shared<ScriptedPlayback>();
    std::shared_ptr<AudioPlayback> m_playback;
    std::shared_ptr<CurrentPlaybackSpeed> m_speed;
    Message m_row;
    QWidget m_host;
    // Declared after m_host because it is given that widget's address: members are built in this
    // order and destroyed in the reverse one. The resend callback is null, as these tests send
    // nothing.
    MediaBubbleActions m_actions{&m_host, nullptr, kMe};
};

} // namespace

TEST_F(VoiceListActionsTest, PlaySeekPauseAndSpeedGoThroughTheSharedPlayer)
{
    // With nothing loaded the request is dropped. It must not be kept and carried out once the
    // note starts either, which the later wait for "seek 1500" would not reveal.
    m_actions.handle(m_row, QStringLiteral("seekVoice:0.500"));
    EXPECT_TRUE(m_player->log.filter(QStringLiteral("seek")).isEmpty()) << "nothing is loaded yet";

    m_actions.handle(m_row, QStringLiteral("toggleVoice"));
    ASSERT_TRUE(waitUntil([&] { return m_player->last() != nullptr; }));
    m_player->last()->setState(yorv::platform::AudioPlayer::State::playing);
    // The player reports a length of 3000 ms and a position of 1200 ms. The position is spoken in
    // whole seconds, so 1200 reads as "0:01".
    m_player->last()->report(1200, 3000);
    ASSERT_TRUE(waitUntil([&] { return spoken().contains(QStringLiteral("playing 0:01")); })) << spoken().toStdString();
    EXPECT_EQ(contentFor(m_row)->actions(kRect).value(0).name, QStringLiteral("toggleVoice"));

    // The part after the colon is a fraction of the length: 0.500 of the reported 3000 ms is 1500
    // ms.
    m_actions.handle(m_row, QStringLiteral("seekVoice:0.500"));
    ASSERT_TRUE(waitUntil([&] { return m_player->log.contains(QStringLiteral("seek 1500")); })) << m_player->log.join(" | ").toStdString();

    m_actions.handle(m_row, QStringLiteral("toggleVoice"));
    ASSERT_TRUE(waitUntil([&] { return m_player->log.contains(QStringLiteral("pause")); }));
    // Reads "0:01" whether the position is still the reported 1200 ms or already the 1500 ms
    // sought, so the wait does not hang on which of them is kept.
    ASSERT_TRUE(waitUntil([&] { return spoken().contains(QStringLiteral("paused at 0:01")); })) << spoken().toStdString();

    const double before = VoiceMessageManager::instance().playbackSpeed();
    m_actions.handle(m_row, QStringLiteral("voiceSpeed"));
    const QList<double>& speeds = VoiceMessageManager::allowedSpeeds();
    // The next speed in the list, starting over after the last through the remainder. The expected
    // value is worked out from the allowed speeds, so the test holds when that list changes.
    const double after = speeds[(speeds.indexOf(before) + 1) % speeds.size()];
    ASSERT_TRUE(waitUntil([&] { return m_speed->state() == after; }));
    EXPECT_TRUE(spoken().endsWith(QStringLiteral("speed ") + VoiceBubbleRules::speedText(after))) << spoken().toStdString();
}

// Two notes in the list: the control of B while A plays stops A and plays
// B; again pauses B; once more resumes it. A seek on A then does nothing.
TEST_F(VoiceListActionsTest, TheControlSwitchesNotesPausesAndResumes)
{
    // A second row with a file of its own; both notes are ready to play before the first is
    // tapped.
    Message other = downloadedNote();
    const auto controlOf = [](const Message& row) {
        // The cast holds because contentFor asks for the voice kind of bubble. The content is a
        // temporary that lives until the end of this statement, long enough to read the control,
        // which is returned by value.
        return static_cast<const VoiceMessageContent&>(*contentFor(row)).control();
    };
    m_actions.handle(m_row, QStringLiteral("toggleVoice"));
    ASSERT_TRUE(waitUntil([&] { return controlOf(m_row) == VoiceControl::Pause; }));
    m_actions.handle(other, QStringLiteral("toggleVoice"));
    // Both conditions are in one wait, since there is one playback for all notes: B may show pause
    // only when A has gone back to play.
    ASSERT_TRUE(waitUntil([&] { return controlOf(other) == VoiceControl::Pause && controlOf(m_row) == VoiceControl::Play; }));
    m_actions.handle(other, QStringLiteral("toggleVoice"));
    ASSERT_TRUE(waitUntil([&] { return controlOf(other) == VoiceControl::Play; }));
    m_actions.handle(other, QStringLiteral("toggleVoice"));
    ASSERT_TRUE(waitUntil([&] { return controlOf(other) == VoiceControl::Pause; }));
    // Two loads, one for each note, and one resume. Had the last tap started B from the beginning
    // there would be a third "play " entry instead. The space at the end keeps the filter to
    // entries that carry a path.
    EXPECT_EQ(m_player->log.filter(QStringLiteral("resume")).size(), 1);
    EXPECT_EQ(m_player->log.filter(QStringLiteral("play ")).size(), 2);

    // Gives the loaded note a length, so a wrongly accepted seek would have a target, 0.5 of 2000
    // ms being 1000 ms. The empty log can then be put down to A not being the note loaded.
    m_player->last()->report(500, 2000);
    m_actions.handle(m_row, QStringLiteral("seekVoice:0.5"));
    // Lets queued work run first, so that a late seek would be in the log when it is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_player->log.filter(QStringLiteral("seek")).isEmpty()) << "A is not the note loaded";
}

// The chip shows the one speed all notes share.
TEST_F(VoiceListActionsTest, TheSpeedChipShowsTheSharedSpeed)
{
    // Takes the text after the last "speed ", which is the end of the spoken line.
    const auto chip = [&] { return spoken().section(QStringLiteral("speed "), -1); };
    EXPECT_EQ(chip(), QStringLiteral("1.0×"));
    // Set on the manager and not through the row, yet the taps go on from it: two steps from 0.5
    // in the allowed speeds end at 1.5.
    VoiceMessageManager::instance().setPlaybackSpeed(0.5);
    m_actions.handle(m_row, QStringLiteral("voiceSpeed"));
    m_actions.handle(m_row, QStringLiteral("voiceSpeed"));
    ASSERT_TRUE(waitUntil([&] { return chip() == QStringLiteral("1.5×"); })) << spoken().toStdString();
    EXPECT_EQ(VoiceMessageManager::instance().playbackSpeed(), 1.5);
}

TEST_F(VoiceListActionsTest, ANoteWithoutALocalCopyDoesNotStartThePlayer)
{
    // Three paths that must not be played, in turn: an address on a server, no path, and a local
    // file outside the folder for received notes.
    m_row.mediaPath = QStringLiteral("https://storage.example/voice.enc");
    m_actions.handle(m_row, QStringLiteral("toggleVoice"));
    m_row.mediaPath = std::nullopt;
    m_actions.handle(m_row, QStringLiteral("toggleVoice"));
    // A sender's path to a note of the user's own is never played.
    const QString own = m_dir.filePath(QStringLiteral("own.m4a"));
    // The file really exists and is a valid stub, so the refusal rests on where it lies and not on
    // its being missing.
    ASSERT_TRUE(writeVoiceNoteStub(own));
    m_row.mediaPath = own;
    m_actions.handle(m_row, QStringLiteral("toggleVoice"));
    QCoreApplication::processEvents();
    // Stronger than finding no "play" in the log: a player was not even created for any of the
    // three taps.
    EXPECT_EQ(m_player->players.size(), 0u);
    EXPECT_EQ(m_playback->state().status, AudioPlaybackStatus::idle);
}

namespace {

// A conversation of voice notes in every state the list draws, oldest first;
// the last one, received and downloaded, is the one that plays.
QList<Message> voiceConversation(const QString& file)
{
    // Starts ten minutes back and moves on 10 seconds per row, so the seven rows have rising times
    // that all lie in the past.
    const QDateTime base = QDateTime::currentDateTime().addSecs(-600);
    QList<Message> rows;
    qint64 seq = 0;
    // Appends a row with common values and returns a reference into the list for the caller to
    // adjust. The next append may move the list's storage, so each reference must be finished with
    // before add is called again.
    const auto add = [&](const QString& sender, const QString& status) -> Message& {
        ++seq;
        rows.append(messageRow(sender, QString(), base.addSecs(seq * 10), seq, status, QStringLiteral("voice")));
        Message& row = rows.last();
        row.mediaPath = file;
        row.mediaDuration = 7000;
        row.waveformData = QStringLiteral("[0.1,0.3,0.8,1.0,0.6,0.2,0.5,0.9,0.4,0.2,0.7,0.3]");
        return row;
    };
    Message& uploading = add(kMe, QStringLiteral("sending"));
    uploading.uploadStatus = QStringLiteral("uploading");
    uploading.uploadProgress = 0.6;
    Message& failed = add(kMe, QStringLiteral("failed"));
    failed.uploadStatus = QStringLiteral("cancelled");
    Message& read = add(kMe, QStringLiteral("read"));
    read.uploadStatus = QStringLiteral("completed");
    Message& downloading = add(kPeer, QStringLiteral("delivered"));
    // Received notes that are not complete carry a server address in place of the local file set
    // by add.
    downloading.mediaPath = QStringLiteral("https://storage.example/v.enc");
    downloading.downloadStatus = QStringLiteral("downloading");
    downloading.downloadProgress = 0.35;
    Message& waiting = add(kPeer, QStringLiteral("delivered"));
    waiting.mediaPath = QStringLiteral("https://storage.example/u.enc");
    waiting.downloadStatus = QStringLiteral("pending");
    waiting.downloadProgress = 0.0;
    Message& broken = add(kPeer, QStringLiteral("delivered"));
    broken.mediaPath = QStringLiteral("https://storage.example/w.enc");
    broken.downloadStatus = QStringLiteral("failed");
    broken.waveformData = QStringLiteral("[7, 9]"); // refused: the default bars
    Message& ready = add(kPeer, QStringLiteral("delivered"));
    ready.downloadStatus = QStringLiteral("completed");
    // Needs the id that add has just given the row. A received note plays only from this place, so
    // the file passed in is copied there instead of being named directly.
    ready.mediaPath = downloadedCopyPath(ready.id);
    QFile::copy(file, *ready.mediaPath);
    return rows;
}

// The first viewport point of a row whose tap names an action that starts
// with the prefix.
std::optional<QPoint> pointFor(MessageItemView& list, int row, const QString& prefix)
{
    // Tries points 2 pixels apart, from the top down and from left to right, through the list's
    // own hit test, so the clicks follow the layout without fixed coordinates. A target narrower
    // than 2 pixels could be missed.
    const QRect bubble = list.bubbleRect(row);
    for (int y = bubble.top(); y <= bubble.bottom(); y += 2)
        for (int x = bubble.left(); x <= bubble.right(); x += 2) {
            int hitRow = -1;
            const MessageBubbleLayout::Hit hit = list.hitAt(QPoint(x, y), &hitRow);
            // The hit must belong to the row asked for. A prefix is compared because some actions
            // carry a value, as "seekVoice:0.500" does.
            if (hitRow == row && hit.kind == MessageBubbleLayout::Hit::Kind::Media && hit.link.startsWith(prefix))
                return QPoint(x, y);
        }
    return std::nullopt;
}

// Takes the scripted player, folder and row from the actions fixture and adds the theme as
// parameter, true for dark.
class VoiceListTest : public VoiceListActionsTest, public ::testing::WithParamInterface<bool> {};

} // namespace

// The list's voice rows, clicked and keyed as a user does, in both themes.
TEST_P(VoiceListTest, ClicksAndSpaceReachTheScreenAsVoiceActionsAndPlayingIsDrawn)
{
    const bool dark = GetParam();
    // Applied before the view is built. The theme belongs to the whole process, so the light one
    // is set again at the end.
    AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
    MessageListView view;
    view.setCurrentUserId(kMe);
    view.setContactName(QStringLiteral("Dana"));
    view.resize(520, 900);
    view.setMessages(voiceConversation(*m_row.mediaPath));
    view.show();
    // Points are looked up in viewport coordinates, so the test waits until the list has settled
    // at its bottom, where the playable note is.
    ASSERT_TRUE(waitUntil([&] { return view.listView()->offsetFromBottom() == 0; }));
    QList<QString> seen;
    QObject::connect(&view, &MessageListView::mediaActionRequested, &view, [&](const Message& message, const QString& action) {
        // Records the action before handling it, so the order of the taps can be checked: play is
        // at 0, the chip at 1 and the cancel at 2.
        seen.append(action);
        m_actions.handle(message, action);
    });
    MessageItemView& list = *view.listView();
    // Finds rows by what they hold, so the test does not depend on where the model puts them.
    // Gives -1 when nothing matches, which the asserts below catch.
    const auto rowWhere = [&](const std::function<bool(const Message&)>& match) {
        for (int row = 0; row < view.model()->rowCount(); ++row)
            if (match(view.model()->messageAt(row)))
                return row;
        return -1;
    };
    // The user's own sent note also says "completed", but as its upload status, so this matches
    // just the received one.
    const int ready = rowWhere([](const Message& m) { return m.downloadStatus == QStringLiteral("completed"); });
    const int downloading = rowWhere([](const Message& m) { return m.downloadStatus == QStringLiteral("downloading"); });
    ASSERT_GE(ready, 0);
    ASSERT_GE(downloading, 0);
    ASSERT_TRUE(list.bubbleRect(ready).isValid());

    // The control plays; the repaint follows the shared state.
    const std::optional<QPoint> control = pointFor(list, ready, QStringLiteral("toggleVoice"));
    ASSERT_TRUE(control);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, *control);
    ASSERT_TRUE(waitUntil([&] { return m_player->last() != nullptr; }));
    m_player->last()->setState(yorv::platform::AudioPlayer::State::playing);
    // 2900 ms is spoken as "0:02": seconds are cut off, not rounded up.
    m_player->last()->report(2900, 7000);
    ASSERT_TRUE(waitUntil([&] {
        return view.model()->data(view.model()->index(ready), Qt::AccessibleTextRole).toString().contains(QStringLiteral("playing 0:02"));
    }));

    const QImage image = view.grab().toImage();
    EXPECT_TRUE(image.save(QDir(artifactsDir()).filePath(dark ? QStringLiteral("voice_list_bubbles_dark.png")
                                                              : QStringLiteral("voice_list_bubbles_light.png"))));

    // The chip changes the shared speed; a downloading note offers its cancel.
    const std::optional<QPoint> chip = pointFor(list, ready, QStringLiteral("voiceSpeed"));
    ASSERT_TRUE(chip);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, *chip);
    const std::optional<QPoint> cancel = pointFor(list, downloading, QStringLiteral("cancelDownload"));
    ASSERT_TRUE(cancel);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, *cancel);
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 3; }));
    EXPECT_EQ(seen.value(1), QStringLiteral("voiceSpeed"));
    EXPECT_EQ(seen.value(2), QStringLiteral("cancelDownload"));

    // Space on the playing row pauses it; on a downloading row it does nothing.
    list.setFocus();
    // The key acts on the current row, so that is set first, both here and for the downloading row
    // below.
    list.setCurrentIndex(view.model()->index(ready));
    QTest::keyClick(&list, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return m_player->log.contains(QStringLiteral("pause")); }));
    list.setCurrentIndex(view.model()->index(downloading));
    // Compares the number of actions the view sends out, which shows that the key is ignored by
    // the list itself and not merely by the handler.
    const int before = seen.size();
    QTest::keyClick(&list, Qt::Key_Space);
    EXPECT_EQ(seen.size(), before);
    AppTheme::apply(AppTheme::lightTheme());
}

namespace {

// Sends one mouse event straight to the widget and returns when it has been handled. A move
// carries no button of its own and names the pressed ones in held, as Qt expects; a drag is thus a
// press followed by moves with the left button held.
void sendMouse(QWidget* target, QEvent::Type type, const QPointF& at, Qt::MouseButtons held)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, target->mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

} // namespace

// A press on the waveform seeks at once and every drag step seeks again, to
// the exact place across the bars; past either end is that end, and the
// release seeks no more. Screens of the seek in progress and of a note
// downloading at 0 % go to the artifacts.
TEST_P(VoiceListTest, APressAndEveryDragStepSeekToTheExactPlace)
{
    const bool dark = GetParam();
    AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
    const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
    MessageListView view;
    view.setCurrentUserId(kMe);
    view.setContactName(QStringLiteral("Dana"));
    view.resize(520, 900);
    // Kept for the whole test: the id of the last row finds the playable note, and a changed copy
    // is given to the view at the end.
    const QList<Message> rows = voiceConversation(*m_row.mediaPath);
    view.setMessages(rows);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.listView()->offsetFromBottom() == 0; }));
    QObject::connect(&view, &MessageListView::mediaActionRequested, &view,
                     [&](const Message& message, const QString& action) { m_actions.handle(message, action); });
    MessageItemView& list = *view.listView();
    const int ready = view.model()->rowOfId(rows.last().id);
    ASSERT_GE(ready, 0);
    ASSERT_TRUE(list.activateMediaAction(ready, QStringLiteral("toggleVoice")));
    ASSERT_TRUE(waitUntil([&] { return m_player->last() != nullptr; }));
    // The length has to be known before the drag starts, because a seek is a fraction of it; the
    // wait below makes sure that 7000 ms has reached the shared state.
    m_player->last()->report(1000, 7000);
    ASSERT_TRUE(waitUntil([&] { return m_playback->state().duration.count() == 7000; }));

    const QRect target = list.mediaActionRect(ready, QString::fromLatin1(VoiceSeekDrag::kTarget));
    ASSERT_TRUE(target.isValid());
    // The target reaches kReach past each end of the bars. Taking that off again gives the range
    // in which a position turns into a fraction.
    const QRect bars = target.adjusted(VoiceSeekDrag::kReach, 0, -VoiceSeekDrag::kReach, 0);
    const double y = bars.center().y();
    // Measures with width(), not right(): QRect::right() is left + width - 1, one pixel short of
    // the full fraction. Points are QPointF, so the fraction is not rounded to whole pixels.
    const auto at = [&](double fraction) { return QPointF(bars.left() + fraction * bars.width(), y); };
    const auto seeks = [&] { return m_player->log.filter(QStringLiteral("seek ")); };
    QWidget* surface = list.viewport();

    // The press seeks before any release.
    sendMouse(surface, QEvent::MouseButtonPress, at(0.25), Qt::LeftButton);
    // A quarter of 7000 ms is 1750 ms, and it is asked for while the button is still down.
    ASSERT_TRUE(waitUntil([&] { return seeks().size() == 1; }));
    EXPECT_EQ(seeks().last(), QStringLiteral("seek 1750"));
    struct Step {
        const char* name;
        QPointF to;
        const char* seek;
    };
    // Places across the bars are multiplied by 7000 ms, so 0.6 gives 4200 and 0.1 gives 700.
    // Leaving the row downwards by 300 pixels changes nothing but y and still seeks to 3500.
    // Points beyond the bars are held to 0 and 7000.
    const QList<Step> steps{
        {"a drag step", at(0.6), "seek 4200"},
        {"another, off the row", QPointF(at(0.5).x(), y + 300), "seek 3500"},
        {"past the left edge", QPointF(bars.left() - 60, y), "seek 0"},
        {"past the right edge", QPointF(bars.right() + 200, y), "seek 7000"},
        {"back inside", at(0.1), "seek 700"},
    };
    for (const Step& step : steps) {
        const qsizetype before = seeks().size();
        sendMouse(surface, QEvent::MouseMove, step.to, Qt::LeftButton);
        // Waits for exactly one more entry, so a step that is swallowed, or one that seeks twice
        // before the check, does not pass.
        ASSERT_TRUE(waitUntil([&] { return seeks().size() == before + 1; })) << step.name;
        EXPECT_EQ(seeks().last(), QString::fromLatin1(step.seek)) << step.name;
    }
    // The scripted player logs a seek but reports no new position, so the 700 ms here come from
    // the seek request itself. The picture saved next shows the note at the dragged place.
    ASSERT_TRUE(waitUntil([&] { return m_playback->state().position.count() == 700; }));
    QApplication::processEvents();
    EXPECT_TRUE(view.grab().toImage().save(QDir(artifactsDir()).filePath(QStringLiteral("voice_seek_in_progress_%1.png").arg(theme))));
    sendMouse(surface, QEvent::MouseButtonRelease, at(0.1), Qt::NoButton);
    const qsizetype afterRelease = seeks().size();
    // A move without a held button after the release must not go on seeking.
    sendMouse(surface, QEvent::MouseMove, at(0.9), Qt::NoButton);
    QApplication::processEvents();
    EXPECT_EQ(seeks().size(), afterRelease) << "the release ends the drag";

    // A tap at the right edge is the end, one at the left edge the start.
    for (const auto& [x, seek] : {std::pair{double(bars.left() + bars.width()), "seek 7000"},
                                  std::pair{double(bars.left()), "seek 0"}}) {
        // The right end is taken as left + width, which is the fraction 1 exactly and gives 7000;
        // the left end is 0. Press and release at one spot must give a single seek, not one for
        // each event.
        const qsizetype before = seeks().size();
        sendMouse(surface, QEvent::MouseButtonPress, QPointF(x, y), Qt::LeftButton);
        sendMouse(surface, QEvent::MouseButtonRelease, QPointF(x, y), Qt::NoButton);
        ASSERT_TRUE(waitUntil([&] { return seeks().size() == before + 1; })) << seek;
        EXPECT_EQ(seeks().last(), QString::fromLatin1(seek));
    }

    // The note still waiting for its first bytes turns its ring: the list
    // keeps painting it until its download moves on.
    const auto* delegate = dynamic_cast<const MessageItemDelegate*>(list.itemDelegate());
    ASSERT_NE(delegate, nullptr);
    // Of the rows shown, the one pending at 0.0 is what keeps the delegate animating.
    ASSERT_TRUE(waitUntil([&] { return delegate->isAnimating(); }));
    EXPECT_TRUE(view.grab().toImage().save(QDir(artifactsDir()).filePath(QStringLiteral("voice_downloading_zero_%1.png").arg(theme))));
    // A changed copy of the same rows. The status stays "pending" and just the progress goes to
    // 0.5, so it is the arrival of data, not a new status, that stops the ring.
    QList<Message> moved = rows;
    for (Message& row : moved)
        if (row.downloadStatus == QStringLiteral("pending"))
            row.downloadProgress = 0.5;
    view.setMessages(moved);
    ASSERT_TRUE(waitUntil([&] { return !delegate->isAnimating(); }));
    AppTheme::apply(AppTheme::lightTheme());
}

// Runs each test of the fixture once per theme and ends its name in Light or Dark instead of a
// bare index, which tells a failing theme at a glance.
INSTANTIATE_TEST_SUITE_P(Themes, VoiceListTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("Dark") : std::string("Light");
});

namespace {

// A download manager whose retry fails as its work starts.
class FailingRetries final : public BackgroundDownloadManager {
public:
    // Not what the test is about; it gives no path, so nothing is fetched.
    QCoro::Task<std::optional<QString>> startMediaDownload(QJsonObject, QString, QString, QString) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<void> retryDownload(QString messageId) override
    {
        // Noted before the throw, so the test can tell that a retry arrived even though it fails.
        retried.append(messageId);
        throw std::runtime_error("queue unavailable");
        // Never reached, but a function is a coroutine only if its body holds such a keyword. With
        // it the exception is kept in the task and comes out where the task is awaited; without it
        // the throw would leave the call itself.
        co_return;
    }
    QStringList retried;
};

} // namespace

// The "SEND" chip after a failed note's time sends it again as it stands;
// the red arrow sends it from the beginning; a note without a length is not
// sent from the chip.
TEST(VoiceListResend, TheChipSendsAFailedNoteAsItStandsAndTheArrowFromTheBeginning)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("note.m4a"));
    ASSERT_TRUE(writeVoiceNoteStub(file));
    const QList<Message> rows = voiceConversation(file);
    MessageListView view;
    view.setCurrentUserId(kMe);
    view.resize(520, 900);
    // Handed over newest first here, the reverse of the other tests, so the failed row is looked
    // up below and not counted out.
    view.setMessages(QList<Message>(rows.crbegin(), rows.crend()));
    view.show();
    MessageItemView& list = *view.listView();
    ASSERT_TRUE(waitUntil([&] { return list.offsetFromBottom() == 0; }));
    QList<std::pair<QString, MediaBubbleActions::ResendMode>> resent;
    MediaBubbleActions actions(
        &view,
        [&resent](const Message& message, MediaBubbleActions::ResendMode mode) { resent.append({message.id, mode}); },
        kMe);
    QObject::connect(&view, &MessageListView::mediaActionRequested, &actions, &MediaBubbleActions::handle);
    // Goes by the status of the message. The received note whose download failed does not match,
    // as its own status is "delivered".
    int failed = -1;
    for (int row = 0; row < view.model()->rowCount(); ++row)
        if (view.model()->messageAt(row).status == QLatin1String("failed"))
            failed = row;
    ASSERT_GE(failed, 0);
    const QString id = view.model()->messageAt(failed).id;

    // A real click on the chip.
    const std::optional<QPoint> chip = pointFor(list, failed, QLatin1String(VoiceMessageContent::kResendAction));
    ASSERT_TRUE(chip.has_value());
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, *chip);
    ASSERT_TRUE(waitUntil([&] { return resent.size() == 1; }));
    EXPECT_EQ(resent.at(0), std::make_pair(id, MediaBubbleActions::ResendMode::AsItStands));
    // The arrow's action on the same row, started by name instead of by a click. The result is
    // checked without a wait, so the action has to reach the callback before this call returns.
    EXPECT_TRUE(list.activateMediaAction(failed, QStringLiteral("retrySend")));
    ASSERT_EQ(resent.size(), 2);
    EXPECT_EQ(resent.at(1), std::make_pair(id, MediaBubbleActions::ResendMode::FromTheBeginning));

    // A copy of the failed row without its length, given straight to the handler, which therefore
    // has to refuse it by itself. The count stays at 2.
    Message noLength = view.model()->messageAt(failed);
    noLength.mediaDuration.reset();
    actions.handle(noLength, QLatin1String(VoiceMessageContent::kResendAction));
    EXPECT_EQ(resent.size(), 2);
    // Rows that did not fail have no chip to tap.
    for (int row = 0; row < view.model()->rowCount(); ++row) {
        if (row != failed) {
            EXPECT_FALSE(list.activateMediaAction(row, QLatin1String(VoiceMessageContent::kResendAction))) << row;
        }
    }
}

TEST(VoiceListResend, AFailedRetryOfADownloadSaysSoForTwoSecondsOnlyForAVoiceNote)
{
    // Kept in a local pointer as well, so the list of retried ids can be read after the manager is
    // installed for the process. The instance is cleared again at the end.
    const auto downloads = std::make_shared<FailingRetries>();
    BackgroundDownloadManager::setInstance(downloads);
    QWidget host;
    MediaBubbleActions actions(&host, {}, kMe);
    QList<SnackNotice> notices;
    QObject::connect(&actions, &MediaBubbleActions::notice, [&](const SnackNotice& notice) { notices.append(notice); });
    Message picture = voiceRow(QStringLiteral("failed"), 0.0, QStringLiteral("https://x/p.enc"));
    // The same failed download as a picture. It is retried first and fails in the same way, but
    // its failure is to stay silent.
    picture.type = QStringLiteral("image");
    actions.handle(picture, QStringLiteral("retryDownload"));
    const Message note = voiceRow(QStringLiteral("failed"), 0.0, QStringLiteral("https://x/a.enc"));
    actions.handle(note, QStringLiteral("retryDownload"));
    ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
    // Both ids are there, so the picture's retry did reach the manager and failed; the single
    // notice is not for want of a second failure.
    EXPECT_EQ(downloads->retried, (QStringList{picture.id, note.id}));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.at(0).text, QStringLiteral("Failed to retry download"));
    EXPECT_EQ(notices.at(0).tone, SnackNotice::Tone::Error);
    EXPECT_EQ(notices.at(0).durationMs, 2000);
    BackgroundDownloadManager::setInstance(nullptr);
}
