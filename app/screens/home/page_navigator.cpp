/*
 * Keeps a list of pages in step with a stacked layout that shows the last of them. A pushed page
 * is wrapped in a frame that carries its ways back, and these ask mayLeave before popping; pop,
 * popPage and popToFirst called from code do not ask. Removals go through removeTop, which
 * uncovers the page below and then sends the signals. The first page is its own frame and stays in
 * the list, so reading the first or last entry needs no check for empty.
 */
#include "screens/home/page_navigator.h"

#include "screens/home/home_widgets.h"
#include "screens/home/leave_guard.h"

#include <QAction>
#include <QStackedLayout>
#include <QVBoxLayout>

PageNavigator::PageNavigator(std::unique_ptr<QWidget> firstPage, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("page_navigator"));
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    QWidget* first = firstPage.release();
    m_stack->addWidget(first);
    m_pages.append(Entry{first, first});
}

// The search starts at the parent, so a navigator passed in finds the one around it, not itself.
PageNavigator* PageNavigator::of(const QWidget* context)
{
    for (QWidget* w = context ? context->parentWidget() : nullptr; w; w = w->parentWidget())
        if (auto* navigator = qobject_cast<PageNavigator*>(w))
            return navigator;
    return nullptr;
}

QWidget* PageNavigator::frameFor(std::unique_ptr<QWidget> page)
{
    auto* frame = new QWidget;
    frame->setObjectName(QStringLiteral("navigator_page"));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QWidget* raw = page.release();
    // The search covers the page's whole subtree, so a bar nested deeper is found too.
    auto* bar = raw->findChild<AppBar*>();
    if (bar) {
        bar->setLeading(HomeIcon::Back, QStringLiteral("Back"));
        // Names the page instead of popping the top, so the right page goes even if another lies
        // over it.
        connect(bar, &AppBar::leadingClicked, this, [this, raw] {
            if (mayLeave(raw))
                popPage(raw);
        });
    } else if (!raw->property("yorvHasBackButton").toBool()) {
        // A page without a bar of ours still needs a visible way back.
        auto* backBar = new AppBar(raw->windowTitle(), frame);
        backBar->setLeading(HomeIcon::Back, QStringLiteral("Back"));
        connect(backBar, &AppBar::leadingClicked, this, [this, raw] {
            if (mayLeave(raw))
                popPage(raw);
        });
        layout->addWidget(backBar);
    }
    layout->addWidget(raw, 1);

    auto* back = new QAction(QStringLiteral("Back"), frame);
    back->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::ALT | Qt::Key_Left),
                        QKeySequence(Qt::Key_Back)});
    // These shortcuts fire while focus is in this frame, which is why push moves focus to the new
    // page.
    back->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(back, &QAction::triggered, this, [this, raw] {
            if (mayLeave(raw))
                popPage(raw);
        });
    frame->addAction(back);
    return frame;
}

void PageNavigator::push(std::unique_ptr<QWidget> page)
{
    // Taken before the move, which leaves the unique pointer empty.
    QWidget* raw = page.get();
    QWidget* frame = frameFor(std::move(page));
    m_pages.append(Entry{frame, raw});
    m_stack->addWidget(frame);
    m_stack->setCurrentWidget(frame);
    raw->setFocus();
    emit currentChanged(raw);
}

bool PageNavigator::pop(const QVariant& result)
{
    if (m_pages.size() <= 1)
        return false;
    removeTop(result);
    return true;
}

bool PageNavigator::popPage(const QWidget* pageOrChild, const QVariant& result)
{
    // Searches from the top and stops before index 0, so the first page cannot be popped.
    for (qsizetype i = m_pages.size() - 1; i >= 1; --i) {
        const QWidget* frame = m_pages.at(i).frame;
        if (frame && (frame == pageOrChild || frame->isAncestorOf(pageOrChild))) {
            // Pages above the match leave with an empty result. With four pages and a match at
            // index 1, indexes 3 and 2 get an empty one and index 1 gets the caller's.
            while (m_pages.size() > i)
                removeTop(m_pages.size() - 1 == i ? result : QVariant());
            return true;
        }
    }
    return false;
}

void PageNavigator::popToFirst()
{
    while (m_pages.size() > 1)
        removeTop({});
}

// Needs at least two entries, which the callers check. Both signals go out for each page removed,
// so popToFirst from a depth of four sends them three times.
void PageNavigator::removeTop(const QVariant& result)
{
    const Entry top = m_pages.takeLast();
    if (top.frame) {
        m_stack->removeWidget(top.frame);
        top.frame->hide();
        top.frame->deleteLater(); // the page may be the sender of what led here
    }
    m_stack->setCurrentWidget(m_pages.last().frame);
    // The page is still alive here, since its frame is deleted once control is back in the event
    // loop.
    emit popped(top.page, result);
    emit currentChanged(currentPage());
}

QWidget* PageNavigator::firstPage() const
{
    return m_pages.first().page;
}

QWidget* PageNavigator::currentPage() const
{
    return m_pages.last().page;
}

// Includes the first page, at index 0; an entry is null if its page was destroyed elsewhere.
QList<QWidget*> PageNavigator::pages() const
{
    QList<QWidget*> result;
    for (const Entry& entry : m_pages)
        result.append(entry.page);
    return result;
}
