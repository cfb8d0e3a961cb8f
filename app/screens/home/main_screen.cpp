/*
 * Holds one of two home layouts and swaps them as the window's width changes. The constructor, a
 * show, a resize of this view and a resize of its window all lead to rebuild, which returns early
 * unless the wanted layout differs from the one in place. Of the two layout pointers one is set
 * after a rebuild, and the other accessors read the current layout from them.
 */
#include "screens/home/main_screen.h"

#include "screens/chat_list/chat_list_screen.h"
#include "screens/home/desktop_chat_list_screen.h"
#include "screens/home/desktop_layout.h"
#include "screens/home/main_screen_name.h"
#include "screens/home/page_navigator.h"
#include "screens/home/responsive_helper.h"

#include <QEvent>
#include <QVBoxLayout>

MainScreen::MainScreen(QWidget* parent) : QWidget(parent)
{
    setObjectName(QString::fromLatin1(kMainScreenClassName));
    setAccessibleName(QStringLiteral("Home"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    rebuild();
}

MainScreen::~MainScreen() = default;

ChatListScreen* MainScreen::chatListScreen() const
{
    if (m_desktop)
        return m_desktop->chatList()->chatListScreen();
    if (m_navigator)
        return qobject_cast<ChatListScreen*>(m_navigator->firstPage());
    return nullptr;
}

void MainScreen::rebuild()
{
    const bool desktop = ResponsiveHelper::shouldShowDesktopLayout(this);
    // On the first call both pointers are null, which looks like the narrow layout; without
    // m_built a narrow start would return here with nothing built.
    if (m_built && desktop == isShowingDesktopLayout())
        return;
    m_built = true;
    for (QWidget* old : {static_cast<QWidget*>(m_desktop), static_cast<QWidget*>(m_navigator)}) {
        if (!old)
            continue;
        m_layout->removeWidget(old);
        old->hide();
        // Deferred, so code of the old view that is still on the call stack can finish. Pages
        // pushed on an old navigator go with it.
        old->deleteLater();
    }
    // The guarded pointers clear themselves only on deletion, which is still to come, so they are
    // reset here.
    m_desktop = nullptr;
    m_navigator = nullptr;
    if (desktop) {
        m_desktop = new DesktopLayout(this);
        m_layout->addWidget(m_desktop);
    } else {
        ChatListScreen::Options options;
        options.isDesktop = false;
        m_navigator = new PageNavigator(std::make_unique<ChatListScreen>(std::move(options)), this);
        m_layout->addWidget(m_navigator);
    }
    // Sent once the new layout is in place. The call from the constructor comes before anyone can
    // connect.
    emit layoutChanged(desktop);
}

// The window can differ from one show to the next if this view was reparented, so the filter moves
// along. When this view is the window itself, resizeEvent is enough.
void MainScreen::watchWindow()
{
    QWidget* top = window();
    if (top == m_watchedWindow)
        return;
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
    m_watchedWindow = top;
    if (top != this)
        top->installEventFilter(this);
}

void MainScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    rebuild();
}

void MainScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    watchWindow();
    rebuild();
}

bool MainScreen::eventFilter(QObject* watched, QEvent* event)
{
    // The window's width decides, and it may change before this view's.
    if (watched == m_watchedWindow && event->type() == QEvent::Resize)
        rebuild();
    return QWidget::eventFilter(watched, event);
}
