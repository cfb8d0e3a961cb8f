#include "platform/platform_registry.h"
#include "providers/audio_playback.h"
#include "screens/media/media_bubble_actions.h"
#include "tests/app/voice/fake_audio.h"
#include "tests/app/widgets_messages/message_test_rows.h"
#include "tests/support/artifacts.h"
#include "tests/support/wait.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"
#include "widgets/message_bubble/media_bubble.h"
#include "widgets/voice/voice_message_content.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>

using namespace yorv::test;

namespace {

const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");

Message voiceRow(std::optional<QString> download, std::optional<double> progress, QString path,
                 QString waveform = QStringLiteral("[0.2,0.9,0.4,0.7]"))
{
    Message row = messageRow(kPeer, QString(), QDateTime::currentDateTime(), 1, QStringLiteral("delivered"),
                             QStringLiteral("voice"));
    row.downloadStatus = download;
    row.downloadProgress = progress;
    row.mediaPath = path;
    row.mediaDuration = 3000;
    row.waveformData = waveform;
    return row;
}

std::unique_ptr<MediaBubbleContent> contentFor(const Message& row, bool isMe = false)
{
    const QFont font;
    const AppColorScheme scheme = AppTheme::lightTheme().colorScheme;
    auto content = MediaBubbles::create(BubbleKind::Voice, {row, isMe, scheme, font});
    if (content)
        content->measure(400);
    return content;
}

QStringList names(const QList<MediaBubbleAction>& actions)
{
    QStringList out;
    for (const MediaBubbleAction& action : actions)
        out.append(action.name);
    return out;
}

const QRect kRect(10, 20, 240, 52);

} // namespace

TEST(VoiceListContent, TheControlsActionFollowsItsState)
{
    VoiceBubbleData uploading;
    VoiceBubbleData uploaded;
    uploaded.uploadStatus = QStringLiteral("completed");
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
            << voiceControlName(c.control).toStdString();
}

TEST(VoiceListContent, OnlyASeekWithAFractionFromZeroToOneIsRead)
{
    struct Case {
        const char* action;
        std::optional<double> fraction;
    };
    const QList<Case> cases{
        {"seekVoice:0.500", 0.5}, {"seekVoice:0", 0.0},       {"seekVoice:1", 1.0},
        {"seekVoice:1.01", {}},   {"seekVoice:-0.1", {}},     {"seekVoice:nan", {}},
        {"seekVoice:", {}},       {"seekVoice:0.5x", {}},     {"toggleVoice", {}},
        {"SEEKVOICE:0.5", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VoiceMessageContent::seekFraction(QString::fromLatin1(c.action)), c.fraction) << c.action;
}

TEST(VoiceListContent, AReceivedNoteOffersTheTransferOrPlayAndSeekTargets)
{
    const auto downloading = contentFor(voiceRow(QStringLiteral("downloading"), 0.43, QStringLiteral("https://x/a.enc")));
    ASSERT_TRUE(downloading);
    EXPECT_EQ(names(downloading->actions(kRect)), QStringList({QStringLiteral("cancelDownload"), QStringLiteral("voiceSpeed")}));
    EXPECT_TRUE(downloading->accessibleText().startsWith(QStringLiteral("Voice message, 0:03, downloading 43%, speed ")))
        << downloading->accessibleText().toStdString();

    const auto failed = contentFor(voiceRow(QStringLiteral("failed"), 0.2, QStringLiteral("https://x/a.enc")));
    EXPECT_EQ(names(failed->actions(kRect)).value(0), QStringLiteral("retryDownload"));
    EXPECT_TRUE(failed->accessibleText().contains(QStringLiteral("download failed")));

    const auto ready = contentFor(voiceRow(QStringLiteral("completed"), 1.0, QStringLiteral("/data/voice.m4a")));
    const QList<MediaBubbleAction> actions = ready->actions(kRect);
    ASSERT_EQ(actions.size(), 2 + VoiceMessageContent::kSeekSlices);
    EXPECT_EQ(actions[0].name, QStringLiteral("toggleVoice"));
    EXPECT_TRUE(kRect.contains(actions[0].rect));
    // The seek slices tile the waveform left to right, each with its middle.
    double previous = -1;
    int right = -1;
    for (int i = 2; i < actions.size(); ++i) {
        const std::optional<double> fraction = VoiceMessageContent::seekFraction(actions[i].name);
        ASSERT_TRUE(fraction) << actions[i].name.toStdString();
        EXPECT_GT(*fraction, previous);
        previous = *fraction;
        if (right >= 0)
            EXPECT_EQ(actions[i].rect.left(), right + 1);
        right = actions[i].rect.right();
        EXPECT_FALSE(actions[i].rect.intersects(actions[0].rect));
        EXPECT_FALSE(actions[i].rect.intersects(actions[1].rect));
    }
    EXPECT_EQ(ready->accessibleText().left(22), QStringLiteral("Voice message, 0:03, s"));
}

TEST(VoiceListContent, AWaveformFromAPeerThatIsNotLevelsPaintsTheDefaultBars)
{
    // Out of range, too long, not numbers: refused, the bubble still paints.
    QStringList bad{QStringLiteral("[5, 9]"), QStringLiteral("{\"a\":1}"), QStringLiteral("not json")};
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
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioPlayback>(m_player);
        VoiceMessageManager::instance().resetForTesting();
        m_playback = watchAudioPlayback(ProviderScope::root());
        m_speed = watchPlaybackSpeed(ProviderScope::root());
        const QString path = m_dir.filePath(QStringLiteral("note.m4a"));
        ASSERT_TRUE(writeVoiceNoteStub(path));
        m_row = voiceRow(QStringLiteral("completed"), 1.0, path);
    }
    void TearDown() override
    {
        m_playback.reset();
        m_speed.reset();
        VoiceMessageManager::instance().resetForTesting();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioPlayback>();
    }
    QString spoken() const { return contentFor(m_row)->accessibleText(); }

    QTemporaryDir m_dir;
    std::shared_ptr<ScriptedPlayback> m_player = std::make_shared<ScriptedPlayback>();
    std::shared_ptr<AudioPlayback> m_playback;
    std::shared_ptr<CurrentPlaybackSpeed> m_speed;
    Message m_row;
    QWidget m_host;
    MediaBubbleActions m_actions{&m_host, nullptr};
};

} // namespace

TEST_F(VoiceListActionsTest, PlaySeekPauseAndSpeedGoThroughTheSharedPlayer)
{
    m_actions.handle(m_row, QStringLiteral("seekVoice:0.500"));
    EXPECT_TRUE(m_player->log.filter(QStringLiteral("seek")).isEmpty()) << "nothing is loaded yet";

    m_actions.handle(m_row, QStringLiteral("toggleVoice"));
    ASSERT_TRUE(waitUntil([&] { return m_player->last() != nullptr; }));
    m_player->last()->setState(yorv::platform::AudioPlayer::State::playing);
    m_player->last()->report(1200, 3000);
    ASSERT_TRUE(waitUntil([&] { return spoken().contains(QStringLiteral("playing 0:01")); })) << spoken().toStdString();
    EXPECT_EQ(contentFor(m_row)->actions(kRect).value(0).name, QStringLiteral("toggleVoice"));

    m_actions.handle(m_row, QStringLiteral("seekVoice:0.500"));
    ASSERT_TRUE(waitUntil([&] { return m_player->log.contains(QStringLiteral("seek 1500")); })) << m_player->log.join(" | ").toStdString();

    m_actions.handle(m_row, QStringLiteral("toggleVoice"));
    ASSERT_TRUE(waitUntil([&] { return m_player->log.contains(QStringLiteral("pause")); }));
    ASSERT_TRUE(waitUntil([&] { return spoken().contains(QStringLiteral("paused at 0:01")); })) << spoken().toStdString();

    const double before = VoiceMessageManager::instance().playbackSpeed();
    m_actions.handle(m_row, QStringLiteral("voiceSpeed"));
    const QList<double>& speeds = VoiceMessageManager::allowedSpeeds();
    const double after = speeds[(speeds.indexOf(before) + 1) % speeds.size()];
    ASSERT_TRUE(waitUntil([&] { return m_speed->state() == after; }));
    EXPECT_TRUE(spoken().endsWith(QStringLiteral("speed ") + VoiceMessageBubble::speedText(after))) << spoken().toStdString();
}

TEST_F(VoiceListActionsTest, ANoteWithoutALocalCopyDoesNotStartThePlayer)
{
    m_row.mediaPath = QStringLiteral("https://storage.example/voice.enc");
    m_actions.handle(m_row, QStringLiteral("toggleVoice"));
    m_row.mediaPath = std::nullopt;
    m_actions.handle(m_row, QStringLiteral("toggleVoice"));
    QCoreApplication::processEvents();
    EXPECT_EQ(m_player->players.size(), 0u);
    EXPECT_EQ(m_playback->state().status, AudioPlaybackStatus::idle);
}

namespace {

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");

// A conversation of voice notes in every state the list draws, oldest first;
// the last one, received and downloaded, is the one that plays.
QList<Message> voiceConversation(const QString& file)
{
    const QDateTime base = QDateTime::currentDateTime().addSecs(-600);
    QList<Message> rows;
    qint64 seq = 0;
    const auto add = [&](const QString& sender, const QString& status) -> Message& {
        rows.append(messageRow(sender, QString(), base.addSecs(++seq * 10), seq, status, QStringLiteral("voice")));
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
    downloading.mediaPath = QStringLiteral("https://storage.example/v.enc");
    downloading.downloadStatus = QStringLiteral("downloading");
    downloading.downloadProgress = 0.35;
    Message& broken = add(kPeer, QStringLiteral("delivered"));
    broken.mediaPath = QStringLiteral("https://storage.example/w.enc");
    broken.downloadStatus = QStringLiteral("failed");
    broken.waveformData = QStringLiteral("[7, 9]"); // refused: the default bars
    Message& ready = add(kPeer, QStringLiteral("delivered"));
    ready.downloadStatus = QStringLiteral("completed");
    return rows;
}

// The first viewport point of a row whose tap names an action that starts
// with the prefix.
std::optional<QPoint> pointFor(MessageItemView& list, int row, const QString& prefix)
{
    const QRect bubble = list.bubbleRect(row);
    for (int y = bubble.top(); y <= bubble.bottom(); y += 2)
        for (int x = bubble.left(); x <= bubble.right(); x += 2) {
            int hitRow = -1;
            const MessageBubbleLayout::Hit hit = list.hitAt(QPoint(x, y), &hitRow);
            if (hitRow == row && hit.kind == MessageBubbleLayout::Hit::Kind::Media && hit.link.startsWith(prefix))
                return QPoint(x, y);
        }
    return std::nullopt;
}

class VoiceListTest : public VoiceListActionsTest, public ::testing::WithParamInterface<bool> {};

} // namespace

// The list's voice rows, clicked and keyed as a user does, in both themes.
TEST_P(VoiceListTest, ClicksAndSpaceReachTheScreenAsVoiceActionsAndPlayingIsDrawn)
{
    const bool dark = GetParam();
    AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
    MessageListView view;
    view.setCurrentUserId(kMe);
    view.setContactName(QStringLiteral("Dana"));
    view.resize(520, 900);
    view.setMessages(voiceConversation(*m_row.mediaPath));
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.listView()->offsetFromBottom() == 0; }));
    QList<QString> seen;
    QObject::connect(&view, &MessageListView::mediaActionRequested, &view, [&](const Message& message, const QString& action) {
        seen.append(action);
        m_actions.handle(message, action);
    });
    MessageItemView& list = *view.listView();
    const auto rowWhere = [&](const std::function<bool(const Message&)>& match) {
        for (int row = 0; row < view.model()->rowCount(); ++row)
            if (match(view.model()->messageAt(row)))
                return row;
        return -1;
    };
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
    m_player->last()->report(2900, 7000);
    ASSERT_TRUE(waitUntil([&] {
        return view.model()->data(view.model()->index(ready), Qt::AccessibleTextRole).toString().contains(QStringLiteral("playing 0:02"));
    }));

    // A click on the waveform's right part seeks there.
    const QRect bubble = list.bubbleRect(ready);
    std::optional<QPoint> late;
    for (int x = bubble.right(); x > bubble.center().x() && !late; x -= 2)
        for (int y = bubble.top(); y < bubble.bottom() && !late; y += 2) {
            int hitRow = -1;
            const MessageBubbleLayout::Hit hit = list.hitAt(QPoint(x, y), &hitRow);
            if (hitRow == ready && hit.link.startsWith(QLatin1String("seekVoice:")))
                late = QPoint(x, y);
        }
    ASSERT_TRUE(late);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, *late);
    ASSERT_TRUE(waitUntil([&] { return !m_player->log.filter(QStringLiteral("seek ")).isEmpty(); }));
    const qint64 target = m_player->log.filter(QStringLiteral("seek ")).last().mid(5).toLongLong();
    EXPECT_GT(target, 5000) << m_player->log.join(" | ").toStdString();
    EXPECT_LE(target, 7000);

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
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 4; }));
    EXPECT_EQ(seen.value(2), QStringLiteral("voiceSpeed"));
    EXPECT_EQ(seen.value(3), QStringLiteral("cancelDownload"));

    // Space on the playing row pauses it; on a downloading row it does nothing.
    list.setFocus();
    list.setCurrentIndex(view.model()->index(ready));
    QTest::keyClick(&list, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return m_player->log.contains(QStringLiteral("pause")); }));
    list.setCurrentIndex(view.model()->index(downloading));
    const int before = seen.size();
    QTest::keyClick(&list, Qt::Key_Space);
    EXPECT_EQ(seen.size(), before);
    AppTheme::apply(AppTheme::lightTheme());
}

INSTANTIATE_TEST_SUITE_P(Themes, VoiceListTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("Dark") : std::string("Light");
});
