#include "widgets/notice_placement.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>

namespace {

bool isControl(const QWidget* widget)
{
    // Widgets marked to keep in view (the recording time, the composer)
    // count as controls too.
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QAbstractSlider*>(widget)
           || qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget)
           || qobject_cast<const QPlainTextEdit*>(widget) || widget->property("keepInView").toBool();
}

} // namespace

namespace NoticePlacement {

QRect clearOfControls(const QWidget* host, QRect wanted, const QWidget* notice, int gap)
{
    if (!host)
        return wanted;
    const QList<QWidget*> children = host->findChildren<QWidget*>();
    // Each move only goes up, so a few rounds settle it.
    for (int round = 0; round < 8; ++round) {
        int highestTop = wanted.bottom() + 1;
        for (const QWidget* child : children) {
            if (child == notice || (notice && notice->isAncestorOf(child)) || !isControl(child)
                || !child->isVisibleTo(host) || child->window() != host->window())
                continue;
            const QRect area(child->mapTo(host, QPoint(0, 0)), child->size());
            // A control as tall as the page (a message list read as a text
            // view) cannot be kept clear of; the foot's controls can.
            if (area.height() > host->height() / 2)
                continue;
            if (area.intersects(wanted))
                highestTop = std::min(highestTop, area.top());
        }
        if (highestTop > wanted.bottom())
            break;
        wanted.moveBottom(highestTop - gap - 1);
    }
    if (wanted.top() < 0)
        wanted.moveTop(0);
    return wanted;
}

} // namespace NoticePlacement
