/*
 * Paints one settings row by hand on top of QAbstractButton, which supplies the pressed state,
 * keyboard handling and the clicked signal. The title and the optional subtitle feed the painting,
 * the preferred height and the accessible texts alike, so a new subtitle refreshes the accessible
 * description and asks for a repaint. Colours are looked up at each paint and not stored.
 */
#include "screens/settings/settings_tile.h"

#include "screens/home/home_widgets.h"
#include "theme/app_theme.h"

#include <QPainter>

SettingsTile::SettingsTile(HomeIcon icon, QString title, std::optional<QString> subtitle, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_title(std::move(title)), m_subtitle(std::move(subtitle))
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setMinimumHeight(sizeHint().height());
    refreshAccessibleText();
}

void SettingsTile::setSubtitle(std::optional<QString> subtitle)
{
    m_subtitle = std::move(subtitle);
    refreshAccessibleText();
    update();
}

void SettingsTile::refreshAccessibleText()
{
    setAccessibleName(m_title);
    setAccessibleDescription(m_subtitle.value_or(QString()));
}

QSize SettingsTile::sizeHint() const
{
    return {320, m_subtitle ? 64 : 52};
}

void SettingsTile::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppColorScheme& colors = colorsOf(this);
    // The subtitle's grey reads on the tile as drawn, washed or not.
    QColor ground = colors.background;
    // Focus tints the tile only while the window is marked as navigated by keyboard, so a mouse
    // click leaves no tint behind.
    if (isDown() || underMouse() || (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange))) {
        QColor wash = colors.onSurface;
        wash.setAlphaF(isDown() ? 0.10 : 0.05);
        painter.setPen(Qt::NoPen);
        painter.setBrush(wash);
        painter.drawRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 10, 10);
        ground = AppTheme::washedOver(wash, ground);
    }
    const int mid = height() / 2;
    HomeIcons::paint(painter, QRectF(kIconLeft, mid - 12, 24, 24), m_icon, colors.onSurface);
    HomeIcons::paint(painter, QRectF(width() - kIconLeft - 20, mid - 10, 20, 20), HomeIcon::ChevronRight, colors.outline);

    QFont titleFont = font();
    titleFont.setPixelSize(16);
    titleFont.setWeight(QFont::Medium);
    // The 48 kept free on the right holds the 20 wide chevron, its 16 margin and a gap of 12.
    const QRect text(kTextLeft, 0, width() - kTextLeft - 48, height());
    painter.setFont(titleFont);
    painter.setPen(colors.onSurface);
    if (!m_subtitle) {
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, m_title);
        return;
    }
    // The two lines meet around the middle: in a 64 high tile mid is 32, so the title sits in 10
    // to 32 and the subtitle in 34 to 54.
    painter.drawText(QRect(text.left(), mid - 22, text.width(), 22), Qt::AlignLeft | Qt::AlignBottom, m_title);
    QFont subFont = font();
    subFont.setPixelSize(13);
    painter.setFont(subFont);
    painter.setPen(AppTheme::secondaryTextOn(colors, ground));
    painter.drawText(QRect(text.left(), mid + 2, text.width(), 20), Qt::AlignLeft | Qt::AlignTop, *m_subtitle);
}

void SettingsTile::enterEvent(QEnterEvent* event)
{
    update();
    QAbstractButton::enterEvent(event);
}

void SettingsTile::leaveEvent(QEvent* event)
{
    update();
    QAbstractButton::leaveEvent(event);
}
