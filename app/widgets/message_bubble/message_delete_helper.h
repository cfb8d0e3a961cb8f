#pragma once

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

class DatabaseService;
class QMenu;

// A short notice for the user (snack bar): text, whether it reports a
// failure, and how long it stays.
using MessageNoticeSink = std::function<void(const QString& text, bool isError, int durationMs)>;

// Where a message menu or deletion runs: the view that shows the bubble,
// whether the bubble is still on screen, the store and the notice sink.
struct MessageActionContext {
    QPointer<QWidget> view;
    std::function<bool()> stillShown;
    DatabaseService* service = nullptr;
    MessageNoticeSink notice;

    bool shown() const { return view && (!stillShown || stillShown()); }
};

// The delete menu of attachment bubbles and the deletion from this device
// only: the row, its files and the chat preview go through the store's hard
// delete; nothing is sent to the backend or the peer.
class MessageDeleteHelper {
public:
    MessageDeleteHelper() = delete;

    // "Image", "Video", "Voice Message" (for "voice" and "audio"),
    // "Document", else "Message".
    static QString getMessageTypeName(const QString& kind);
    static QString dialogTitle(const QString& kind);
    static QString dialogText(const QString& kind);

    // The menu's anchor: width 150, the given height, centred above the
    // bubble and kept inside the overlay.
    static QRect menuAnchor(const QRect& bubbleInOverlay, const QSize& overlay, int height);

    // A popup with one "Delete" entry placed against the bubble (rectangle in
    // the view's coordinates); returns at once with the open menu.
    static QMenu* showDeleteMenu(const MessageActionContext& context, const QRect& bubbleRect,
                                 const QString& messageId, const QString& kind);
    // Asks, then deletes; done runs after the deletion or the refusal.
    static void deleteMessage(const MessageActionContext& context, const QString& messageId, const QString& kind,
                              std::function<void()> done = {});
    // The text bubble's deletion: the same question for a message, with its
    // own failure texts.
    static void deleteTextMessage(const MessageActionContext& context, const QString& messageId,
                                  std::function<void()> done = {});
};
