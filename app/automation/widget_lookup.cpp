/*
 * Searches the application's top-level windows and their descendants for widgets, actions and
 * texts. Lookups by name walk the list from windowsFrontFirst and stop at the first match, so a
 * control in a modal dialog wins over one of the same name in another window. They return null
 * when nothing matches.
 */
#include "automation/widget_lookup.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace automation {

namespace {

// Mnemonic marks are removed, so a button "&Save" is found as "Save". Widgets other than buttons
// and labels give an empty string.
QString labelOf(QWidget* widget)
{
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text().remove(QLatin1Char('&'));
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    return {};
}

// Strict: the accessible or object name; loose: the visible label.
bool isNamed(QWidget* widget, const QString& name, bool strict)
{
    if (strict)
        return widget->accessibleName() == name || widget->objectName() == name;
    return labelOf(widget) == name;
}

// isVisible stays true for a control scrolled out of its parent's view; its visible region is
// empty then.
bool reallyVisible(QWidget* widget) { return widget->isVisible() && !widget->visibleRegion().isEmpty(); }

// Top-level windows front first: dialogs and menus before the main window.
QList<QWidget*> windowsFrontFirst()
{
    QList<QWidget*> windows;
    QWidget* active = QApplication::activeModalWidget();
    if (active)
        windows << active;
    const auto all = QApplication::topLevelWidgets();
    // The active modal window is already first in the list and must not appear twice.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if ((*it)->isVisible() && *it != active)
            windows << *it;
    return windows;
}

} // namespace

QWidget* mainWindow()
{
    QWidget* best = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window->isModal() || qobject_cast<QMenu*>(window))
            continue;
        // The largest area wins: 1200 by 800 (960000) beats 400 by 300 (120000). On a tie the
        // earlier window stays.
        if (!best || window->width() * window->height() > best->width() * best->height())
            best = window;
    }
    return best;
}

QWidget* findWidget(const QString& name)
{
    // Names before labels, so that a field wins over the caption above it;
    // controls before the windows that hold them, since a dialog is often
    // titled like its own confirming button.
    for (const bool strict : {true, false}) {
        // The strict pass covers all windows before the loose one begins, so an accessible name in
        // a rear window beats a label in the front one.
        for (QWidget* window : windowsFrontFirst()) {
            const auto children = window->findChildren<QWidget*>();
            for (QWidget* child : children)
                if (isNamed(child, name, strict) && reallyVisible(child))
                    return child;
            if (isNamed(window, name, strict))
                return window;
        }
    }
    return nullptr;
}

QAction* findAction(const QString& text)
{
    for (QWidget* window : windowsFrontFirst()) {
        QList<QWidget*> owners{window};
        // Owners are not checked for visibility, so an action in a closed menu can be found;
        // disabled actions are passed over.
        owners += window->findChildren<QWidget*>();
        for (QWidget* owner : owners)
            for (QAction* action : owner->actions())
                if (action->isEnabled() && action->text().remove(QLatin1Char('&')) == text)
                    return action;
    }
    return nullptr;
}

QString textOf(QWidget* widget)
{
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    if (auto* field = qobject_cast<QLineEdit*>(widget))
        return field->text();
    if (auto* edit = qobject_cast<QPlainTextEdit*>(widget))
        return edit->toPlainText();
    if (auto* edit = qobject_cast<QTextEdit*>(widget))
        return edit->toPlainText();
    // Unlike labelOf, this keeps the mnemonic mark: "&Save" stays "&Save".
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    return widget->accessibleName();
}

QStringList visibleNames()
{
    QStringList names;
    for (QWidget* window : windowsFrontFirst()) {
        const auto children = window->findChildren<QWidget*>();
        for (QWidget* child : children) {
            if (!reallyVisible(child))
                continue;
            // Object names are not listed, though findWidget accepts them. Duplicates are kept.
            const QString name = !child->accessibleName().isEmpty() ? child->accessibleName() : labelOf(child);
            if (!name.isEmpty())
                names << name;
        }
    }
    return names;
}

} // namespace automation
