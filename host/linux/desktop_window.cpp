/*
 * Keeps one top-level frame for each window object and offers its events to a virtual handler
 * before Qt handles them. Either side can end the link: closing the frame makes the owner tear
 * down, and Teardown() detaches the frame and leaves its deletion to the event loop. The frame and
 * its content are held by QPointer, which turns null when Qt deletes them.
 */
#include "host/linux/desktop_window.h"

#include "host/linux/system_theme.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QVBoxLayout>

namespace yorv::host {

namespace {
// Counts DesktopWindow objects, whether opened or not.
int g_liveWindowCount = 0;
} // namespace

// The native window: forwards its events to the owning DesktopWindow.
class DesktopWindow::Frame final : public QWidget {
public:
    explicit Frame(DesktopWindow* owner) : m_owner(owner)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }

    void detach() { m_owner = nullptr; }

protected:
    bool event(QEvent* event) override
    {
        if (m_owner && m_owner->HandleEvent(event))
            return true;
        return QWidget::event(event);
    }

    void closeEvent(QCloseEvent* event) override
    {
        event->accept();
        if (DesktopWindow* owner = m_owner) {
            // Cleared before the call, so a second close event cannot report the same window
            // again.
            m_owner = nullptr;
            owner->onDestroyed();
        }
    }

private:
    DesktopWindow* m_owner;
};

DesktopWindow::DesktopWindow()
{
    ++g_liveWindowCount;
}

DesktopWindow::~DesktopWindow()
{
    --g_liveWindowCount;
    // The derived part is already gone, so OnTeardown() reaches the base version; a subclass has
    // to release its own things in its destructor.
    Teardown();
}

int DesktopWindow::liveWindowCount()
{
    return g_liveWindowCount;
}

bool DesktopWindow::Open(const std::string& title, Point origin, Size size)
{
    Teardown();
    auto* frame = new Frame(this);
    frame->setWindowTitle(QString::fromStdString(title));
    frame->setAccessibleName(QString::fromStdString(title));
    frame->move(origin.x, origin.y);
    frame->resize(size.width, size.height);
    m_window = frame;
    ApplySystemTheme(frame);
    return OnOpen();
}

void DesktopWindow::Teardown()
{
    // Comes first, while the frame still exists, so a subclass can take down its content inside
    // it.
    OnTeardown();
    if (auto* frame = static_cast<Frame*>(m_window.data())) {
        m_window.clear();
        // Detached before hide(), whose events would otherwise still reach the owner's handler.
        frame->detach();
        frame->hide();
        frame->deleteLater(); // it may be inside one of its own events
    }
    m_content.clear();
}

QRect DesktopWindow::ClientRect() const
{
    return m_window ? m_window->rect() : QRect();
}

void DesktopWindow::AttachContent(QWidget* content)
{
    m_content = content;
    if (!m_window || !content)
        return;
    content->setParent(m_window);
    m_window->layout()->addWidget(content);
    content->setFocus();
}

void DesktopWindow::MakeVisible()
{
    if (m_window)
        m_window->showNormal();
}

bool DesktopWindow::HandleEvent(QEvent* event)
{
    // The result is false in each case, so the widget still does its own handling afterwards.
    switch (event->type()) {
    case QEvent::WindowActivate:
        if (m_content)
            m_content->setFocus();
        return false;
    case QEvent::ThemeChange:
        ApplySystemTheme(m_window);
        return false;
    default:
        return false;
    }
}

void DesktopWindow::onDestroyed()
{
    Teardown();
    // Reached by a close, not by a Teardown() from Open or the destructor. The exit is queued, so
    // the close event finishes first.
    if (m_quitOnDestroy)
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                                  Qt::QueuedConnection);
}

} // namespace yorv::host
