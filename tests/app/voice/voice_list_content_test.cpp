#include "platform/platform_registry.h"
#include "providers/audio_playback.h"
#include "screens/media/media_bubble_actions.h"
#include "tests/app/voice/fake_audio.h"
#include "tests/app/widgets_messages/message_test_rows.h"
#include "tests/support/wait.h"
#include "widgets/message_bubble/media_bubble.h"
#include "widgets/voice/voice_message_content.h"

#include <QFile>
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
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("audio");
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
