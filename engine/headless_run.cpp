/*
 * Runs the application's entry on the calling thread, with no view. It resolves the project's
 * folders, loads the library, publishes the assets path on the application object, lets the caller
 * register plugins on a local engine, then calls the entry and hands back its result. Plugins are
 * registered before the entry starts, so it can find their services. The registrars belong to the
 * engine and die with it when the run returns.
 */
#include "engine/headless_run.h"

#include "engine/app_library.h"
#include "engine/plugin_registrar.h"
#include "engine/program_layout.h"

#include <QCoreApplication>
#include <QVariant>

#include <cstdio>
#include <map>

namespace yorv::engine {

namespace {

// An engine without a view: plugin registrars only.
class HeadlessEngine final : public Engine {
public:
    explicit HeadlessEngine(std::string dataFolder)
        : m_dataFolder(std::move(dataFolder))
    {
    }
    std::optional<std::intptr_t> processExternalWindowMessage(void*, unsigned, std::uintptr_t, std::intptr_t) override
    {
        return std::nullopt;
    }
    void reloadSystemFonts() override {}
    void setNextFrameCallback(std::function<void()> callback) override
    {
        // No frame is ever drawn: run it on the next turn instead.
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(callback), Qt::QueuedConnection);
    }
    void forceRedraw() override {}
    YorvPluginRegistrarRef registrarForPlugin(const std::string& pluginName) override
    {
        // operator[] leaves an empty pointer under a new name, filled just below. Asking again for
        // the same name gives the same registrar at the same address.
        auto& registrar = m_registrars[pluginName];
        if (!registrar)
            registrar = std::make_unique<YorvPluginRegistrar>(
                YorvPluginRegistrar{pluginName, &platform::PlatformRegistry::instance(), m_dataFolder});
        return registrar.get();
    }

private:
    std::string m_dataFolder;
    std::map<std::string, std::unique_ptr<YorvPluginRegistrar>> m_registrars;
};

} // namespace

int RunHeadlessEntry(const EngineProject& project, const std::function<void(Engine&)>& registerPlugins)
{
    // resolveProject asks the application object for the program's folder, so this check has to
    // come first.
    if (!QCoreApplication::instance()) {
        std::fprintf(stderr, "yorv engine: no application object for a headless run\n");
        return 1;
    }
    const EngineProject resolved = resolveProject(project);
    AppLibrary library;
    if (!library.load(QString::fromStdString(resolved.applicationLibraryPath()), project.entrypoint())) {
        std::fprintf(stderr, "yorv engine: %s\n", library.errorText().toUtf8().constData());
        return 1;
    }
    QCoreApplication::instance()->setProperty("yorvAssetsPath", QString::fromStdString(resolved.assetsPath()));
    // Declared after the library, so it is destroyed first, registrars included.
    HeadlessEngine engine(resolved.dataFolder());
    if (registerPlugins)
        registerPlugins(engine);
    try {
        // An exception ends as a printed line and the result 1, which the caller cannot tell from
        // an entry that returned 1 itself.
        return library.run(project.entrypointArguments());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "yorv engine: the application entry failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "yorv engine: the application entry failed\n");
    }
    return 1;
}

} // namespace yorv::engine
