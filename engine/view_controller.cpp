/*
 * Starts the engine with a view: it makes sure of a QApplication, loads the application library,
 * creates the root view and queues the entry behind the host's plugin registration. The engine
 * object receives the queued calls, so destroying it drops those still pending. Frame callbacks
 * wait in a list until the root view paints or a redraw is forced, then run once on a later turn
 * of the loop. After a failed start, engine() and view() return null and errorText() gives the
 * reason.
 */
#include "engine/yorv_engine.h"

#include "engine/app_library.h"
#include "engine/desktop_color_scheme.h"
#include "engine/plugin_registrar.h"
#include "engine/program_layout.h"
#include "engine/root_view.h"

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QPointer>
#include <QVariant>

#include <cstdio>
#include <exception>
#include <iostream>
#include <map>

namespace yorv::engine {

namespace {

// The Win32 host starts no Qt application of its own; the engine does.
bool ensureApplication()
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        return true;
    if (QCoreApplication::instance())
        return false; // a non-widget application: no views possible
    // QApplication keeps a reference to argc and the argv pointer, so these must live as long as
    // it does.
    static int argc = 1;
    static char programName[] = "yorv_messenger";
    static char* argv[] = {programName, nullptr};
    static QApplication application(argc, argv);
    return true;
}

class EngineImpl final : public Engine, public QObject {
public:
    EngineImpl(RootView* root, std::string dataFolder)
        : m_root(root),
          m_dataFolder(std::move(dataFolder))
    {
        // Brings the root's paint events to eventFilter; Qt removes the filter itself when either
        // object dies.
        root->installEventFilter(this);
    }

    std::optional<std::intptr_t> processExternalWindowMessage(
        void*, unsigned, std::uintptr_t, std::intptr_t) override
    {
        return std::nullopt; // Qt receives its own windows' messages
    }

    void reloadSystemFonts() override
    {
        const auto widgets = QApplication::allWidgets();
        for (QWidget* widget : widgets) {
            // sendEvent delivers at once and does not take ownership, so an event on the stack
            // will do.
            QEvent change(QEvent::ApplicationFontChange);
            QCoreApplication::sendEvent(widget, &change);
        }
    }

    void setNextFrameCallback(std::function<void()> callback) override
    {
        m_frameCallbacks.push_back(std::move(callback));
    }

    void forceRedraw() override
    {
        if (m_root)
            m_root->update();
        // Queued behind the entry, so the frame holds what the entry built.
        QMetaObject::invokeMethod(this, [this] { frameDrawn(); }, Qt::QueuedConnection);
    }

    YorvPluginRegistrarRef registrarForPlugin(const std::string& pluginName) override
    {
        auto& registrar = m_registrars[pluginName];
        if (!registrar)
            registrar = std::make_unique<YorvPluginRegistrar>(
                YorvPluginRegistrar{pluginName, &platform::PlatformRegistry::instance(), m_dataFolder});
        return registrar.get();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The filter sees the paint before the view does, so the callbacks are queued to run after
        // it. Several paints may queue several calls; the first empties the list and the others
        // find nothing to run.
        if (watched == m_root && event->type() == QEvent::Paint && !m_frameCallbacks.empty())
            QMetaObject::invokeMethod(this, [this] { frameDrawn(); }, Qt::QueuedConnection);
        return false;
    }

private:
    void frameDrawn()
    {
        // A view still hidden may have had no polish or layout pass, so both are done here before
        // a callback shows it.
        if (m_root) {
            m_root->ensurePolished();
            if (QLayout* layout = m_root->layout())
                layout->activate();
        }
        // Taken out first: a callback that asks for another frame then adds to the emptied member,
        // not to the vector being walked.
        auto callbacks = std::move(m_frameCallbacks);
        m_frameCallbacks.clear();
        for (auto& callback : callbacks)
            callback();
    }

    QPointer<RootView> m_root;
    std::vector<std::function<void()>> m_frameCallbacks;
    std::string m_dataFolder;
    std::map<std::string, std::unique_ptr<YorvPluginRegistrar>> m_registrars;
};

class ViewImpl final : public View {
public:
    explicit ViewImpl(RootView* root) : m_root(root) {}

    void* nativeWindow() const override
    {
#ifdef _WIN32
        // winId() creates the native window if there is none yet.
        return m_root ? reinterpret_cast<void*>(m_root->winId()) : nullptr;
#else
        return m_root.data();
#endif
    }

private:
    QPointer<RootView> m_root;
};

} // namespace

struct ViewController::Impl {
    QPointer<RootView> root;
    std::unique_ptr<EngineImpl> engine;
    std::unique_ptr<ViewImpl> view;
    std::unique_ptr<AppLibrary> library;
    std::string error;

    ~Impl()
    {
        // The engine goes first, which cancels an entry still queued on it. That entry holds a
        // plain pointer to the library, a member destroyed only after this body has run.
        engine.reset();
        view.reset();
        delete root.data(); // gone already when its host window took it down
    }
};

ViewController::ViewController(int width, int height, const EngineProject& project)
    : m_impl(std::make_unique<Impl>())
{
    if (!ensureApplication()) {
        m_impl->error = "the process runs a Qt application without widgets";
        return;
    }
    const EngineProject resolved = resolveProject(project);
    auto library = std::make_unique<AppLibrary>();
    if (!library->load(QString::fromStdString(resolved.applicationLibraryPath()), project.entrypoint())) {
        m_impl->error = library->errorText().toStdString();
        std::fprintf(stderr, "yorv engine: %s\n", m_impl->error.c_str());
        return;
    }
    m_impl->library = std::move(library);

    // Set once the library has loaded and before the queued entry can run. The Linux host reads it
    // too, for the window icon.
    qApp->setProperty("yorvAssetsPath", QString::fromStdString(resolved.assetsPath()));
    publishDesktopColorScheme(readDesktopColorScheme());

    auto* root = new RootView();
    root->resize(width, height);
    m_impl->root = root;
    m_impl->engine = std::make_unique<EngineImpl>(root, resolved.dataFolder());
    m_impl->view = std::make_unique<ViewImpl>(root);

    // The entry runs on the next turn of the loop, once the host has
    // registered its plugins on the engine.
    const AppLibrary* entryLibrary = m_impl->library.get();
    const std::vector<std::string> arguments = project.entrypointArguments();
    // A redraw the host forces after construction is queued later on the same receiver, so it
    // comes after the entry. Exceptions stop inside the call because Qt does not support throwing
    // through its event loop.
    QMetaObject::invokeMethod(m_impl->engine.get(), [entryLibrary, arguments] {
        try {
            entryLibrary->run(arguments);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "yorv engine: the application entry failed: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "yorv engine: the application entry failed\n");
        }
    }, Qt::QueuedConnection);
}

// Defaulted here, where Impl is complete, as the unique_ptr needs that to delete it.
ViewController::~ViewController() = default;

Engine* ViewController::engine() const
{
    return m_impl->engine.get();
}

View* ViewController::view() const
{
    return m_impl->view.get();
}

std::string ViewController::errorText() const
{
    return m_impl->error;
}

unsigned dpiForMonitor(void*)
{
    return 96;
}

void resyncOutputStreams()
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::ios::sync_with_stdio(true);
}

} // namespace yorv::engine
