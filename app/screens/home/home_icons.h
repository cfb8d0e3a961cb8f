#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

class QPainter;
class QRectF;

// The line icons of the home screens, drawn rather than loaded so they
// follow the theme's colours at any size.
enum class HomeIcon {
    Search,
    SearchOff,
    Clear,
    Message,
    ChatBubbleOutline,
    MoreVertical,
    ChevronRight,
    Back,
    Close,
    Palette,
    Info,
    Logout,
    Edit,
    Error,
};

class HomeIcons {
public:
    HomeIcons() = delete;

    // Draws the icon in the square bounds.
    static void paint(QPainter& painter, const QRectF& bounds, HomeIcon icon, const QColor& color);
    static QPixmap pixmap(HomeIcon icon, int size, const QColor& color, qreal devicePixelRatio = 2.0);
    static QIcon icon(HomeIcon icon, const QColor& color, int size = 24);
};
