#pragma once

#include <QRect>

#include <functional>

class QMenu;
class QWidget;

// The popup menus of message bubbles: entries with drawn icons, the delete
// entry in the error colour, placed centred above the bubble.
class MessageMenu {
public:
    MessageMenu() = delete;

    // A menu that deletes itself when it closes.
    static QMenu* create(QWidget* parent);
    // The menu's way to the "SEND" chip of a failed own text.
    static void addSendAgainEntry(QMenu* menu, std::function<void()> chosen);
    static void addCopyEntry(QMenu* menu, std::function<void()> chosen);
    static void addDeleteEntry(QMenu* menu, std::function<void()> chosen);
    // Opens the menu against the bubble (rectangle in view coordinates),
    // anchored within the view's window.
    static void popupAbove(QMenu* menu, QWidget* view, const QRect& bubbleRect, int anchorHeight);
};
