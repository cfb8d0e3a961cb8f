/*
 * Builds ViewController objects and checks what they leave behind: an engine and a view, or
 * neither and an error text. A good controller publishes its root view, colour scheme and assets
 * path as properties of the application object, and runs the entry only on a later event loop
 * turn, which leaves time to register plugins first. The plugin tests then run the registration
 * tables against the process-wide PlatformRegistry and question the services they put there. That
 * registry is shared, so the fixture clears it after each test.
 */
#include "engine/plugin_registrar.h"
#include "engine/yorv_engine.h"
#include "host/native_plugins.h"
#include "platform/audio_player.h"
#include "platform/audio_recorder.h"
#include "platform/app_folders.h"
#include "platform/app_links.h"
#include "platform/connectivity.h"
#include "platform/device_info.h"
#include "platform/package_info.h"
#include "platform/permissions.h"
#include "platform/platform_error.h"
#include "platform/push_messaging.h"
#include "platform/sqlite_libraries.h"
#include "platform/standard_folders.h"
#include "platform/volume_control.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "platform/video_player.h"
#include "tests/host/host_test_support.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QWidget>

#include <array>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using yorv::engine::EngineProject;
using yorv::engine::ViewController;
using yorv::test::ScopedEnv;
using yorv::test::runTask;

namespace {

// Gives each test its own home folder and its own record file for the test application, both
// inside a temporary folder that is removed last, after the environment guard.
class ViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Must come before a controller or service is made, so that folders asked for later lie in
        // the temporary home and not in the real one.
        yorv::platform::AppFolders::setOverride(m_dir.filePath(QStringLiteral("home")));
        m_env = std::make_unique<ScopedEnv>("YORV_TEST_ENTRY_RECORD", recordPath().toUtf8());
    }
    // Runs after the test body, when its local controllers are gone, so services are not cleared
    // away under a living engine.
    void TearDown() override { yorv::platform::PlatformRegistry::instance().clear(); }

    QString recordPath() const { return m_dir.filePath(QStringLiteral("record.json")); }
    static EngineProject testProject() { return EngineProject(YORV_TEST_APP_DATA); }

    QTemporaryDir m_dir;
    std::unique_ptr<ScopedEnv> m_env;
};

// Only strings are joined here: no folder called data has to exist, and the library path is formed
// without looking at the disk.
TEST(EngineProject, NamesItsFilesInsideTheDataFolder)
{
    const EngineProject project("data");
    EXPECT_EQ(project.dataFolder(), "data");
    EXPECT_EQ(project.assetsPath(), "data");
    EXPECT_EQ(project.icuDataPath(), "data/icudtl.dat");
    EXPECT_EQ(project.applicationLibraryPath(), "data/app.so");
    EXPECT_TRUE(project.entrypoint().empty());
    EXPECT_TRUE(project.entrypointArguments().empty());
    EXPECT_EQ(project.gpuPreference, 0);
    EXPECT_EQ(project.uiThreadPolicy, 0);
}

// A failed start does not throw. The controller is still built, and a caller has to test engine()
// or view() for null and then read errorText().
TEST_F(ViewControllerTest, MissingLibraryLeavesNoEngineAndNoView)
{
    const ViewController controller(100, 100, EngineProject(m_dir.path().toStdString()));
    EXPECT_EQ(controller.engine(), nullptr);
    EXPECT_EQ(controller.view(), nullptr);
    EXPECT_NE(controller.errorText().find("not found"), std::string::npos);
}

TEST_F(ViewControllerTest, FileThatIsNoLibraryLeavesNoEngine)
{
    QFile bogus(m_dir.filePath(QStringLiteral("app.so")));
    ASSERT_TRUE(bogus.open(QIODevice::WriteOnly));
    bogus.write("not a library");
    // Closed before the controller is made, so the bytes are on disk and the loader really meets a
    // file that is no library.
    bogus.close();
    const ViewController controller(100, 100, EngineProject(m_dir.path().toStdString()));
    EXPECT_EQ(controller.engine(), nullptr);
    EXPECT_NE(controller.errorText().find("cannot load"), std::string::npos);
}

// The library itself loads here; only the name looked up in it is wrong. The error repeats the
// name, which tells this failure from a missing or unreadable library.
TEST_F(ViewControllerTest, UnknownEntrypointLeavesNoEngine)
{
    EngineProject project = testProject();
    project.setEntrypoint("no_such_entry");
    const ViewController controller(100, 100, project);
    EXPECT_EQ(controller.engine(), nullptr);
    EXPECT_NE(controller.errorText().find("no_such_entry"), std::string::npos);
}

TEST_F(ViewControllerTest, EntryRunsOnTheNextTurnWithTheArgumentsThenTheFrameComes)
{
    EngineProject project = testProject();
    // The second argument is the letter ü written as its two UTF-8 bytes. It has to come back from
    // the record as one character, so a wrong conversion on the way shows up.
    project.setEntrypointArguments({"a", "\xc3\xbc"});
    ViewController controller(320, 200, project);
    ASSERT_NE(controller.engine(), nullptr);
    ASSERT_NE(controller.view(), nullptr);
    // Deferred, so that plugins registered now are there when it runs.
    EXPECT_FALSE(QFile::exists(recordPath()));

    int frames = 0;
    bool entryRanBeforeFrame = false;
    // Set before the redraw is forced, so the frame that follows cannot be missed. The callback
    // captures locals by reference, which is fine as long as it runs within this test.
    controller.engine()->setNextFrameCallback([&] {
        ++frames;
        // Looked up inside the callback, because only there does it show the order. After the wait
        // the file would exist whichever of the two came first.
        entryRanBeforeFrame = QFile::exists(recordPath());
    });
    controller.engine()->forceRedraw();
    ASSERT_TRUE(yorv::test::waitUntil([&] { return frames == 1; }));
    EXPECT_TRUE(entryRanBeforeFrame);

    const QJsonObject record = yorv::test::readRecord(recordPath());
    EXPECT_EQ(record.value("arguments").toArray(), (QJsonArray{QStringLiteral("a"), QStringLiteral("ü")}));
    EXPECT_TRUE(record.value("hasRootView").toBool());

    // Once only.
    controller.engine()->forceRedraw();
    // Two turns give a second frame the chance to arrive. The callback serves one frame, so the
    // count stays at 1.
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(frames, 1);
}

TEST_F(ViewControllerTest, RootViewIsPublishedAndGoesWithTheController)
{
    // Used only for comparing addresses; once the inner scope ends it points to a destroyed widget
    // and must not be followed.
    QObject* published = nullptr;
    {
        ViewController controller(320, 200, testProject());
        auto* view = static_cast<QWidget*>(controller.view()->nativeWindow());
        published = qApp->property("yorvRootView").value<QObject*>();
        EXPECT_EQ(published, view);
        // The width and height given to the constructor are the view's size at once, without a
        // window around it and without waiting for a layout.
        EXPECT_EQ(view->size(), QSize(320, 200));
    }
    // The controller's destructor has run here. The property reads as null, so later code that
    // asks for the root view does not get a dead pointer.
    EXPECT_EQ(qApp->property("yorvRootView").value<QObject*>(), nullptr);
}

TEST_F(ViewControllerTest, PublishesTheDesktopColorScheme)
{
    // The guard comes before the controller because the scheme is published during construction;
    // setting it later would not affect the value checked here.
    const ScopedEnv scheme("YORV_COLOR_SCHEME", "dark");
    const ViewController controller(100, 100, testProject());
    EXPECT_EQ(qApp->property("yorvDesktopColorScheme").toString(), QStringLiteral("dark"));
    EXPECT_EQ(qApp->property("yorvAssetsPath").toString(), QStringLiteral(YORV_TEST_APP_DATA));
}

TEST_F(ViewControllerTest, RegistrarsAreOnePerPluginNameOverTheRegistry)
{
    const ViewController controller(100, 100, testProject());
    yorv::engine::Engine* engine = controller.engine();
    ASSERT_NE(engine, nullptr);
    // The engine hands out the same registrar for the same name, so two calls give equal pointers,
    // while another name gets another registrar.
    YorvPluginRegistrarRef first = engine->registrarForPlugin("yorv_secure_storage");
    EXPECT_EQ(engine->registrarForPlugin("yorv_secure_storage"), first);
    EXPECT_NE(engine->registrarForPlugin("yorv_preferences"), first);
    EXPECT_EQ(first->pluginName, "yorv_secure_storage");
    // Addresses are compared, not contents: a registrar must lead to the one shared registry and
    // not to a copy of it.
    EXPECT_EQ(&yorv::engine::registryOf(first), &yorv::platform::PlatformRegistry::instance());
}

// Copies the names in table order, so that a comparison covers both the content and the order of a
// table.
std::vector<std::string> registrarNames(std::span<const yorv::host::NativePlugin> table)
{
    std::vector<std::string> names;
    for (const auto& plugin : table)
        names.emplace_back(plugin.registrarName);
    return names;
}

// Fixes the names and order of both tables, then registers them all on a real engine and asks the
// resulting services a few questions. Adding, removing or moving a plugin means changing the lists
// here as well.
TEST_F(ViewControllerTest, EveryPluginOfBothTablesIsBuiltAndRegistersInItsOrder)
{
    EXPECT_EQ(registrarNames(yorv::host::nativePlugins()),
              (std::vector<std::string>{
                  "yorv_app_links", "yorv_audio_playback", "yorv_connectivity", "yorv_file_selector",
                  "yorv_push_app_core", "yorv_secure_storage", "yorv_video_libraries", "yorv_video_output",
                  "yorv_permissions", "yorv_audio_recorder", "yorv_sqlite_libraries", "yorv_url_launcher",
                  "yorv_volume_control"}));
    // The ten in-process services in their order, then this desktop's own two.
    EXPECT_EQ(registrarNames(yorv::host::inProcessPlugins()),
              (std::vector<std::string>{"yorv_device_info", "yorv_file_picker", "yorv_file_selector",
                                        "yorv_secure_storage", "yorv_image_picker", "yorv_package_info",
                                        "yorv_standard_folders", "yorv_preferences", "yorv_url_launcher",
                                        "yorv_wake_lock", "yorv_local_notifications",
                                        "yorv_background_transfers"}));
    // A table may hold a null function for a plugin that was not built. This build must have none,
    // and the name in the message says which one is missing.
    for (const auto& table : {yorv::host::nativePlugins(), yorv::host::inProcessPlugins()})
        for (const auto& plugin : table)
            EXPECT_NE(plugin.registerWithRegistrar, nullptr) << plugin.registrarName << " has no registration";

    const ViewController controller(100, 100, testProject());
    const auto total = static_cast<int>(yorv::host::nativePlugins().size() + yorv::host::inProcessPlugins().size());
    // The return value counts plugins that registered, 13 and 12 here, so 25. The registry below
    // lists only 22 names, because three in-process plugins offer a service that the first table
    // had already supplied.
    EXPECT_EQ(yorv::host::RegisterNativePlugins(*controller.engine()), total);
    auto& registry = yorv::platform::PlatformRegistry::instance();
    // One service a plugin, in the order registered; the in-process sides of
    // file selection, secure storage and opening addresses kept the native
    // plugin's service.
    EXPECT_EQ(registry.registeredNames(),
              (QStringList{QStringLiteral("app_links"), QStringLiteral("audio_playback"), QStringLiteral("connectivity"),
                           QStringLiteral("file_selection"), QStringLiteral("push_messaging"),
                           QStringLiteral("secure_storage"), QStringLiteral("video_tools"),
                           QStringLiteral("video_playback"), QStringLiteral("permissions"),
                           QStringLiteral("audio_recorder"), QStringLiteral("sqlite_libraries"),
                           QStringLiteral("url_launcher"), QStringLiteral("volume_control"),
                           QStringLiteral("device_info"), QStringLiteral("file_picker"), QStringLiteral("camera"),
                           QStringLiteral("package_info"), QStringLiteral("standard_folders"),
                           QStringLiteral("preferences"), QStringLiteral("wake_lock"),
                           QStringLiteral("local_notifications"), QStringLiteral("transfer_queue")}));
    EXPECT_NE(registry.get<yorv::platform::AudioPlayback>(), nullptr);
    EXPECT_NE(registry.get<yorv::platform::SecureStorage>(), nullptr);

    // What a desktop cannot do, its layer says so.
    const auto push = registry.get<yorv::platform::PushMessaging>();
    // Fatal, because the lines after it follow the pointer.
    ASSERT_NE(push, nullptr);
    EXPECT_NO_THROW(push->initializeApp(yorv::platform::PushAppOptions{}));
    // The failure arrives when the task is run, so runTask has to be inside the expectation.
    // Initialising succeeds all the same, and the initial message is an empty optional, not an
    // error.
    EXPECT_THROW(runTask(push->getToken()), yorv::platform::PlatformError);
    EXPECT_THROW(runTask(push->requestPermission()), yorv::platform::PlatformError);
    EXPECT_FALSE(runTask(push->getInitialMessage()).has_value());
    // Volume control reports in its answer instead of throwing: ok() is false and unavailable
    // carries the reason as text. Callers have to check the answer before using it.
    const yorv::platform::VolumeAnswer volume = registry.get<yorv::platform::VolumeControl>()->volume();
    EXPECT_FALSE(volume.ok());
    EXPECT_FALSE(volume.unavailable.isEmpty());
    EXPECT_FALSE(registry.get<yorv::platform::AppLinks>()->initialLink().has_value());
    // Where the desktop asks nothing, the answer is granted.
    const auto permissions = registry.get<yorv::platform::Permissions>();
    for (const auto permission : {yorv::platform::Permissions::Permission::storage,
                                  yorv::platform::Permissions::Permission::microphone})
        EXPECT_EQ(runTask(permissions->request(permission)), yorv::platform::Permissions::Status::granted);
    // SQLite's major version is 3, so the prefix shows that a real library answered without tying
    // the test to one release.
    EXPECT_TRUE(registry.get<yorv::platform::SqliteLibraries>()->version().startsWith(QStringLiteral("3.")));
    // Both sides follow the override made in SetUp, so the service is shown to use the
    // application's folders and not a path of its own.
    EXPECT_EQ(registry.get<yorv::platform::StandardFolders>()->documents(), yorv::platform::AppFolders::documentsDir());
    EXPECT_FALSE(registry.get<yorv::platform::PackageInfo>()->details().version.isEmpty());
    EXPECT_FALSE(registry.get<yorv::platform::DeviceInfo>()->details().architecture.isEmpty());
}

// Stand-ins for plugin libraries: what each did is recorded by the name of
// the registrar it was given.
std::vector<std::string>& registeredByName()
{
    // Kept for the life of the process, so a test has to clear it before use or it would see names
    // from an earlier run.
    static std::vector<std::string> names;
    return names;
}

// Records the registrar's name and not a fixed text. That also shows that each function was called
// with the registrar made for its own table row.
void registersItself(YorvPluginRegistrarRef registrar) { registeredByName().push_back(registrar->pluginName); }

void throwsAnError(YorvPluginRegistrarRef)
{
    // The text matters: the test looks for it, word for word, in what is printed.
    throw std::runtime_error("no notification server on the session bus");
}

// Throws an int, which a handler for std::exception does not catch. It needs a catch-all and can
// give no text of its own.
void throwsSomethingElse(YorvPluginRegistrarRef) { throw 42; }

// The failures sit between working plugins on purpose: if an exception ended the loop, "second" or
// "third" would be missing from the recorded names.
TEST_F(ViewControllerTest, AnInProcessPluginThatFailsIsPrintedAndTheRestStillRegister)
{
    const ViewController controller(100, 100, testProject());
    ASSERT_NE(controller.engine(), nullptr);
    registeredByName().clear();
    // Six rows: three that work, two that throw and one without a function. The last kind is
    // passed over quietly, neither counted nor printed.
    const std::array<yorv::host::NativePlugin, 6> plugins{{
        {"first", &registersItself},
        {"failing", &throwsAnError},
        {"not_built", nullptr},
        {"second", &registersItself},
        {"odd_failure", &throwsSomethingElse},
        {"third", &registersItself},
    }};

    // Capturing starts just before the call and ends with GetCapturedStderr. The two must stay
    // paired, or output of later code would be swallowed.
    testing::internal::CaptureStderr();
    const int registered = yorv::host::RegisterGuardedPlugins(*controller.engine(), plugins);
    const std::string printed = testing::internal::GetCapturedStderr();

    // Only successes count, so six rows give 3.
    EXPECT_EQ(registered, 3);
    EXPECT_EQ(registeredByName(), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_NE(printed.find("failing failed to register: no notification server on the session bus"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("odd_failure failed to register: unknown error"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("first"), std::string::npos) << "only failures are printed";
    EXPECT_EQ(printed.find("not_built"), std::string::npos) << printed;
}

} // namespace
