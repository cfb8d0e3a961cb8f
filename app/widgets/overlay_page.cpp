/*
 * The page is a child widget laid over its parent window, and an event filter on that window
 * passes each new size on to it. Escape goes through close(), so closeEvent() announces the end
 * before the delete-on-close attribute disposes of the page.
 */
#include "widgets/overlay_page.h"

#include <QCloseEvent>
#include <QEvent>
#include <QKeyEvent>

OverlayPage::OverlayPage(QWidget* context) : QWidget(context ? context->window() : nullptr)
{
    setAttribute(Qt::WA_DeleteOnClose);
    // A plain child widget is see-through by default, and the window's contents would show behind
    // the page.
    setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
    if (parentWidget())
        parentWidget()->installEventFilter(this);
}

void OverlayPage::present(OverlayPage* page)
{
    if (QWidget* window = page->parentWidget())
        page->setGeometry(window->rect());
    page->raise();
    page->show();
    page->setFocus();
}

bool OverlayPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void OverlayPage::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void OverlayPage::closeEvent(QCloseEvent* event)
{
    emit closed();
    QWidget::closeEvent(event);
}
