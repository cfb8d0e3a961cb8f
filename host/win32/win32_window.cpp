/*
 * Creates a top-level window and routes its messages to a C++ object through a pointer kept in the
 * window's user data. Open clears away a former window, registers the shared window class if
 * needed, creates the window and hands over to OnOpen, where a derived class can attach content.
 * Closing runs through WM_DESTROY and Teardown, either of which can set off the other. The two
 * globals have no lock, so these objects must be created, opened and destroyed on one thread.
 */
#include "host/win32/win32_window.h"

#include "engine/yorv_engine.h"
#include "host/win32/resource.h"

#include <dwmapi.h>

namespace {

// MinGW's headers lack it.
#ifndef DWMWA_USE_IMMERSIVE_DARK_MODE
#define DWMWA_USE_IMMERSIVE_DARK_MODE 20
#endif

constexpr const wchar_t kWindowClassName[] = L"YORV_MESSENGER_WINDOW";

constexpr const wchar_t kThemeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr const wchar_t kThemeValue[] = L"AppsUseLightTheme";

// Counts Win32Window objects, open or not; Teardown unregisters the window class when it is 0.
int g_liveWindowCount = 0;
bool g_classRegistered = false;

// Cuts off the fraction: 10 at 1.25 gives 12.
int Scale(int source, double scale)
{
    return static_cast<int>(source * scale);
}

// Lets the caption and borders scale with the DPI where the system offers it.
void EnableFullDpiSupportIfAvailable(HWND window)
{
    // Looked up at run time, so the program also starts on systems whose user32 lacks the
    // function.
    HMODULE user32 = ::LoadLibraryA("User32.dll");
    if (!user32)
        return;
    using EnableNonClientDpiScaling = BOOL(__stdcall*)(HWND);
    auto enable = reinterpret_cast<EnableNonClientDpiScaling>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable)
        enable(window);
    ::FreeLibrary(user32);
}

void UnregisterWindowClass()
{
    ::UnregisterClassW(kWindowClassName, nullptr);
    g_classRegistered = false;
}

} // namespace

void ApplySystemTheme(HWND window)
{
    DWORD light = 0;
    DWORD size = sizeof(light);
    const LSTATUS result = ::RegGetValueW(HKEY_CURRENT_USER, kThemeKey, kThemeValue, RRF_RT_REG_DWORD, nullptr,
                                          &light, &size);
    // Without the value the title bar stays as it is.
    if (result != ERROR_SUCCESS)
        return;
    const BOOL dark = light == 0 ? TRUE : FALSE;
    ::DwmSetWindowAttribute(window, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof(dark));
}

Win32Window::Win32Window()
{
    ++g_liveWindowCount;
}

Win32Window::~Win32Window()
{
    // Counted down first, so that Teardown sees 0 for the last object and unregisters the class.
    --g_liveWindowCount;
    Teardown();
}

bool Win32Window::Open(const std::wstring& title, const Point& origin, const Size& size)
{
    // A second Open replaces the window. This object is still counted, so the class stays
    // registered.
    Teardown();

    if (!g_classRegistered) {
        WNDCLASSW windowClass{};
        windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = kWindowClassName;
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.hIcon = ::LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
        windowClass.lpfnWndProc = Win32Window::WindowProcedure;
        ::RegisterClassW(&windowClass);
        g_classRegistered = true;
    }

    const POINT target{static_cast<LONG>(origin.x), static_cast<LONG>(origin.y)};
    HMONITOR monitor = ::MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    // 96 DPI is 100 %: a monitor at 144 gives 1.5, and 1280 x 720 becomes 1920 x 1080 pixels.
    const double scale = yorv::engine::dpiForMonitor(monitor) / 96.0;

    // Passing this lets WindowProcedure store the handle during WM_NCCREATE, before the call
    // returns.
    HWND window = ::CreateWindowW(kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW,
                                  Scale(static_cast<int>(origin.x), scale), Scale(static_cast<int>(origin.y), scale),
                                  Scale(static_cast<int>(size.width), scale),
                                  Scale(static_cast<int>(size.height), scale), nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), this);
    if (!window)
        return false;
    ApplySystemTheme(window);
    return OnOpen();
}

LRESULT CALLBACK Win32Window::WindowProcedure(HWND const window, UINT const message, WPARAM const wparam,
                                              LPARAM const lparam) noexcept
{
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        auto* that = static_cast<Win32Window*>(create->lpCreateParams);
        EnableFullDpiSupportIfAvailable(window);
        that->window_handle_ = window;
    } else if (Win32Window* that = GetThisFromHandle(window)) {
        return that->HandleMessage(window, message, wparam, lparam);
    }
    // Messages sent before WM_NCCREATE find no stored object and get the default handling.
    return ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT const message, WPARAM const wparam,
                                   LPARAM const lparam) noexcept
{
    switch (message) {
    case WM_DESTROY:
        // The window is already going; the null handle keeps Teardown from destroying it again.
        window_handle_ = nullptr;
        Teardown();
        if (quit_on_destroy_)
            ::PostQuitMessage(0);
        return 0;
    case WM_DPICHANGED: {
        // Windows suggests a rectangle already in pixels for the new DPI, so it is not scaled
        // again.
        auto* suggested = reinterpret_cast<RECT*>(lparam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE: {
        const RECT rect = ClientRect();
        if (child_content_ != nullptr)
            ::MoveWindow(child_content_, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, TRUE);
        return 0;
    }
    // Keyboard input goes to the content, not the frame.
    case WM_ACTIVATE:
        if (child_content_ != nullptr)
            ::SetFocus(child_content_);
        return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        ApplySystemTheme(window);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

void Win32Window::Teardown()
{
    // DestroyWindow below sends WM_DESTROY before it returns, which runs Teardown again inside
    // this one, so overrides of OnTeardown must bear repeated calls.
    OnTeardown();
    if (window_handle_) {
        HWND window = window_handle_;
        window_handle_ = nullptr;
        ::DestroyWindow(window);
    }
    if (g_liveWindowCount == 0)
        UnregisterWindowClass();
}

Win32Window* Win32Window::GetThisFromHandle(HWND const window) noexcept
{
    return reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

void Win32Window::AttachContent(HWND content)
{
    child_content_ = content;
    ::SetParent(content, window_handle_);
    // As a child, the content is placed in client coordinates, so the parent is set first.
    const RECT frame = ClientRect();
    ::MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    ::SetFocus(child_content_);
}

RECT Win32Window::ClientRect() const
{
    RECT frame{};
    ::GetClientRect(window_handle_, &frame);
    return frame;
}

void Win32Window::SetPostQuitOnDestroy(bool quitOnDestroy)
{
    quit_on_destroy_ = quitOnDestroy;
}

void Win32Window::MakeVisible()
{
    ::ShowWindow(window_handle_, SW_SHOWNORMAL);
}

bool Win32Window::OnOpen()
{
    return true;
}

void Win32Window::OnTeardown() {}
