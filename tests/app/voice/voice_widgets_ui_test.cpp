/*
 * Drives the composer's record button through whole recordings, with scripted audio and a counting
 * screen hold in place of the platform's. Input enters as mouse or key events, or as direct moves
 * of the button; the recording service then runs, and a finished note comes back through the
 * composer's send callback into lists that the tests read. The fixture puts the fakes into a
 * process-wide registry before a test builds its window and takes them out afterwards. Starting
 * and stopping may finish after the event that asked for them, so the tests wait for a state
 * before they check the rest.
 */
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "platform/wake_lock.h"
#include "services/media/voice_message_manager.h"
#include "services/media/voice_recording_service.h"
#include "tests/app/voice/fake_audio.h"
#include "tests/support/artifacts.h"
#include "tests/support/text_contrast.h"
#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "widgets/composer/message_input.h"
#include "widgets/voice/voice_record_button.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <gtest/gtest.h>

using namespace yorv::test;
using ms = std::chrono::milliseconds;

namespace {

// A window with the composer at its foot, as the conversation shows it.
class ComposerWindow {
public:
    ComposerWindow()
    {
        // The stretch and the zero margins give the composer the full 800 pixels along the bottom
        // edge; the distance for the far-left cancel is chosen against this width.
        window.resize(800, 260);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addStretch(1);
        MessageInput::Callbacks callbacks;
        // The callback captures this and appends to the three lists together, so equal indexes
        // belong to the same note.
        callbacks.onSendVoice = [this](QString path, QString duration, QList<double> waveform) {
            sent << path;
            durations << duration;
            waveforms << waveform;
        };
        input = new MessageInput(QStringLiteral("message_input_ui"), &document, callbacks, &window);
        layout->addWidget(input);
        window.show();
        // Visibility checks and grabbed pixels need a window that is really on the screen.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The lookup goes by object name and gives null if the name no longer matches; the first
        // mouse test asserts on that.
        button = input->findChild<VoiceRecordButton*>(QStringLiteral("voice"));
    }

    QWidget window;
    QTextDocument document;
    // Both pointers refer to widgets in the window's tree, which owns them, so they are good for
    // as long as the window lives.
    MessageInput* input = nullptr;
    VoiceRecordButton* button = nullptr;
    QStringList sent;
    QStringList durations;
    QList<QList<double>> waveforms;
};

// Counts the holds the composer keeps on the screen.
class CountingWakeLock : public yorv::platform::WakeLock {
public:
    // The count goes up when a hold is made and down when it is destroyed, so it tells how many
    // holds are alive now. Sharing the counter keeps it valid for a hold that outlives the wake
    // lock.
    class CountedHold : public Hold {
    public:
        explicit CountedHold(std::shared_ptr<int> held) : m_held(std::move(held)) { ++*m_held; }
        ~CountedHold() override { --*m_held; }

    private:
        std::shared_ptr<int> m_held;
    };
    // Both arguments are ignored, so this fake never reports a refusal.
    std::unique_ptr<Hold> keepScreenOn(const QString&, Refused) override
    {
        ++taken;
        return std::make_unique<CountedHold>(held);
    }
    std::shared_ptr<int> held = std::make_shared<int>(0);
    int taken = 0;
};

// Searches the whole widget tree for a label that is visible and contains the text. A label inside
// a hidden parent does not count, so a message that was prepared but not shown is not found.
bool shows(const QWidget& window, const QString& text)
{
    const QList<QLabel*> labels = window.findChildren<QLabel*>();
    return std::any_of(labels.cbegin(), labels.cend(),
                       [&](const QLabel* label) { return label->isVisible() && label->text().contains(text); });
}

class VoiceWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Notes are written below a temporary folder that is new for each test, so a listing of it
        // shows the files of the running test alone.
        yorv::platform::AppFolders::setOverride(m_dir.path());
        // The fixture keeps its own pointer to each fake, so a test can script a failure or read a
        // counter on the same object the application uses.
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioRecorder>(m_recorder);
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioPlayback>(m_playback);
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::WakeLock>(m_wakeLock);
        VoiceMessageManager::instance().resetForTesting();
    }
    void TearDown() override
    {
        // The cancel comes first, while the recorder is still registered, and ends a recording
        // that a test left running, be it on purpose or after a failed assertion. The service is
        // one shared instance, so it would otherwise carry over.
        runTask(VoiceRecordingService::instance().cancelRecording());
        VoiceMessageManager::instance().resetForTesting();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioRecorder>();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioPlayback>();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::WakeLock>();
        // The theme is global too: the screenshot test ends in the dark one, while other tests
        // compare pixels and colours with the light one.
        AppTheme::apply(AppTheme::lightTheme());
    }

    // Presses the button and holds it until the recorder runs.
    static void holdToRecord(ComposerWindow& ui)
    {
        // Later moves are measured from this point: moving to 22 - 60 is a slide of 60 pixels to
        // the left, 22 - 90 in y one of 90 pixels up.
        QTest::mousePress(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
        // A failed ASSERT leaves just this helper; the calling test stops with it if the call is
        // wrapped in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(waitUntil([&] { return ui.button->isRecording(); }));
    }

    static QStringList recordings(const QTemporaryDir& dir)
    {
        // A folder that does not exist lists as empty, so an empty result means no note file in
        // either case.
        return QDir(dir.filePath(QStringLiteral("voice_messages"))).entryList(QDir::Files);
    }

    static void save(QWidget& widget, const QString& name)
    {
        // Lets pending layout and paint work finish, so the picture shows the state the test has
        // just set.
        QApplication::processEvents();
        EXPECT_TRUE(widget.grab().toImage().save(QDir(artifactsDir()).filePath(name)));
    }

    static bool waitForSeconds(VoiceRecordButton* button, int seconds)
    {
        // Compares the length the button itself reports, not the time that has passed in the test.
        return waitUntil([&] { return button->recordingDuration() >= ms(seconds * 1000); });
    }

    QTemporaryDir m_dir;
    std::shared_ptr<ScriptedRecorder> m_recorder = std::make_shared<ScriptedRecorder>();
    std::shared_ptr<ScriptedPlayback> m_playback = std::make_shared<ScriptedPlayback>();
    std::shared_ptr<CountingWakeLock> m_wakeLock = std::make_shared<CountingWakeLock>();
};

} // namespace

TEST_F(VoiceWidgetsTest, HoldToRecordReleaseToSendWithTheMouse)
{
    // The interval belongs to the shared service and outlasts the window, so the last line sets it
    // to 0 again. The same pair frames the other tests that wait for a recorded length.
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
    // The release follows as soon as the count reaches three seconds, so the length still reads
    // 0:03.
    EXPECT_EQ(ui.durations.first(), QStringLiteral("0:03"));
    ASSERT_FALSE(ui.waveforms.first().isEmpty());
    // Bars arrive rounded to two decimals: 0.37 survives the rounding unchanged, while 0.374 would
    // become 0.37 and fail.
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
    // Noted while the recording runs, because the check for the deleted file comes after it has
    // ended.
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
    // Sixty pixels to the left pass the cancel line but end nothing yet: the hint changes, and the
    // release then drops the note. Ten pixels, as in the hint test below, stay on the near side.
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
    // There is no wait here: button and service must both be idle by the time moveTo returns.
    EXPECT_FALSE(ui.button->isRecording());
    EXPECT_FALSE(VoiceRecordingService::instance().isRecording());
}

// The words change at once; their colour moves to the error colour faded to
// 70 %, as far as it reads on the composer at 4.5:1, over 200 ms, and back
// when the pointer returns.
TEST_F(VoiceWidgetsTest, TheCancelHintChangesOverTwoHundredMilliseconds)
{
    ComposerWindow ui;
    ASSERT_NO_FATAL_FAILURE(holdToRecord(ui));
    auto* hint = ui.button->recordingPanel()->findChild<QLabel*>(QStringLiteral("voiceCancelHint"));
    ASSERT_NE(hint, nullptr);
    const AppColorScheme colors = AppTheme::lightTheme().colorScheme;
    QColor faded = colors.error;
    faded.setAlphaF(0.7);
    const QColor cancel = AppTheme::readableOn(faded, {colors.surface});
    // The expected colour comes from the theme's own helper, so it is checked separately: enough
    // contrast, and a hue within 0.01 of the error colour, which turns down a readable colour of
    // another tint.
    EXPECT_GE(yorv::test::contrastRatio(cancel, colors.surface), 4.5);
    EXPECT_NEAR(cancel.hslHueF(), colors.error.hslHueF(), 0.01);
    // Colours are compared as eight-digit names, which include the alpha and leave out differences
    // too small for eight bits per channel.
    const auto shown = [&] { return ui.button->cancelHintColour().name(QColor::HexArgb); };
    EXPECT_EQ(shown(), colors.onSurface.name(QColor::HexArgb));

    QVariantAnimation& change = ui.button->cancelHintTransition();
    ui.button->moveTo(QPointF(22 - 60, 22));
    // The label may carry something in front of the words, hence endsWith; the accessible name
    // must be the words alone.
    EXPECT_TRUE(hint->text().endsWith(QStringLiteral("Release to cancel")));
    EXPECT_EQ(hint->accessibleName(), QStringLiteral("Release to cancel"));
    EXPECT_EQ(change.duration(), VoiceRecordButton::kCancelHintMs);
    EXPECT_EQ(VoiceRecordButton::kCancelHintMs, 200);
    ASSERT_EQ(change.state(), QAbstractAnimation::Running);
    // The animation is paused and its time set by hand, so the colours at 0, 100 and 200 ms do not
    // depend on how fast the machine runs. It has to be running first, as a stopped animation
    // cannot be paused.
    change.pause();
    change.setCurrentTime(0);
    EXPECT_EQ(shown(), colors.onSurface.name(QColor::HexArgb));
    change.setCurrentTime(100);
    const QColor halfway = ui.button->cancelHintColour();
    // A range, not one value, shows that the colour is on its way without tying the test to an
    // exact shade.
    EXPECT_GT(halfway.red(), 80);
    EXPECT_LT(halfway.red(), 170);
    change.setCurrentTime(200);
    EXPECT_EQ(shown(), cancel.name(QColor::HexArgb));
    change.resume();
    ASSERT_TRUE(waitUntil([&] { return change.state() == QAbstractAnimation::Stopped; }));
    // The style sheet is what colours the label, so it must end on the same colour that the button
    // reports.
    EXPECT_TRUE(hint->styleSheet().contains(cancel.name(QColor::HexArgb)));

    // Back to the right of the line: the calm hint returns the same way.
    ui.button->moveTo(QPointF(22 - 10, 22));
    EXPECT_TRUE(hint->text().endsWith(QStringLiteral("Slide to cancel")));
    EXPECT_EQ(change.state(), QAbstractAnimation::Running);
    ASSERT_TRUE(waitUntil([&] { return change.state() == QAbstractAnimation::Stopped; }));
    EXPECT_EQ(shown(), colors.onSurface.name(QColor::HexArgb));
    EXPECT_TRUE(hint->styleSheet().contains(colors.onSurface.name(QColor::HexArgb)));
    ui.button->cancelRecording();
}

// A held microphone grows and glows red; once locked the composer's send
// button lies over it and a gentler glow rings the button, closer in.
TEST_F(VoiceWidgetsTest, ALockedRecordingGlowsGentlyAroundTheSendButton)
{
    ComposerWindow ui;
    ASSERT_NO_FATAL_FAILURE(holdToRecord(ui));
    // The point is mapped into the window because the whole window is grabbed: a grab of the
    // button alone would miss the send button lying over it.
    const QPoint centre = ui.button->mapTo(&ui.window, QPoint(22, 22));
    // Each probe handles pending events and takes a new picture, so calling it repeatedly follows
    // an animation.
    const auto pixel = [&](int left) {
        QApplication::processEvents();
        return ui.window.grab().toImage().pixelColor(centre - QPoint(left, 0));
    };
    // Red must exceed green by more than 25: (200, 150, 150) counts with a difference of 50, while
    // a grey has none.
    const auto reddish = [](const QColor& c) { return c.red() - c.green() > 25; };
    // Held: the grown microphone is solid red 30 px out.
    ASSERT_TRUE(waitUntil([&] {
        // The microphone needs time to grow this far, so the pixel is polled until it is strongly
        // red.
        const QColor c = pixel(30);
        return c.red() > 200 && c.green() < 110;
    }));

    ui.button->moveTo(QPointF(22, 22 - 90));
    ASSERT_TRUE(ui.button->isLocked());
    const AppColorScheme colors = AppTheme::lightTheme().colorScheme;
    // Three distances from the centre tell the layers apart: 17 pixels out is the plain send
    // button, 24 is the ring of glow just outside it, and 34 is beyond the glow, though the held
    // microphone was solid red at 30.
    EXPECT_EQ(pixel(17), colors.primary) << "the send button is not covered";
    const QColor ring = pixel(24);
    EXPECT_TRUE(reddish(ring)) << ring.name().toStdString();
    EXPECT_GT(ring.green(), 150) << "a gentle glow, not the solid microphone";
    EXPECT_FALSE(reddish(pixel(34))) << "closer in than the held glow";
    ui.input->notifier().cancelRecording();
    ASSERT_TRUE(waitUntil([&] { return !ui.button->isRecording(); }));
    EXPECT_FALSE(reddish(pixel(24))) << "the glow goes with the recording";
}

TEST_F(VoiceWidgetsTest, SlideUpLocksAndTheComposerSendsOrCancels)
{
    VoiceRecordingService::instance().setTickIntervalForTesting(20);
    ComposerWindow ui;
    // One window serves both rounds, so the cancelled round also shows that the button can record
    // again after a send. A single sent note at the end means the cancel added none.
    for (const bool send : {true, false}) {
        QTest::mousePress(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
        ASSERT_TRUE(waitUntil([&] { return ui.button->isRecording(); }));
        ui.button->moveTo(QPointF(22, 22 - 90));
        EXPECT_TRUE(ui.button->isLocked());
        ui.button->release();
        EXPECT_TRUE(ui.button->isRecording()) << "a locked recording goes on";
        EXPECT_TRUE(ui.input->inputState().isLocked);
        // A note under one second is dropped, so the send round has to get past that length first.
        ASSERT_TRUE(waitForSeconds(ui.button, 1));
        if (send)
            ui.input->notifier().sendRecording();
        else
            ui.input->notifier().cancelRecording();
        ASSERT_TRUE(waitUntil([&] { return !VoiceRecordingService::instance().isRecording(); }));
        EXPECT_FALSE(ui.input->inputState().isLocked);
        EXPECT_FALSE(ui.input->inputState().isRecording);
        // The composer's own count must return to zero after a send as well as after a cancel.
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
    // Escape arrives while Space is still down, so the release of Space comes when the recording
    // is already gone. The next press must start a new one all the same.
    QTest::keyClick(ui.button, Qt::Key_Escape);
    EXPECT_FALSE(ui.button->isRecording());
    QTest::keyRelease(ui.button, Qt::Key_Space);

    QTest::keyPress(ui.button, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return ui.button->isRecording(); }));
    // The Up key does what sliding up does with the pointer: after it, letting go of Space no
    // longer ends the recording.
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
    // Set before the press, as the start is what has to fail. The recorder is made anew for each
    // test, so the flag does not reach the next one.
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

// The record button's three faces, in both themes.
TEST_F(VoiceWidgetsTest, ScreenshotsOfTheRecordButton)
{
    VoiceRecordingService::instance().setTickIntervalForTesting(20);
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        {
            // The inner scope destroys the window before the loop applies the next theme, so each
            // window is built and pictured under a single theme.
            ComposerWindow ui;
            m_recorder->level = -25;
            QTest::mousePress(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
            ASSERT_TRUE(waitUntil([&] { return ui.button->isRecording(); }));
            ASSERT_TRUE(waitForSeconds(ui.button, 2));
            save(ui.window, QStringLiteral("voice_record_recording_%1.png").arg(theme));
            ui.button->moveTo(QPointF(22 - 70, 22));
            QVariantAnimation& hintChange = ui.button->cancelHintTransition();
            // The hint's colour moves for a while after the slide; waiting for the end gives a
            // picture of the final colour.
            ASSERT_TRUE(waitUntil([&] { return hintChange.state() == QAbstractAnimation::Stopped; }));
            save(ui.window, QStringLiteral("voice_record_slide_to_cancel_%1.png").arg(theme));
            // Going straight from the cancel side to 90 pixels up still locks, since the recording
            // has not been released in between.
            ui.button->moveTo(QPointF(22, 22 - 90));
            ASSERT_TRUE(ui.button->isLocked());
            save(ui.window, QStringLiteral("voice_record_locked_%1.png").arg(theme));
            ui.input->notifier().cancelRecording();
        }
    }
    VoiceRecordingService::instance().setTickIntervalForTesting(0);
}

// The system taking the held pointer away cancels a held recording: the
// window losing its activation, a modal dialog over it, a release that went
// to another window (seen as a move without the button down). The file goes,
// nothing is sent, and the screen may blank again.
TEST_F(VoiceWidgetsTest, APointerTakenByTheSystemCancelsAHeldRecording)
{
    struct Case {
        const char* name;
        std::function<void(ComposerWindow&)> takeAway;
    };
    // Declared ahead of the cases, whose functions capture it by reference, and shared by the
    // rounds of the loop.
    QWidget other;
    other.resize(200, 100);
    const QList<Case> cases{
        {"another window activated",
         [&](ComposerWindow&) {
             other.show();
             other.activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
         }},
        {"a modal dialog",
         [&](ComposerWindow& ui) {
             // The dialog is a child of the window and stays open, so it is deleted with the
             // window at the end of the round.
             auto* dialog = new QDialog(&ui.window);
             dialog->setAttribute(Qt::WA_DeleteOnClose);
             dialog->setModal(true);
             dialog->show();
             ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
         }},
        {"a release that went elsewhere",
         [&](ComposerWindow& ui) {
             // Built by hand to say that no button is down, although the test never released it.
             // This move is the sole sign the record button gets that the release went to another
             // window.
             QMouseEvent move(QEvent::MouseMove, QPointF(22, 22), ui.button->mapToGlobal(QPointF(22, 22)),
                              Qt::NoButton, Qt::NoButton, Qt::NoModifier);
             QApplication::sendEvent(ui.button, &move);
         }},
    };
    for (const Case& c : cases) {
        ComposerWindow ui;
        ui.window.activateWindow();
        // A window has to be active before it can lose its activation, so the round does not start
        // earlier.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&ui.window)) << c.name;
        holdToRecord(ui);
        // Checking for one hold here gives the zero further down its meaning: the hold was taken
        // and then let go, not merely never taken.
        EXPECT_EQ(*m_wakeLock->held, 1) << c.name;
        c.takeAway(ui);
        ASSERT_TRUE(waitUntil([&] { return !VoiceRecordingService::instance().isRecording(); })) << c.name;
        EXPECT_FALSE(ui.button->isRecording()) << c.name;
        EXPECT_FALSE(m_recorder->isRecording()) << c.name;
        EXPECT_TRUE(recordings(m_dir).isEmpty()) << c.name;
        EXPECT_TRUE(ui.sent.isEmpty()) << c.name;
        EXPECT_FALSE(ui.input->inputState().isRecording) << c.name;
        EXPECT_EQ(*m_wakeLock->held, 0) << c.name;
        // Out of the way again, so that the next round's window can become the active one.
        other.hide();
    }
}

TEST_F(VoiceWidgetsTest, ALockedRecordingOutlivesTheWindowLosingItsActivation)
{
    VoiceRecordingService::instance().setTickIntervalForTesting(20);
    ComposerWindow ui;
    ui.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&ui.window));
    holdToRecord(ui);
    ui.button->moveTo(QPointF(22, 22 - 90));
    ASSERT_TRUE(ui.button->isLocked());
    // The pointer is let go where the slide ended, so the lock alone keeps the recording going
    // when the other window takes the activation, which cancels a held one in the test above.
    QTest::mouseRelease(ui.button, Qt::LeftButton, {}, QPoint(22, 22 - 90));
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_TRUE(ui.button->isRecording());
    ASSERT_TRUE(waitForSeconds(ui.button, 1));
    ui.input->notifier().sendRecording();
    ASSERT_TRUE(waitUntil([&] { return ui.sent.size() == 1; }));
    EXPECT_EQ(*m_wakeLock->held, 0);
    VoiceRecordingService::instance().setTickIntervalForTesting(0);
}

// A composer that goes away mid-recording (the conversation closed) closes
// the microphone and removes the unfinished note, also while the recorder
// was still starting.
TEST_F(VoiceWidgetsTest, ARecordButtonDestroyedMidRecordingReleasesTheMicrophone)
{
    {
        ComposerWindow ui;
        holdToRecord(ui);
        ui.button->moveTo(QPointF(22, 22 - 90)); // locked: nothing else would end it
        ASSERT_TRUE(ui.button->isLocked());
    }
    // The window is already destroyed at this point, so the service has to finish the cancel
    // without the button.
    ASSERT_TRUE(waitUntil([&] { return !VoiceRecordingService::instance().isRecording(); }));
    EXPECT_FALSE(m_recorder->isRecording());
    EXPECT_TRUE(recordings(m_dir).isEmpty());
    EXPECT_EQ(*m_wakeLock->held, 0);

    // The first half has already stopped the recorder, so the count starts again from zero and the
    // later wait for exactly one stop concerns the second half.
    m_recorder->stops = 0;
    m_recorder->holdPrepare = true;
    // A fresh promise, started but not finished, keeps the recorder in its preparation until the
    // test finishes it.
    m_recorder->readying = QPromise<void>();
    m_recorder->readying.start();
    {
        ComposerWindow ui;
        QTest::mousePress(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
        ASSERT_TRUE(waitUntil([&] { return m_recorder->prepares > 0; }));
    }
    // Finished after the window has gone, so the start completes with no button left to receive
    // it.
    m_recorder->readying.finish();
    ASSERT_TRUE(waitUntil([&] { return m_recorder->stops == 1; })) << "it started, and was stopped at once";
    EXPECT_FALSE(VoiceRecordingService::instance().isRecording());
    EXPECT_FALSE(m_recorder->isRecording());
    EXPECT_TRUE(recordings(m_dir).isEmpty());
    // Being able to start again proves that nothing still claims the microphone. TearDown cancels
    // this recording.
    EXPECT_TRUE(runTask(VoiceRecordingService::instance().startRecording())) << "the microphone is free again";
}

// The microphone going away mid-recording keeps what it captured: the
// recording locks, the user is told, and only the composer's send sends it;
// its delete removes it.
TEST_F(VoiceWidgetsTest, ALostMicrophoneKeepsTheRecordingForTheUserToSendOrDelete)
{
    VoiceRecordingService::instance().setTickIntervalForTesting(20);
    for (const bool send : {true, false}) {
        ComposerWindow ui;
        holdToRecord(ui);
        ASSERT_TRUE(waitForSeconds(ui.button, 1));
        const QString path = *VoiceRecordingService::instance().currentPath();
        m_recorder->failNow();
        ASSERT_TRUE(waitUntil([&] { return ui.button->isLocked(); }));
        EXPECT_TRUE(ui.input->inputState().isLocked);
        EXPECT_TRUE(shows(ui.window, QStringLiteral("The microphone stopped working. Send or delete what was recorded.")));
        if (send)
            save(ui.window, QStringLiteral("voice_record_microphone_lost_light.png"));
        // The mouse button has been down since the start. The loss has locked the recording, so
        // this release must neither send nor delete it.
        QTest::mouseRelease(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
        // Gives a send that was queued by the release the chance to arrive before the list is
        // checked.
        QApplication::processEvents();
        EXPECT_TRUE(ui.sent.isEmpty()) << "the release sends nothing by itself";
        EXPECT_TRUE(QFileInfo::exists(path));
        if (send) {
            ui.input->notifier().sendRecording();
            ASSERT_TRUE(waitUntil([&] { return ui.sent.size() == 1; }));
            // The note goes out under the path it was recorded to, so what was captured before the
            // loss is the file that is sent.
            EXPECT_EQ(ui.sent.first(), path);
        } else {
            ui.input->notifier().cancelRecording();
            ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(path); }));
            EXPECT_TRUE(ui.sent.isEmpty());
        }
        EXPECT_FALSE(VoiceRecordingService::instance().isRecording());
        EXPECT_EQ(*m_wakeLock->held, 0);
    }
    VoiceRecordingService::instance().setTickIntervalForTesting(0);
}

// A note whose file could not be finished is not sent, its broken file goes,
// and the user is told why.
TEST_F(VoiceWidgetsTest, AFailedFinishSendsNothingRemovesTheFileAndTells)
{
    VoiceRecordingService::instance().setTickIntervalForTesting(20);
    ComposerWindow ui;
    holdToRecord(ui);
    // Past one second the note is long enough to be sent, so it is the failed stop that keeps it
    // back and not its length.
    ASSERT_TRUE(waitForSeconds(ui.button, 1));
    m_recorder->failStop = true;
    QTest::mouseRelease(ui.button, Qt::LeftButton, {}, QPoint(22, 22));
    ASSERT_TRUE(waitUntil([&] { return shows(ui.window, QStringLiteral("The voice message was not sent: The disk is full")); }));
    EXPECT_TRUE(ui.sent.isEmpty());
    EXPECT_TRUE(recordings(m_dir).isEmpty());
    EXPECT_FALSE(ui.input->inputState().isRecording);
    m_recorder->failStop = false;
    VoiceRecordingService::instance().setTickIntervalForTesting(0);
}
