#pragma once

#include "engine/yorv_engine.h"
#include "host/win32/win32_window.h"

#include <memory>

// The main window: hosts the engine's view, registers the native plugins,
// shows itself after the engine's first frame and lets the engine see every
// top-level message first.
class HostWindow : public Win32Window {
public:
    explicit HostWindow(const yorv::engine::EngineProject& project);
    ~HostWindow() override;

protected:
    bool OnOpen() override;
    void OnTeardown() override;
    LRESULT HandleMessage(HWND window, UINT const message, WPARAM const wparam,
                          LPARAM const lparam) noexcept override;

private:
    yorv::engine::EngineProject project_;
    std::unique_ptr<yorv::engine::ViewController> controller_;
};
