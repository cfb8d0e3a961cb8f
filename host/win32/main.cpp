/*
 * Starts the program: sets up console and COM, opens the main window with the command line's
 * arguments in the engine project, then pumps messages until the window's destruction posts a
 * quit.
 */
#include "engine/yorv_engine.h"
#include "host/win32/host_window.h"
#include "host/win32/utils.h"

#include <windows.h>

int APIENTRY wWinMain(_In_ HINSTANCE instance, _In_opt_ HINSTANCE previous, _In_ wchar_t* commandLine,
                      _In_ int showCommand)
{
    // Started from a console: write there. Under a debugger: a console of its own.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::IsDebuggerPresent())
        OpenDebugConsole();

    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    yorv::engine::EngineProject project("data");
    project.setEntrypointArguments(CollectEntryArguments());

    auto window = std::make_unique<HostWindow>(project);
    if (!window->Open(L"yorv messenger", Win32Window::Point(10, 10), Win32Window::Size(1280, 720))) {
        window.reset();
        return EXIT_FAILURE;
    }
    // Set only after a successful open, so the teardown of a failed one posts no quit message.
    window->SetPostQuitOnDestroy(true);

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }

    ::CoUninitialize();
    window.reset();
    return EXIT_SUCCESS;
}
