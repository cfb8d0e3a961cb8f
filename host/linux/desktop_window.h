#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <string>

namespace yorv::host {

// The Linux counterpart of the Win32 host's window base: a top-level window
// in logical pixels (Qt scales them by the screen's DPI), created hidden,
// with a light or dark frame after the desktop, one child content filling
// it, and events routed through a virtual handler.
class DesktopWindow {
public:
    struct Point {
        int x = 0;
        int y = 0;
    };
    struct Size {
        int width = 0;
        int height = 0;
    };

    DesktopWindow();
    virtual ~DesktopWindow();
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    // True when the window and its content exist. A window this object had
    // before is destroyed first.
    bool Open(const std::string& title, Point origin, Size size);
    void Teardown();
    QRect ClientRect() const;
    void AttachContent(QWidget* content);
    void SetPostQuitOnDestroy(bool quitOnDestroy) { m_quitOnDestroy = quitOnDestroy; }
    void MakeVisible();

    // The top-level window; null before Open and after destruction.
    QWidget* window() const { return m_window.data(); }
    static int liveWindowCount();

protected:
    // Sees every event of the window before the window does; true when handled.
    virtual bool HandleEvent(QEvent* event);
    virtual bool OnOpen() { return true; }
    virtual void OnTeardown() {}

private:
    class Frame;
    friend class Frame;
    void onDestroyed();

    QPointer<QWidget> m_window; // a Frame
    QPointer<QWidget> m_content;
    bool m_quitOnDestroy = false;
};

} // namespace yorv::host
