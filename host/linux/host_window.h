#pragma once

#include "engine/yorv_engine.h"
#include "host/linux/desktop_window.h"

#include <memory>

namespace yorv::host {

// The main window: hosts the engine's view, registers the native plugins
// and shows itself once the engine has drawn its first frame.
class HostWindow final : public DesktopWindow {
public:
    explicit HostWindow(engine::EngineProject project);
    ~HostWindow() override;

    engine::ViewController* controller() const { return m_controller.get(); }

protected:
    bool HandleEvent(QEvent* event) override;
    bool OnOpen() override;
    void OnTeardown() override;

private:
    engine::EngineProject m_project;
    std::unique_ptr<engine::ViewController> m_controller;
    bool m_reloadingFonts = false;
};

} // namespace yorv::host
