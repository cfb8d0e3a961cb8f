/*
 * Builds the popup menu of a message: create() makes an empty themed menu, the add functions
 * append entries with icons drawn in code, and popupAbove() shows it. Colours come from the theme
 * of the window that holds the menu's parent. Ordinary words take their colour from the menu's
 * palette, while an entry marked with the destructive property gets its own when its style option
 * is filled.
 */
#include "widgets/message_bubble/message_menu.h"

#include "theme/app_theme.h"
#include "widgets/message_bubble/message_delete_helper.h"

#include <QAction>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QStyleOptionMenuItem>

namespace {

// 36 device pixels at ratio 2 give 18 by 18 logical units, the space the icon coordinates below
// are in. The fill is needed because a new pixmap's content is undefined.
QPixmap canvas()
{
    QPixmap pixmap(QSize(36, 36));
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QIcon copyIcon(const QColor& colour)
{
    QPixmap pixmap = canvas();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.6));
    p.setBrush(Qt::NoBrush);
    // The two sheets are outlines 4 apart across and 3 apart down. With half the pen's width
    // added, the lower one ends at 16.5 + 0.8 = 17.3, still inside the 18 units.
    p.drawRoundedRect(QRectF(6.5, 2.5, 9, 11), 2, 2);
    p.drawRoundedRect(QRectF(2.5, 5.5, 9, 11), 2, 2);
    return QIcon(pixmap);
}

// An arrow going up out of a line: sent off again.
QIcon sendAgainIcon(const QColor& colour)
{
    QPixmap pixmap = canvas();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(9, 12), QPointF(9, 3));
    p.drawPolyline(QPolygonF({QPointF(5, 7), QPointF(9, 3), QPointF(13, 7)}));
    p.drawPolyline(QPolygonF({QPointF(3, 11), QPointF(3, 15.5), QPointF(15, 15.5), QPointF(15, 11)}));
    return QIcon(pixmap);
}

QIcon deleteIcon(const QColor& colour)
{
    QPixmap pixmap = canvas();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(3, 5), QPointF(15, 5));
    p.drawLine(QPointF(7, 3), QPointF(11, 3));
    // The can stays open at the top, where the lid line at y = 5 closes it and overhangs it by 1.5
    // on each side. A new painter has no brush, so the path is drawn as an outline.
    QPainterPath can;
    can.moveTo(4.5, 5);
    can.lineTo(5.5, 16);
    can.lineTo(12.5, 16);
    can.lineTo(13.5, 5);
    p.drawPath(can);
    p.drawLine(QPointF(7.5, 8), QPointF(7.8, 13.5));
    p.drawLine(QPointF(10.5, 8), QPointF(10.2, 13.5));
    return QIcon(pixmap);
}

// The colours of the window the menu opens over.
AppColorScheme ownerScheme(const QMenu* menu)
{
    // A menu is a window of its own, so its own window() would give the menu back; the way to the
    // owner goes through the parent.
    const QWidget* owner = menu->parentWidget() ? menu->parentWidget()->window() : nullptr;
    return AppTheme::themeFor(AppTheme::brightnessOf(owner)).colorScheme;
}

// Entries marked destructive draw their words in the theme's error text
// colour; the others keep the menu's.
constexpr const char* kDestructive = "yorvDestructive";

class EntryMenu final : public QMenu {
public:
    using QMenu::QMenu;

protected:
    void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override
    {
        // The base call comes first because it fills the option, palette included, and would
        // overwrite colours set before it.
        QMenu::initStyleOption(option, action);
        if (!action || !action->property(kDestructive).toBool())
            return;
        // Looked up at each call, whereas the entry's icon keeps the colour it was drawn with when
        // it was added.
        const QColor error = ownerScheme(this).errorText;
        // Which role a style uses depends on the style and the entry's state; HighlightedText is
        // among them so that the colour holds while the entry is selected.
        for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText, QPalette::HighlightedText})
            option->palette.setColor(role, error);
    }
};

} // namespace

QMenu* MessageMenu::create(QWidget* parent)
{
    auto* menu = new EntryMenu(parent);
    menu->setObjectName(QStringLiteral("messageMenu"));
    menu->setAccessibleName(QStringLiteral("Message actions"));
    // The pointer handed out is good only until the menu closes, so callers should not keep it for
    // a second showing.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Without a parent there is no window to read the brightness from, and the light scheme is
    // taken.
    const AppColorScheme scheme =
        AppTheme::themeFor(parent ? AppTheme::brightnessOf(parent->window()) : Brightness::Light).colorScheme;
    // The words' colour goes in the palette: a style sheet colour would
    // hold for every entry, the destructive ones too.
    QPalette palette = menu->palette();
    for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText, QPalette::HighlightedText})
        palette.setColor(role, scheme.onSurface);
    menu->setPalette(palette);
    menu->setStyleSheet(QStringLiteral("QMenu { background-color: %1; border: 1px solid rgba(127,127,127,90);"
                                       " border-radius: 8px; padding: 4px; }"
                                       "QMenu::item { padding: 7px 18px 7px 10px; border-radius: 6px; }"
                                       "QMenu::item:selected { background-color: rgba(127,127,127,45); }"
                                       "QMenu::icon { padding-left: 10px; }")
                            .arg(scheme.surface.name()));
    return menu;
}

namespace {

QColor menuTextColour(const QMenu* menu)
{
    return ownerScheme(menu).onSurface;
}

} // namespace

void MessageMenu::addSendAgainEntry(QMenu* menu, std::function<void()> chosen)
{
    QAction* action = menu->addAction(sendAgainIcon(menuTextColour(menu)), QStringLiteral("Send again"));
    action->setObjectName(QStringLiteral("messageMenuSendAgain"));
    // With the menu as context the connection ends with it, and the stored callback goes too. The
    // callback must not be empty: calling an empty std::function throws.
    QObject::connect(action, &QAction::triggered, menu, [chosen = std::move(chosen)] { chosen(); });
}

void MessageMenu::addCopyEntry(QMenu* menu, std::function<void()> chosen)
{
    QAction* action = menu->addAction(copyIcon(menuTextColour(menu)), QStringLiteral("Copy"));
    QObject::connect(action, &QAction::triggered, menu, [chosen = std::move(chosen)] { chosen(); });
}

void MessageMenu::addDeleteEntry(QMenu* menu, std::function<void()> chosen)
{
    const QColor error = ownerScheme(menu).errorText;
    // An entry like the others, so that its icon and words stand in their
    // columns; the menu draws its words in the error colour.
    QAction* action = menu->addAction(deleteIcon(error), QStringLiteral("Delete"));
    action->setObjectName(QStringLiteral("messageMenuDelete"));
    action->setProperty(kDestructive, true);
    QObject::connect(action, &QAction::triggered, menu, [menu, chosen = std::move(chosen)] {
        // Closing first takes the menu away before the callback opens anything of its own. With
        // WA_DeleteOnClose the deletion is only scheduled, so this lambda and its callback still
        // exist for the next line.
        menu->close();
        chosen();
    });
}

void MessageMenu::popupAbove(QMenu* menu, QWidget* view, const QRect& bubbleRect, int anchorHeight)
{
    QWidget* overlay = view->window();
    // The anchor is worked out in window coordinates. With the view at (0, 60) in its window, a
    // bubble at (10, 100) becomes (10, 160); popup() then needs the result in screen coordinates.
    const QRect inOverlay(view->mapTo(overlay, bubbleRect.topLeft()), bubbleRect.size());
    const QRect anchor = MessageDeleteHelper::menuAnchor(inOverlay, overlay->size(), anchorHeight);
    menu->popup(overlay->mapToGlobal(anchor.topLeft()));
}
