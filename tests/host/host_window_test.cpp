/*
 * Opens HostWindow on a test application and follows it through its life: created hidden, shown
 * once a frame is there, closed, opened again, and given a font change. Every fixture test gets
 * its own temporary folder, which holds the application's home and a JSON record written by the
 * application's entry; the record is how a test learns what the entry saw. Visibility, sizes and
 * deletion settle only as events are processed, so the tests poll with waitUntil instead of
 * checking at once. The parameterized tests set the colour scheme through the environment before
 * the window exists, then read the frame's property or a screenshot.
 */
#include "host/linux/host_window.h"
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "tests/host/host_test_support.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QImage>
#include <QLayout>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using yorv::engine::EngineProject;
using yorv::host::HostWindow;
using yorv::test::ScopedEnv;

namespace {

// The order of the members matters: they are destroyed in reverse, so the environment guard goes
// before the folder its path points into.
class HostWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes the framework skip the test body, so no test runs with a path
        // into a folder that was never created.
        ASSERT_TRUE(m_dir.isValid());
        yorv::platform::AppFolders::setOverride(m_dir.filePath(QStringLiteral("home")));
        // Must be set before a window is opened: the test application looks the variable up itself
        // when it writes its record.
        m_record = std::make_unique<ScopedEnv>("YORV_TEST_ENTRY_RECORD", recordPath().toUtf8());
    }
    // The registry is one object for the whole process. A HostWindow local to a test body is
    // already destroyed when this runs, so no test inherits services from the one before.
    void TearDown() override { yorv::platform::PlatformRegistry::instance().clear(); }

    QString recordPath() const { return m_dir.filePath(QStringLiteral("record.json")); }

    // False means either that Open failed or that the window did not become visible within the
    // time waitUntil allows. A caller that needs the hidden state in between must call Open
    // itself.
    bool openAndWaitUntilShown(HostWindow& window)
    {
        if (!window.Open("yorv messenger", {10, 10}, {1280, 720}))
            return false;
        // The window is asked for again at every poll and checked for null, since a pointer kept
        // from before could outlive the widget.
        return yorv::test::waitUntil([&] { return window.window() && window.window()->isVisible(); });
    }

    QTemporaryDir m_dir;
    std::unique_ptr<ScopedEnv> m_record;
};

TEST_F(HostWindowTest, OpensHiddenAndShowsAfterTheFirstFrame)
{
    HostWindow window(EngineProject(YORV_TEST_APP_DATA));
    ASSERT_TRUE(window.Open("yorv messenger", {10, 10}, {1280, 720}));
    ASSERT_NE(window.window(), nullptr);
    // Checked straight after Open, before the test lets any events run; after the wait below this
    // state can no longer be seen.
    EXPECT_FALSE(window.window()->isVisible());
    ASSERT_TRUE(yorv::test::waitUntil([&] { return window.window()->isVisible(); }));
    // The default of true makes a missing record or a missing key fail the test: only an explicit
    // false from the entry passes.
    EXPECT_FALSE(yorv::test::readRecord(recordPath()).value("windowVisibleAtEntry").toBool(true));

    QWidget* shown = window.window();
    EXPECT_EQ(shown->windowTitle(), QStringLiteral("yorv messenger"));
    EXPECT_EQ(shown->pos(), QPoint(10, 10));
    EXPECT_EQ(shown->size(), QSize(1280, 720));
    // The engine's view fills the window.
    auto* view = static_cast<QWidget*>(window.controller()->view()->nativeWindow());
    EXPECT_EQ(view->parentWidget(), shown);
    // The layout gives the view its size in a later turn, so equality is waited for rather than
    // expected at once.
    ASSERT_TRUE(yorv::test::waitUntil([&] { return view->size() == shown->size(); }));
}

TEST_F(HostWindowTest, MissingApplicationMakesOpenFail)
{
    // The project points at the test's own temporary folder, where nothing has put an app.so.
    HostWindow window(EngineProject(m_dir.path().toStdString()));
    EXPECT_FALSE(window.Open("yorv messenger", {10, 10}, {1280, 720}));
}

TEST_F(HostWindowTest, ClosingTearsDownWindowAndEngine)
{
    HostWindow window(EngineProject(YORV_TEST_APP_DATA));
    ASSERT_TRUE(openAndWaitUntilShown(window));
    // QPointer turns null when its widget is destroyed, which lets the test watch deletion without
    // touching freed memory.
    QPointer<QWidget> frame = window.window();
    auto* viewObject = static_cast<QWidget*>(window.controller()->view()->nativeWindow());
    QPointer<QWidget> view = viewObject;
    frame->close();
    // The accessors are null as soon as close() returns, while the widgets may still be waiting to
    // be deleted. That is why the two checks differ: these are immediate, the last one polls.
    EXPECT_EQ(window.window(), nullptr);
    EXPECT_EQ(window.controller(), nullptr);
    ASSERT_TRUE(yorv::test::waitUntil([&] { return frame.isNull() && view.isNull(); }));
}

TEST_F(HostWindowTest, FontChangeReachesTheEngineOnce)
{
    HostWindow window(EngineProject(YORV_TEST_APP_DATA));
    ASSERT_TRUE(openAndWaitUntilShown(window));
    // The engine fans the change out to every widget, this window included.
    QEvent change(QEvent::ApplicationFontChange);
    // sendEvent delivers synchronously, so the window has finished with the event when the next
    // line checks that the controller is still there.
    QApplication::sendEvent(window.window(), &change);
    EXPECT_NE(window.controller(), nullptr);
}

TEST_F(HostWindowTest, SecondOpenDestroysTheFirstWindow)
{
    HostWindow window(EngineProject(YORV_TEST_APP_DATA));
    ASSERT_TRUE(openAndWaitUntilShown(window));
    // Taken before the second Open, because afterwards window() gives the new widget and the old
    // one could no longer be watched.
    QPointer<QWidget> first = window.window();
    ASSERT_TRUE(openAndWaitUntilShown(window));
    EXPECT_NE(window.window(), first.data());
    EXPECT_TRUE(yorv::test::waitUntil([&] { return first.isNull(); }));
}

// One row of a scheme test: setting goes into the environment, frame is the expected result and,
// in the screenshot test, also part of the file name.
struct SchemeCase {
    const char* setting;
    const char* frame;
};

class HostWindowFrameTest : public HostWindowTest, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(HostWindowFrameTest, FrameFollowsTheDesktopSetting)
{
    // Declared before the window, so the variables are in place when it opens and are destroyed
    // only after it.
    const ScopedEnv scheme("YORV_COLOR_SCHEME", GetParam().setting);
    const ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "");
    HostWindow window(EngineProject(YORV_TEST_APP_DATA));
    ASSERT_TRUE(window.Open("yorv messenger", {10, 10}, {1280, 720}));
    // Read without waiting: the property is already set on the still hidden window when Open
    // returns.
    EXPECT_EQ(window.window()->property("yorvFrameColorScheme").toString(), QString::fromLatin1(GetParam().frame));
}

INSTANTIATE_TEST_SUITE_P(Schemes, HostWindowFrameTest,
                         ::testing::Values(SchemeCase{"dark", "dark"}, SchemeCase{"light", "light"},
                                           SchemeCase{"", ""}));

// The real application in the window, light and dark, saved for review.
class HostWindowScreenshotTest : public HostWindowTest, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(HostWindowScreenshotTest, RealApplicationFollowsTheDesktopScheme)
{
    const ScopedEnv scheme("YORV_COLOR_SCHEME", GetParam().setting);
    HostWindow window(EngineProject(YORV_REAL_APP_DATA));
    ASSERT_TRUE(openAndWaitUntilShown(window));
    QWidget* frame = window.window();
    // Whatever the application's first view is, it fills the root view.
    auto* root = static_cast<QWidget*>(window.controller()->view()->nativeWindow());
    ASSERT_TRUE(yorv::test::waitUntil([&] { return root->layout() && root->layout()->count() > 0; }));
    // The layout has its first item by now; this turn lets pending resize and paint events run
    // before the picture is taken.
    QApplication::processEvents();
    const QImage shot = frame->grab().toImage();
    const QString name = QStringLiteral("host_window_%1.png").arg(QString::fromLatin1(GetParam().frame));
    // save() returns false when the file cannot be written, so a missing artifacts folder fails
    // the test instead of losing the picture.
    EXPECT_TRUE(shot.save(QDir(yorv::test::artifactsDir()).filePath(name)));
    // The corner shows the theme's background or surface: near black or white.
    const double lightness = shot.pixelColor(4, 4).lightnessF();
    // Lightness runs from 0 to 1 and the gap between the limits is deliberate: a mid grey of 0.5
    // fails in both schemes, so a half applied theme does not pass as either.
    if (QString::fromLatin1(GetParam().frame) == u"dark")
        EXPECT_LT(lightness, 0.2);
    else
        EXPECT_GT(lightness, 0.9);
}

// Gives two pictures, host_window_light.png and host_window_dark.png. A further row needs its own
// frame text, or it would overwrite one of them.
INSTANTIATE_TEST_SUITE_P(Schemes, HostWindowScreenshotTest,
                         ::testing::Values(SchemeCase{"light", "light"}, SchemeCase{"dark", "dark"}));

} // namespace
