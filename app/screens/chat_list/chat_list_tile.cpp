#include "screens/chat_list/chat_list_tile.h"

#include "theme/app_theme.h"
#include "utils/bidi_text_handler.h"
#include "utils/emoji_runs.h"
#include "services/avatars/avatar_refresh_notifier.h"
#include "widgets/avatar/avatar_pictures.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kPadding = 16;
constexpr int kAvatarGap = 14;
constexpr int kTrailingGap = 16;
constexpr int kDot = 8;
constexpr int kBadgeHeight = 20;
const QColor kReadGreen(QRgb(0x4AB54B));

QFont pixelFont(const QFont& base, int pixels, QFont::Weight weight)
{
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

bool isDirectionControl(char16_t c)
{
    return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Draws one line in its own direction, elided at its logical end; returns
// the width it took.
int drawLine(QPainter& painter, const QRect& area, const QString& text, const QFont& font, const QColor& color,
             bool alignToDirection)
{
    if (text.isEmpty() || area.width() <= 0)
        return 0;
    const Qt::LayoutDirection direction = BidiTextHandler::getTextDirection(text);
    const QFontMetrics metrics(font);
    const QString elided = metrics.elidedText(text, Qt::ElideRight, area.width());
    QTextOption option(Qt::AlignVCenter | Qt::AlignAbsolute |
                       (alignToDirection && direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    option.setTextDirection(direction);
    option.setWrapMode(QTextOption::NoWrap);
    // Laid out by hand so that emoji take the colour emoji font.
    QTextLayout layout(elided, font);
    layout.setTextOption(option);
    layout.setFormats(EmojiRuns::formats(elided, font));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (!line.isValid()) {
        layout.endLayout();
        return 0;
    }
    line.setLineWidth(area.width());
    line.setPosition(QPointF(0, 0));
    layout.endLayout();
    painter.save();
    painter.setPen(color);
    layout.draw(&painter, QPointF(area.left(), area.top() + (area.height() - line.height()) / 2.0));
    painter.restore();
    return std::min(static_cast<int>(std::ceil(line.naturalTextWidth())), area.width());
}

} // namespace

QString displaySafeText(const QString& text, int maxLength)
{
    QString out;
    const qsizetype length = std::min<qsizetype>(text.size(), maxLength);
    out.reserve(length);
    for (qsizetype i = 0; i < length; ++i) {
        const QChar c = text.at(i);
        if (isDirectionControl(c.unicode()))
            continue;
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            if (!out.endsWith(u' '))
                out.append(u' ');
            continue;
        }
        if (i == length - 1 && c.isHighSurrogate())
            break; // never keep half of a pair
        out.append(c);
    }
    return out.trimmed();
}

ChatListTile::StatusDot ChatListTile::statusDot() const
{
    if (!lastMessageStatus || !lastMessageSenderId || !currentUserId || *lastMessageSenderId != *currentUserId)
        return StatusDot::None;
    if (*lastMessageStatus == QLatin1String("delivered"))
        return StatusDot::Delivered;
    if (*lastMessageStatus == QLatin1String("read"))
        return StatusDot::Read;
    return StatusDot::None;
}

QString ChatListTile::badgeText() const
{
    if (unreadCount < 1)
        return {};
    return unreadCount >= 100 ? QStringLiteral("99+") : QString::number(unreadCount);
}

QString ChatListTile::accessibleText() const
{
    QStringList parts{name, lastMessage, time};
    if (unreadCount > 0)
        parts << (unreadCount == 1 ? QStringLiteral("1 unread message")
                                   : badgeText() + QStringLiteral(" unread messages"));
    switch (statusDot()) {
    case StatusDot::Delivered: parts << QStringLiteral("delivered"); break;
    case StatusDot::Read: parts << QStringLiteral("read"); break;
    case StatusDot::None: break;
    }
    return parts.join(QStringLiteral(", "));
}

QRect ChatListTile::avatarRect(const QRect& row)
{
    const int side = 2 * kAvatarRadius;
    return {row.left() + kPadding, row.top() + (row.height() - side) / 2, side, side};
}

void ChatListTile::paint(QPainter& painter, const QRect& row, const AppColorScheme& colors, bool hovered,
                         bool focused) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setLayoutDirection(Qt::LeftToRight);
    const QRectF card = QRectF(row).adjusted(6, 2, -6, -2);
    if (isSelected || hovered || focused) {
        QColor wash = colors.primary;
        wash.setAlphaF(isSelected ? 0.09 : 0.04);
        painter.setPen(Qt::NoPen);
        painter.setBrush(wash);
        painter.drawRoundedRect(card, 10, 10);
    }
    if (focused) {
        QColor ring = colors.primary;
        ring.setAlphaF(0.35);
        painter.setPen(QPen(ring, 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(card.adjusted(0.75, 0.75, -0.75, -0.75), 10, 10);
    }

    const QRect avatar = avatarRect(row);
    const AvatarPictures::Request picture{avatarId, avatar.width(),
                                          avatarRefreshProvider().mark(avatarId).value_or(QString()), true};
    AvatarPictures::instance().paintFor(painter, QRectF(avatar), picture, avatarUsername, QStringLiteral("chat_list"));

    const QFont base = painter.font();
    const bool unread = unreadCount > 0;
    const QFont timeFont = pixelFont(base, 12, unread ? QFont::Bold : QFont::Normal);
    const QFont badgeFont = pixelFont(base, 11, QFont::Bold);
    const QString badge = badgeText();
    const int timeWidth = QFontMetrics(timeFont).horizontalAdvance(time);
    const int badgeWidth = badge.isEmpty() ? 0
                                           : std::max(kBadgeHeight, QFontMetrics(badgeFont).horizontalAdvance(badge) + 12);
    const int trailingWidth = std::max(timeWidth, badgeWidth);
    const int right = row.right() - kPadding;
    const int textLeft = avatar.right() + 1 + kAvatarGap;
    const int textRight = right - trailingWidth - kTrailingGap;
    const int top = row.top() + 14;

    // Title and time on the first line.
    const QRect titleRect(textLeft, top, std::max(0, textRight - textLeft), 24);
    drawLine(painter, titleRect, name, pixelFont(base, 15, QFont::DemiBold), colors.onSurface, false);
    painter.setLayoutDirection(Qt::LeftToRight);
    painter.setFont(timeFont);
    painter.setPen(unread ? colors.primary : colors.outline);
    painter.drawText(QRect(right - trailingWidth, top, trailingWidth, 24),
                     Qt::AlignRight | Qt::AlignVCenter | Qt::TextForceLeftToRight, time);

    // Preview, status dot and badge on the second.
    const int second = top + 26;
    const StatusDot dot = statusDot();
    const int dotRoom = dot == StatusDot::None ? 0 : kDot + 6;
    const QRect previewRect(textLeft, second, std::max(0, textRight - textLeft - dotRoom), 20);
    const QFont previewFont = pixelFont(base, 14, unread ? QFont::DemiBold : QFont::Normal);
    const int used = drawLine(painter, previewRect, lastMessage, previewFont,
                              unread ? colors.onSurface : colors.outline, true);
    if (dot != StatusDot::None) {
        const bool rtl = BidiTextHandler::getTextDirection(lastMessage) == Qt::RightToLeft;
        const int x = rtl ? previewRect.right() + 1 - used - 6 - kDot : previewRect.left() + used + 6;
        painter.setPen(Qt::NoPen);
        QColor muted = colors.onSurface;
        muted.setAlphaF(0.7);
        painter.setBrush(dot == StatusDot::Read ? kReadGreen : muted);
        painter.drawEllipse(QRectF(x, second + (20 - kDot) / 2.0, kDot, kDot));
    }
    if (!badge.isEmpty()) {
        const QRectF pill(right - badgeWidth + 1, second, badgeWidth, kBadgeHeight);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors.primary);
        painter.drawRoundedRect(pill, kBadgeHeight / 2.0, kBadgeHeight / 2.0);
        painter.setFont(badgeFont);
        painter.setPen(colors.onPrimary);
        // Counts read left to right even after a right-to-left preview.
        QTextOption centred(Qt::AlignCenter);
        centred.setTextDirection(Qt::LeftToRight);
        painter.setLayoutDirection(Qt::LeftToRight);
        painter.drawText(pill, badge, centred);
    }
    painter.restore();
}

void paintChatListLoadingRow(QPainter& painter, const QRect& row, const AppColorScheme& colors)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect avatar = ChatListTile::avatarRect(row);
    QColor shade = colors.onSurface;
    shade.setAlphaF(0.08);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shade);
    painter.drawEllipse(QRectF(avatar));
    QPen ring(colors.outline, 2.5, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(ring);
    painter.drawArc(QRectF(avatar).adjusted(14, 14, -14, -14), 90 * 16, 270 * 16);
    QFont font = painter.font();
    font.setPixelSize(14);
    painter.setFont(font);
    painter.setPen(colors.outline);
    painter.drawText(QRect(avatar.right() + 1 + kAvatarGap, row.top(), row.width(), row.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Loading..."));
    painter.restore();
}
