#pragma once

#include <windows.h>

#include <string>

// A top-level window scaled to its monitor's DPI, with a title bar that
// follows the user's light or dark apps theme, one child content window
// filling its client area, and messages routed through a virtual handler.
class Win32Window {
public:
    struct Point {
        unsigned int x;
        unsigned int y;
        Point(unsigned int x, unsigned int y) : x(x), y(y) {}
    };
    struct Size {
        unsigned int width;
        unsigned int height;
        Size(unsigned int width, unsigned int height) : width(width), height(height) {}
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // True when the window and its content exist. Logical pixels.
    bool Open(const std::wstring& title, const Point& origin, const Size& size);
    void Teardown();
    RECT ClientRect() const;
    void AttachContent(HWND content);
    void SetPostQuitOnDestroy(bool quitOnDestroy);
    void MakeVisible();
    HWND GetHandle() const { return window_handle_; }

protected:
    virtual LRESULT HandleMessage(HWND window, UINT const message, WPARAM const wparam,
                                  LPARAM const lparam) noexcept;
    virtual bool OnOpen();
    virtual void OnTeardown();

private:
    static LRESULT CALLBACK WindowProcedure(HWND const window, UINT const message, WPARAM const wparam,
                                            LPARAM const lparam) noexcept;
    static Win32Window* GetThisFromHandle(HWND const window) noexcept;

    HWND window_handle_ = nullptr;
    HWND child_content_ = nullptr;
    bool quit_on_destroy_ = false;
};

// Sets the immersive dark mode of the title bar after "AppsUseLightTheme".
void ApplySystemTheme(HWND window);
