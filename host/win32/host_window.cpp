/*
 * Ties the engine's lifetime to the window's. Opening builds the view controller at the client
 * area's size, registers the plugins and attaches the view. Messages go to the engine while a
 * controller exists, then to the base class if left unhandled.
 */
#include "host/win32/host_window.h"

#include "host/native_plugins.h"

HostWindow::HostWindow(const yorv::engine::EngineProject& project)
    : project_(project)
{
}

HostWindow::~HostWindow()
{
    // The base destructor can no longer reach this class's OnTeardown, so the engine is released
    // here.
    controller_.reset();
}

bool HostWindow::OnOpen()
{
    if (!Win32Window::OnOpen())
        return false;
    const RECT frame = ClientRect();
    controller_.reset();
    controller_ = std::make_unique<yorv::engine::ViewController>(frame.right - frame.left,
                                                                 frame.bottom - frame.top, project_);
    yorv::engine::Engine* engine = controller_->engine();
    if (!engine || !controller_->view())
        return false;
    yorv::host::RegisterNativePlugins(*engine);
    AttachContent(static_cast<HWND>(controller_->view()->nativeWindow()));
    // Hidden until the engine has drawn.
    engine->setNextFrameCallback([this] { this->MakeVisible(); });
    engine->forceRedraw();
    return true;
}

void HostWindow::OnTeardown()
{
    controller_.reset();
}

LRESULT HostWindow::HandleMessage(HWND window, UINT const message, WPARAM const wparam,
                                  LPARAM const lparam) noexcept
{
    // Messages arrive while the window is still being created, before there is a controller.
    if (controller_ && controller_->engine()) {
        const auto result = controller_->engine()->processExternalWindowMessage(
            window, message, static_cast<std::uintptr_t>(wparam), static_cast<std::intptr_t>(lparam));
        // A result of 0 counts as handled too.
        if (result)
            return static_cast<LRESULT>(*result);
    }
    if (message == WM_FONTCHANGE && controller_ && controller_->engine())
        controller_->engine()->reloadSystemFonts();
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}
