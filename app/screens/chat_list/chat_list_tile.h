#pragma once

#include <QMetaType>
#include <QRect>
#include <QString>

#include <optional>

class QFont;
class QPainter;
struct AppColorScheme;

// One conversation row as it is drawn; the share target draws the same row.
struct ChatListTile {
    QString name;
    QString lastMessage;
    QString time;
    int unreadCount = 0;
    QString avatarUsername;
    QString avatarId;
    std::optional<QString> lastMessageStatus;
    std::optional<QString> lastMessageSenderId;
    std::optional<QString> currentUserId;
    bool isSelected = false;

    bool operator==(const ChatListTile&) const = default;

    static constexpr int kHeight = 76;
    static constexpr int kAvatarRadius = 24;

    enum class StatusDot { None, Delivered, Read };
    // A dot only for the signed-in user's own last message.
    StatusDot statusDot() const;
    // "99+" from 100 on; empty without unread messages.
    QString badgeText() const;
    // What a screen reader says for the row.
    QString accessibleText() const;

    // Where the avatar is drawn inside the row's rectangle.
    static QRect avatarRect(const QRect& row);

    // The row's direction by the one bidirectional rule: the first strong
    // character of the name, else of the preview. Name and preview both
    // start at its start side; each line keeps its own direction.
    Qt::LayoutDirection rowDirection() const;
    // Where the parts of the row are drawn: the areas the two lines may
    // take, the rectangles their texts take in them, the dot (empty when
    // none), the time and the badge (empty when none).
    struct Layout {
        Qt::LayoutDirection direction = Qt::LeftToRight;
        QRect nameArea;
        QRect name;
        QRect previewArea;
        QRect preview;
        QRect dot;
        QRect time;
        QRect badge;
    };
    Layout layoutFor(const QRect& row, const QFont& base) const;
    // Draws the row; hovered adds a faint wash.
    void paint(QPainter& painter, const QRect& row, const AppColorScheme& colors, bool hovered,
               bool focused) const;
};

Q_DECLARE_METATYPE(ChatListTile)

// The placeholder row while the other person's details load.
void paintChatListLoadingRow(QPainter& painter, const QRect& row, const AppColorScheme& colors);

// Text from a name or a message made fit for one line: cut to a length no
// tile can show, line breaks and other controls turned into spaces, and
// direction overrides, embeddings and isolates dropped so that they cannot
// reorder what is shown around them.
QString displaySafeText(const QString& text, int maxLength = 300);
