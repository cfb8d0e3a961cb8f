#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "services/voice_recording_service.h"
#include "tests/app/voice/fake_audio.h"
#include "tests/support/artifacts.h"
#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "widgets/composer/message_input.h"
#include "widgets/voice/voice_message_bubble.h"
#include "widgets/voice/voice_record_button.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace yorv::test;
using ms = std::chrono::milliseconds;

namespace {

// A window with the composer at its foot, as the conversation shows it.
class ComposerWindow {
public:
    ComposerWindow()
    {
        window.resize(800, 260);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addStretch(1);
        MessageInput::Callbacks callbacks;
        callbacks.onSendVoice = [this](QString path, QString duration, QList<double> waveform) {
            sent << path;
            durations << duration;
            waveforms << waveform;
        };
        input = new MessageInput(QStringLiteral("message_input_ui"), &document, callbacks, &window);
        layout->addWidget(input);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        button = input->findChild<VoiceRecordButton*>(QStringLiteral("voice"));
    }

    QWidget window;
    QTextDocument document;
    MessageInput* input = nullptr;
    VoiceRecordButton* button = nullptr;
    QStringList sent;
    QStringList durations;
    QList<QList<double>> waveforms;
};

class VoiceWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        yorv::platform::AppFolders::setOverride(m_dir.path());
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioRecorder>(m_recorder);
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioPlayback>(m_playback);
        VoiceMessageManager::instance().resetForTesting();
    }
    void TearDown() override
    {
        runTask(VoiceRecordingService::instance().cancelRecording());
        VoiceMessageManager::instance().resetForTesting();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioRecorder>();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioPlayback>();
        AppTheme::apply(AppTheme::lightTheme());
    }

    static void save(QWidget& widget, const QString& name)
    {
        QApplication::processEvents();
        EXPECT_TRUE(widget.grab().toImage().save(QDir(artifactsDir()).filePath(name)));
    }

    static bool waitForSeconds(VoiceRecordButton* button, int seconds)
    {
        return waitUntil([&] { return button->recordingDuration() >= ms(seconds * 1000); });
    }

    QTemporaryDir m_dir;
    std::shared_ptr<ScriptedRecorder> m_recorder = std::make_shared<ScriptedRecorder>();
    std::shared_ptr<ScriptedPlayback> m_playback = std::make_shared<ScriptedPlayback>();
};

} // namespace

TEST_F(VoiceWidgetsTest, HoldToRecordReleaseToSendWithTheMouse)
{
    VoiceRecordingService::instance().setTickIntervalForTesting(20);
    ComposerWindow ui;
    ASSERT_NE(ui.button, nullptr);
    m_recorder->level = -30;
    QTest::mousePress(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
    ASSERT_TRUE(waitUntil([&] { return ui.button->isRecording(); }));
    EXPECT_TRUE(ui.input->inputState().isRecording);
    EXPECT_TRUE(ui.button->recordingPanel()->isVisible());
    ASSERT_TRUE(waitForSeconds(ui.button, 3));
    QTest::mouseRelease(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
    ASSERT_TRUE(waitUntil([&] { return ui.sent.size() == 1; }));
    EXPECT_EQ(ui.durations.first(), QStringLiteral("0:03"));
    ASSERT_FALSE(ui.waveforms.first().isEmpty());
    for (const double bar : ui.waveforms.first())
        EXPECT_DOUBLE_EQ(bar, std::round(bar * 100) / 100);
    EXPECT_FALSE(ui.input->inputState().isRecording);
    EXPECT_FALSE(ui.button->recordingPanel()->isVisible());
    VoiceRecordingService::instance().setTickIntervalForTesting(0);
}

TEST_F(VoiceWidgetsTest, UnderASecondIsDroppedAndItsFileDeleted)
{
    ComposerWindow ui;
    QTest::mousePress(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
    ASSERT_TRUE(waitUntil([&] { return ui.button->isRecording(); }));
    const QString path = *VoiceRecordingService::instance().currentPath();
    QTest::mouseRelease(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
    ASSERT_TRUE(waitUntil([&] { return !VoiceRecordingService::instance().isRecording(); }));
    EXPECT_TRUE(ui.sent.isEmpty());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(ui.input->inputState().isRecording);
}

TEST_F(VoiceWidgetsTest, SlideLeftToCancelAndFarLeftCancelsAtOnce)
{
    ComposerWindow ui;
    QTest::mousePress(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
    ASSERT_TRUE(waitUntil([&] { return ui.button->isRecording(); }));
    ui.button->moveTo(QPointF(22 - 60, 22));
    EXPECT_TRUE(ui.button->showsCancelUI());
    EXPECT_EQ(ui.button->cancelHintText(), QStringLiteral("Release to cancel"));
    ui.button->release();
    ASSERT_TRUE(waitUntil([&] { return !ui.button->isRecording(); }));
    EXPECT_TRUE(ui.sent.isEmpty());

    // 800 wide: 401 pixels to the left cancel before any release.
    QTest::mousePress(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
    ASSERT_TRUE(waitUntil([&] { return ui.button->isRecording(); }));
    ui.button->moveTo(QPointF(22 - 401, 22));
    EXPECT_FALSE(ui.button->isRecording());
    EXPECT_FALSE(VoiceRecordingService::instance().isRecording());
}

TEST_F(VoiceWidgetsTest, SlideUpLocksAndTheComposerSendsOrCancels)
{
    VoiceRecordingService::instance().setTickIntervalForTesting(20);
    ComposerWindow ui;
    for (const bool send : {true, false}) {
        QTest::mousePress(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
        ASSERT_TRUE(waitUntil([&] { return ui.button->isRecording(); }));
        ui.button->moveTo(QPointF(22, 22 - 90));
        EXPECT_TRUE(ui.button->isLocked());
        ui.button->release();
        EXPECT_TRUE(ui.button->isRecording()) << "a locked recording goes on";
        EXPECT_TRUE(ui.input->inputState().isLocked);
        ASSERT_TRUE(waitForSeconds(ui.button, 1));
        if (send)
            ui.input->notifier().sendRecording();
        else
            ui.input->notifier().cancelRecording();
        ASSERT_TRUE(waitUntil([&] { return !VoiceRecordingService::instance().isRecording(); }));
        EXPECT_FALSE(ui.input->inputState().isLocked);
        EXPECT_FALSE(ui.input->inputState().isRecording);
        EXPECT_EQ(ui.input->inputState().recordingDuration, ms(0));
    }
    EXPECT_EQ(ui.sent.size(), 1);
    VoiceRecordingService::instance().setTickIntervalForTesting(0);
}

TEST_F(VoiceWidgetsTest, TheKeyboardHoldsCancelsAndLocks)
{
    VoiceRecordingService::instance().setTickIntervalForTesting(20);
    ComposerWindow ui;
    ui.button->setFocus();
    QTest::keyPress(ui.button, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return ui.button->isRecording(); }));
    QTest::keyClick(ui.button, Qt::Key_Escape);
    EXPECT_FALSE(ui.button->isRecording());
    QTest::keyRelease(ui.button, Qt::Key_Space);

    QTest::keyPress(ui.button, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return ui.button->isRecording(); }));
    QTest::keyClick(ui.button, Qt::Key_Up);
    EXPECT_TRUE(ui.button->isLocked());
    QTest::keyRelease(ui.button, Qt::Key_Space);
    ASSERT_TRUE(waitForSeconds(ui.button, 1));
    ui.input->notifier().sendRecording();
    ASSERT_TRUE(waitUntil([&] { return ui.sent.size() == 1; }));
    VoiceRecordingService::instance().setTickIntervalForTesting(0);
}

TEST_F(VoiceWidgetsTest, NoMicrophoneShowsWhyAndStaysIdle)
{
    m_recorder->failStart = true;
    ComposerWindow ui;
    QTest::mousePress(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
    ASSERT_TRUE(waitUntil([&] { return !ui.button->isProcessing(); }));
    EXPECT_FALSE(ui.button->isRecording());
    const QList<QLabel*> labels = ui.window.findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.cbegin(), labels.cend(), [](QLabel* label) {
        return label->text().contains(QLatin1String("No microphone found"));
    }));
    QTest::mouseRelease(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
}

// The record button's three faces and a playing bubble, in both themes.
TEST_F(VoiceWidgetsTest, ScreenshotsOfTheRecordButtonAndThePlayingBubble)
{
    VoiceRecordingService::instance().setTickIntervalForTesting(20);
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        {
            ComposerWindow ui;
            m_recorder->level = -25;
            QTest::mousePress(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
            ASSERT_TRUE(waitUntil([&] { return ui.button->isRecording(); }));
            ASSERT_TRUE(waitForSeconds(ui.button, 2));
            save(ui.window, QStringLiteral("voice_record_recording_%1.png").arg(theme));
            ui.button->moveTo(QPointF(22 - 70, 22));
            save(ui.window, QStringLiteral("voice_record_slide_to_cancel_%1.png").arg(theme));
            ui.button->moveTo(QPointF(22, 22 - 90));
            ASSERT_TRUE(ui.button->isLocked());
            save(ui.window, QStringLiteral("voice_record_locked_%1.png").arg(theme));
            ui.input->notifier().cancelRecording();
        }
        {
            QWidget page;
            page.resize(420, 220);
            auto* layout = new QVBoxLayout(&page);
            const QString path = m_dir.filePath(QStringLiteral("n.m4a"));
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("x");
            file.close();
            VoiceBubbleData received;
            received.messageId = QStringLiteral("33333333-3333-4333-8333-333333333333");
            received.mediaPath = path;
            received.mediaDuration = 3000;
            received.timeText = QStringLiteral("9:41 AM");
            received.status = QStringLiteral("delivered");
            received.downloadStatus = QStringLiteral("completed");
            for (int i = 0; i < 30; ++i)
                received.waveform << 0.2 + 0.6 * std::abs(std::sin(i * 0.5));
            VoiceBubbleData own = received;
            own.messageId = QStringLiteral("44444444-4444-4444-8444-444444444444");
            own.isMe = true;
            own.status = QStringLiteral("read");
            own.downloadStatus.reset();
            own.uploadStatus = QStringLiteral("completed");
            own.waveform.clear();
            auto* theirs = new VoiceMessageBubble(received, &page);
            auto* mine = new VoiceMessageBubble(own, &page);
            layout->addWidget(theirs, 0, Qt::AlignLeft);
            layout->addWidget(mine, 0, Qt::AlignRight);
            theirs->setFixedWidth(300);
            mine->setFixedWidth(300);
            page.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
            theirs->activateControl();
            ASSERT_TRUE(waitUntil([&] { return theirs->isPlayingHere(); }));
            m_playback->last()->report(1200, 3000);
            ASSERT_TRUE(waitUntil([&] { return theirs->playbackProgress() > 0.39; }));
            EXPECT_EQ(theirs->control(), VoiceControl::Pause);
            EXPECT_EQ(mine->control(), VoiceControl::Play);
            EXPECT_EQ(theirs->speedChipText(), QStringLiteral("1.0×"));
            save(page, QStringLiteral("voice_bubble_playing_%1.png").arg(theme));
            VoiceMessageManager::instance().resetForTesting();
        }
    }
    VoiceRecordingService::instance().setTickIntervalForTesting(0);
}

TEST_F(VoiceWidgetsTest, TheBubblePlaysPausesResumesAndCyclesTheSharedSpeed)
{
    const QString path = m_dir.filePath(QStringLiteral("b.m4a"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    VoiceBubbleData data;
    data.messageId = QStringLiteral("55555555-5555-4555-8555-555555555555");
    data.mediaPath = path;
    data.mediaDuration = 2000;
    VoiceMessageBubble a(data);
    data.messageId = QStringLiteral("66666666-6666-4666-8666-666666666666");
    VoiceMessageBubble b(data);
    a.activateControl();
    ASSERT_TRUE(waitUntil([&] { return a.isPlayingHere(); }));
    b.activateControl();
    ASSERT_TRUE(waitUntil([&] { return b.isPlayingHere() && !a.isPlayingHere(); }));
    b.activateControl();
    ASSERT_TRUE(waitUntil([&] { return b.control() == VoiceControl::Play; }));
    b.activateControl();
    ASSERT_TRUE(waitUntil([&] { return b.isPlayingHere(); }));
    EXPECT_EQ(m_playback->log.filter(QStringLiteral("resume")).size(), 1);

    VoiceMessageManager::instance().setPlaybackSpeed(0.5);
    a.cycleSpeed();
    a.cycleSpeed();
    ASSERT_TRUE(waitUntil([&] { return b.speedChipText() == QStringLiteral("1.5×"); }));
    EXPECT_EQ(a.speedChipText(), QStringLiteral("1.5×"));

    // A seek on a bubble whose message is not playing does nothing.
    a._handleSeek(0.5);
    EXPECT_TRUE(m_playback->log.filter(QStringLiteral("seek")).isEmpty());
}
