#pragma once

// The user-interface engine as a host program sees it. Plain C++ only (no
// Qt types), so that the Win32 host compiles against this header alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
// What a native plugin registers its services through; one per plugin name.
typedef struct YorvPluginRegistrar* YorvPluginRegistrarRef;
// The entry a native plugin library exports for the host to call.
typedef void (*YorvPluginRegisterFunction)(YorvPluginRegistrarRef registrar);
}

namespace yorv::engine {

// Where the application code and its assets lie. A relative folder name is
// resolved from the program's own folder (beside it in a build, under the
// installation prefix once installed); an absolute one is taken as it is.
class EngineProject {
public:
    explicit EngineProject(std::string dataFolder);

    // The folder of the application library and the media module.
    const std::string& dataFolder() const { return m_dataFolder; }
    void setDataFolder(std::string folder) { m_dataFolder = std::move(folder); }
    // Asset keys such as "assets/yorvblack512.png" or ".env" resolve against
    // it: the data folder itself unless the assets lie in a folder of their own.
    std::string assetsPath() const;
    void setAssetsFolder(std::string folder) { m_assetsFolder = std::move(folder); }
    std::string icuDataPath() const;
    std::string applicationLibraryPath() const;
    // The media module, loaded by the media plugins when first used.
    std::string mediaLibraryPath() const;

    // Empty runs the default entry, "main".
    const std::string& entrypoint() const { return m_entrypoint; }
    void setEntrypoint(std::string name) { m_entrypoint = std::move(name); }

    // UTF-8 texts handed to the application's entry, in order.
    const std::vector<std::string>& entrypointArguments() const { return m_arguments; }
    void setEntrypointArguments(std::vector<std::string> arguments) { m_arguments = std::move(arguments); }

    // Reserved engine options, left at 0.
    int gpuPreference = 0;
    int uiThreadPolicy = 0;

private:
    std::string m_dataFolder;
    std::string m_assetsFolder;
    std::string m_entrypoint;
    std::vector<std::string> m_arguments;
};

class Engine {
public:
    virtual ~Engine() = default;

    // Offers a top-level window message to the engine; a value when it
    // handled it (Windows only; elsewhere nothing is handled).
    virtual std::optional<std::intptr_t> processExternalWindowMessage(
        void* window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) = 0;
    virtual void reloadSystemFonts() = 0;
    // Called once, after the next frame has been drawn.
    virtual void setNextFrameCallback(std::function<void()> callback) = 0;
    virtual void forceRedraw() = 0;
    // The registrar for a plugin's own registrar name; lives as long as the engine.
    virtual YorvPluginRegistrarRef registrarForPlugin(const std::string& pluginName) = 0;
};

class View {
public:
    virtual ~View() = default;
    // The view's native window: an HWND on Windows, the view's QWidget elsewhere.
    virtual void* nativeWindow() const = 0;
};

// Creates the root view, loads the application library and runs its entry
// (on the next turn of the event loop, after the host has registered its
// plugins). A library that cannot be loaded leaves no engine and no view.
class ViewController {
public:
    ViewController(int width, int height, const EngineProject& project);
    ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    Engine* engine() const;
    View* view() const;
    // Why the engine could not start, when it did not.
    std::string errorText() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// DPI of a monitor (an HMONITOR on Windows); 96 where there is no such notion.
unsigned dpiForMonitor(void* monitor);

// After the host has reopened its standard streams on a new console.
void resyncOutputStreams();

} // namespace yorv::engine
