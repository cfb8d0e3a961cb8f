#include "engine/plugin_registrar.h"
#include "engine/yorv_engine.h"
#include "host/native_plugins.h"
#include "platform/audio_player.h"
#include "platform/audio_recorder.h"
#include "platform/app_folders.h"
#include "platform/connectivity.h"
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
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using yorv::engine::EngineProject;
using yorv::engine::ViewController;
using yorv::test::ScopedEnv;

namespace {

class ViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        yorv::platform::AppFolders::setOverride(m_dir.filePath(QStringLiteral("home")));
        m_env = std::make_unique<ScopedEnv>("YORV_TEST_ENTRY_RECORD", recordPath().toUtf8());
    }
    void TearDown() override { yorv::platform::PlatformRegistry::instance().clear(); }

    QString recordPath() const { return m_dir.filePath(QStringLiteral("record.json")); }
    static EngineProject testProject() { return EngineProject(YORV_TEST_APP_DATA); }

    QTemporaryDir m_dir;
    std::unique_ptr<ScopedEnv> m_env;
};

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
    bogus.close();
    const ViewController controller(100, 100, EngineProject(m_dir.path().toStdString()));
    EXPECT_EQ(controller.engine(), nullptr);
    EXPECT_NE(controller.errorText().find("cannot load"), std::string::npos);
}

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
    project.setEntrypointArguments({"a", "\xc3\xbc"});
    ViewController controller(320, 200, project);
    ASSERT_NE(controller.engine(), nullptr);
    ASSERT_NE(controller.view(), nullptr);
    // Deferred, so that plugins registered now are there when it runs.
    EXPECT_FALSE(QFile::exists(recordPath()));

    int frames = 0;
    bool entryRanBeforeFrame = false;
    controller.engine()->setNextFrameCallback([&] {
        ++frames;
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
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(frames, 1);
}

TEST_F(ViewControllerTest, RootViewIsPublishedAndGoesWithTheController)
{
    QObject* published = nullptr;
    {
        ViewController controller(320, 200, testProject());
        auto* view = static_cast<QWidget*>(controller.view()->nativeWindow());
        published = qApp->property("yorvRootView").value<QObject*>();
        EXPECT_EQ(published, view);
        EXPECT_EQ(view->size(), QSize(320, 200));
    }
    EXPECT_EQ(qApp->property("yorvRootView").value<QObject*>(), nullptr);
}

TEST_F(ViewControllerTest, PublishesTheDesktopColorScheme)
{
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
    YorvPluginRegistrarRef first = engine->registrarForPlugin("yorv_secure_storage");
    EXPECT_EQ(engine->registrarForPlugin("yorv_secure_storage"), first);
    EXPECT_NE(engine->registrarForPlugin("yorv_preferences"), first);
    EXPECT_EQ(first->pluginName, "yorv_secure_storage");
    EXPECT_EQ(&yorv::engine::registryOf(first), &yorv::platform::PlatformRegistry::instance());
}

TEST_F(ViewControllerTest, NativePluginsKeepTheirOrderAndBuiltOnesRegister)
{
    std::vector<std::string> names;
    for (const auto& plugin : yorv::host::nativePlugins())
        names.emplace_back(plugin.registrarName);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "yorv_app_links", "yorv_audio_playback", "yorv_connectivity", "yorv_file_selector",
                         "yorv_push_app_core", "yorv_secure_storage", "yorv_video_libraries", "yorv_video_output",
                         "yorv_permissions", "yorv_audio_recorder", "yorv_sqlite_libraries", "yorv_url_launcher",
                         "yorv_volume_control"}));

    const ViewController controller(100, 100, testProject());
    int built = 0;
    for (const auto& table : {yorv::host::nativePlugins(), yorv::host::inProcessPlugins()}) {
        for (const auto& plugin : table)
            built += plugin.registerWithRegistrar ? 1 : 0;
    }
    EXPECT_EQ(yorv::host::RegisterNativePlugins(*controller.engine()), built);
    auto& registry = yorv::platform::PlatformRegistry::instance();
    EXPECT_EQ(registry.registeredNames().size(), built);
    // Built today: audio playback, connectivity, secure storage, the video
    // libraries, video playback, the audio recorder and the file opener among the native
    // plugins, then the image picker's camera, preferences, the wake lock, local notifications and the
    // background transfer queue.
    EXPECT_NE(registry.get<yorv::platform::AudioPlayback>(), nullptr);
    EXPECT_NE(registry.get<yorv::platform::AudioRecorder>(), nullptr);
    EXPECT_NE(registry.get<yorv::platform::Connectivity>(), nullptr);
    EXPECT_NE(registry.get<yorv::platform::VideoPlayback>(), nullptr);
    EXPECT_NE(registry.get<yorv::platform::SecureStorage>(), nullptr);
    EXPECT_NE(registry.get<yorv::platform::Preferences>(), nullptr);
    EXPECT_EQ(registry.registeredNames(),
              (QStringList{QStringLiteral("audio_playback"), QStringLiteral("connectivity"),
                           QStringLiteral("secure_storage"), QStringLiteral("video_tools"),
                           QStringLiteral("video_playback"), QStringLiteral("audio_recorder"), QStringLiteral("url_launcher"),
                           QStringLiteral("camera"), QStringLiteral("preferences"), QStringLiteral("wake_lock"),
                           QStringLiteral("local_notifications"),
                           QStringLiteral("transfer_queue")}));
}

// Stand-ins for plugin libraries: what each did is recorded by the name of
// the registrar it was given.
std::vector<std::string>& registeredByName()
{
    static std::vector<std::string> names;
    return names;
}

void registersItself(YorvPluginRegistrarRef registrar) { registeredByName().push_back(registrar->pluginName); }

void throwsAnError(YorvPluginRegistrarRef)
{
    throw std::runtime_error("no notification server on the session bus");
}

void throwsSomethingElse(YorvPluginRegistrarRef) { throw 42; }

TEST_F(ViewControllerTest, AnInProcessPluginThatFailsIsPrintedAndTheRestStillRegister)
{
    const ViewController controller(100, 100, testProject());
    ASSERT_NE(controller.engine(), nullptr);
    registeredByName().clear();
    const std::array<yorv::host::NativePlugin, 6> plugins{{
        {"first", &registersItself},
        {"failing", &throwsAnError},
        {"not_built", nullptr},
        {"second", &registersItself},
        {"odd_failure", &throwsSomethingElse},
        {"third", &registersItself},
    }};

    testing::internal::CaptureStderr();
    const int registered = yorv::host::RegisterGuardedPlugins(*controller.engine(), plugins);
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(registered, 3);
    EXPECT_EQ(registeredByName(), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_NE(printed.find("failing failed to register: no notification server on the session bus"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("odd_failure failed to register: unknown error"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("first"), std::string::npos) << "only failures are printed";
    EXPECT_EQ(printed.find("not_built"), std::string::npos) << printed;
}

} // namespace
