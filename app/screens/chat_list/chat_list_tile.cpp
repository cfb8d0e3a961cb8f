/*
 * Measures and paints a conversation row, and prepares outside text to fit on one line of it.
 * layoutFor turns a row rectangle and a base font into rectangles for the name, preview, dot, time
 * and badge; paint asks it for them and then draws into them. Both lay out the name and preview
 * through layLine, so the fonts and area widths they pass must stay the same, or the text no
 * longer fits its measured rectangle. Painting changes no field of the tile.
 */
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
#include <memory>

namespace {

constexpr int kPadding = 16;
constexpr int kAvatarGap = 14;
constexpr int kTrailingGap = 16;
constexpr int kDot = 8;
constexpr int kBadgeHeight = 20;
// QColor ignores the alpha byte of a QRgb, so this value is opaque although its top byte is zero.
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
    // These are the left-to-right, right-to-left and Arabic letter marks, then the embeddings and
    // overrides with their terminator, then the isolates with theirs.
    return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// One line laid out in its own direction at a width, emoji in the colour
// emoji font; elided at its logical end when it does not fit.
struct LaidLine {
    std::unique_ptr<QTextLayout> layout;
    int width = 0; // the width its text takes, at most the area's
};

// An empty text or an area without width gives a null layout and width 0; drawLaidLine then draws
// nothing, so callers need no check of their own.
LaidLine layLine(const QString& text, const QFont& font, int width)
{
    LaidLine out;
    if (text.isEmpty() || width <= 0)
        return out;
    const QFontMetrics metrics(font);
    const QString elided = metrics.elidedText(text, Qt::ElideRight, width);
    // Without AlignAbsolute Qt would mirror AlignLeft to the right edge for a right-to-left text.
    QTextOption option(Qt::AlignLeft | Qt::AlignAbsolute);
    // The direction comes from the uncut text, so eliding cannot change it.
    option.setTextDirection(BidiTextHandler::getTextDirection(text));
    option.setWrapMode(QTextOption::NoWrap);
    out.layout = std::make_unique<QTextLayout>(elided, font);
    out.layout->setTextOption(option);
    // The formats are computed for the elided string, because their positions must match the
    // characters the layout holds.
    out.layout->setFormats(EmojiRuns::formats(elided, font));
    out.layout->beginLayout();
    QTextLine line = out.layout->createLine();
    if (line.isValid()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, 0));
    }
    out.layout->endLayout();
    if (!line.isValid()) {
        out.layout.reset();
        return out;
    }
    // Rounding up keeps a fraction of a pixel from being lost: 80.2 becomes 81. The cap keeps the
    // result inside the area: 199.6 in an area of 199 stays 199.
    out.width = std::min(static_cast<int>(std::ceil(line.naturalTextWidth())), width);
    return out;
}

QFont titleFont(const QFont& base)
{
    return pixelFont(base, 15, QFont::DemiBold);
}

QFont previewFont(const QFont& base, bool unread)
{
    return pixelFont(base, 14, unread ? QFont::DemiBold : QFont::Normal);
}

// The rectangle of `width` at the row's start side of `area`.
QRect atStart(const QRect& area, int width, Qt::LayoutDirection direction)
{
    // QRect::right() is the last pixel inside, hence the + 1. With an area from 100 to 299 and a
    // width of 50, a right-to-left row starts at 250 and ends at 299.
    const int left = direction == Qt::RightToLeft ? area.right() + 1 - width : area.left();
    return {left, area.top(), width, area.height()};
}

// Draws a laid line so that its text fills `place`, vertically centred.
void drawLaidLine(QPainter& painter, const LaidLine& line, const QRect& place, const QColor& color)
{
    if (!line.layout)
        return;
    const QTextLine text = line.layout->lineAt(0);
    painter.save();
    painter.setPen(color);
    // The natural left edge is subtracted so that the first visible pixel column lands on
    // place.left(), wherever the layout put the text within its own width.
    line.layout->draw(&painter, QPointF(place.left() - text.naturalTextRect().left(),
                                        place.top() + (place.height() - text.height()) / 2.0));
    painter.restore();
}

} // namespace

namespace {

// Whether the text shows as it is: short enough, no control or direction
// character, no space at either end, no half of a pair at the end.
bool alreadySafe(const QString& text, int maxLength)
{
    // Lengths count UTF-16 units, so a character outside the basic plane, such as most emoji,
    // counts as two.
    if (text.size() > maxLength)
        return false;
    if (!text.isEmpty() && (text.front().isSpace() || text.back().isSpace() || text.back().isHighSurrogate()))
        return false;
    for (const QChar c : text)
        if (isDirectionControl(c.unicode()) || c.category() == QChar::Other_Control || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            return false;
    return true;
}

} // namespace

QString displaySafeText(const QString& text, int maxLength)
{
    // Most texts need no change: the row keeps the text itself, not a copy.
    if (alreadySafe(text, maxLength))
        return text;
    QString out;
    // The limit applies to the input before anything is dropped. With a limit of 5, "ab", two line
    // breaks and "cdef" are read up to the "c" and give "ab c".
    const qsizetype length = std::min<qsizetype>(text.size(), maxLength);
    out.reserve(length);
    for (qsizetype i = 0; i < length; ++i) {
        const QChar c = text.at(i);
        if (isDirectionControl(c.unicode()))
            continue;
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            // A run of controls, such as a carriage return and line feed, becomes one space rather
            // than several.
            if (!out.endsWith(u' '))
                out.append(u' ');
            continue;
        }
        if (i == length - 1 && c.isHighSurrogate())
            break; // never keep half of a pair
        out.append(c);
    }
    // Trimming comes last because a control at either end has just been turned into a space.
    return out.trimmed();
}

// Gives None when the status, the sender or the current user is unknown, and for a status other
// than the two compared here.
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
    // 99 is written out and 100 becomes "99+", which bounds the badge's width.
    return unreadCount >= 100 ? QStringLiteral("99+") : QString::number(unreadCount);
}

// Joins the parts in the order they are read, for example "Ana, Hello, 10:30, 2 unread messages,
// read". From 100 on the count is spoken as the badge shows it.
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

// Painting, layout, the loading row and the delegate's click test share this rectangle, so a
// change here moves them together. In a row 76 high the side is 48, which leaves 14 above and
// below.
QRect ChatListTile::avatarRect(const QRect& row)
{
    const int side = 2 * kAvatarRadius;
    return {row.left() + kPadding, row.top() + (row.height() - side) / 2, side, side};
}

Qt::LayoutDirection ChatListTile::rowDirection() const
{
    // The first strong character decides, the name's before the preview's.
    return BidiTextHandler::getTextDirection(name + QLatin1Char(' ') + lastMessage);
}

// For a row 350 wide at x 0, right is 333 and the text starts at 78. With a time 40 wide and no
// badge, the text ends before 277, leaving 199 for the name.
ChatListTile::Layout ChatListTile::layoutFor(const QRect& row, const QFont& base) const
{
    Layout out;
    out.direction = rowDirection();
    const bool unread = unreadCount > 0;
    // The time and badge fonts must match those paint sets, or the trailing column is measured for
    // other text than is drawn.
    const QFont timeFont = pixelFont(base, 12, unread ? QFont::Bold : QFont::Normal);
    const QFont badgeFont = pixelFont(base, 11, QFont::Bold);
    const QString badge = badgeText();
    const int timeWidth = QFontMetrics(timeFont).horizontalAdvance(time);
    // The badge is at least as wide as it is high, so a narrow digit sits in a circle: 7 pixels of
    // text plus 12 give 19, raised to 20. Wider text stretches it to a pill.
    const int badgeWidth = badge.isEmpty() ? 0
                                           : std::max(kBadgeHeight, QFontMetrics(badgeFont).horizontalAdvance(badge) + 12);
    const int trailingWidth = std::max(timeWidth, badgeWidth);
    const int right = row.right() - kPadding;
    const QRect avatar = avatarRect(row);
    const int textLeft = avatar.right() + 1 + kAvatarGap;
    const int textRight = right - trailingWidth - kTrailingGap;
    const int top = row.top() + 14;
    const int second = top + 26;
    // Time and badge keep the trailing column in every row, so that the
    // list's columns line up whatever each row's direction.
    out.time = QRect(right - trailingWidth, top, trailingWidth, 24);
    if (!badge.isEmpty())
        out.badge = QRect(right - badgeWidth + 1, second, badgeWidth, kBadgeHeight);

    // Name and preview both start at the row's start side; the dot follows
    // the preview towards the row's end.
    out.nameArea = QRect(textLeft, top, std::max(0, textRight - textLeft), 24);
    // The dot's 8 pixels and its gap of 6 are taken from the preview before eliding, so a long
    // preview cannot push the dot into the trailing column.
    const int dotRoom = statusDot() == StatusDot::None ? 0 : kDot + 6;
    const int previewWidth = std::max(0, textRight - textLeft - dotRoom);
    // Right to left, the dot's room comes off the left end, so the preview still starts at the
    // same right edge as the name.
    out.previewArea = out.direction == Qt::RightToLeft ? QRect(textRight - previewWidth, second, previewWidth, 20)
                                                       : QRect(textLeft, second, previewWidth, 20);
    const int nameWidth = layLine(name, titleFont(base), out.nameArea.width()).width;
    const int shownPreview = layLine(lastMessage, previewFont(base, unread), out.previewArea.width()).width;
    out.name = atStart(out.nameArea, nameWidth, out.direction);
    out.preview = atStart(out.previewArea, shownPreview, out.direction);
    if (dotRoom > 0) {
        // The dot hugs the text as shown, not the end of its area. A left-to-right preview whose
        // last pixel is 149 puts it at 156; a right-to-left one starting at 150 puts it at 136,
        // both leaving 6 free.
        const int x = out.direction == Qt::RightToLeft ? out.preview.left() - 6 - kDot : out.preview.right() + 1 + 6;
        out.dot = QRect(x, second + (20 - kDot) / 2, kDot, kDot);
    }
    return out;
}

// The painter's font on entry is the base for the text, so the caller sets it first. Layers go
// from back to front: wash, focus ring, avatar, then text, dot and badge.
void ChatListTile::paint(QPainter& painter, const QRect& row, const AppColorScheme& colors, bool hovered,
                         bool focused) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setLayoutDirection(Qt::LeftToRight);
    const QRectF card = QRectF(row).adjusted(6, 2, -6, -2);
    // The list stands on the page; the greys read on the row as drawn.
    QColor ground = colors.background;
    if (isSelected || hovered || focused) {
        QColor wash = colors.primary;
        // Selection outranks hover and focus, so a selected row keeps the stronger wash under the
        // pointer.
        wash.setAlphaF(isSelected ? 0.09 : 0.04);
        painter.setPen(Qt::NoPen);
        painter.setBrush(wash);
        painter.drawRoundedRect(card, 10, 10);
        ground = AppTheme::washedOver(wash, ground);
    }
    const QColor secondary = AppTheme::secondaryTextOn(colors, ground);
    if (focused) {
        QColor ring = colors.primary;
        ring.setAlphaF(0.35);
        painter.setPen(QPen(ring, 1.5));
        painter.setBrush(Qt::NoBrush);
        // The inset is half the 1.5 pen width, so the stroke's outer edge meets the edge of the
        // card instead of spilling over it.
        painter.drawRoundedRect(card.adjusted(0.75, 0.75, -0.75, -0.75), 10, 10);
    }

    const QRect avatar = avatarRect(row);
    const AvatarPictures::Request picture{avatarId, avatar.width(),
                                          avatarRefreshProvider().mark(avatarId).value_or(QString()), true};
    AvatarPictures::instance().paintFor(painter, QRectF(avatar), picture, avatarUsername, QStringLiteral("chat_list"));

    const QFont base = painter.font();
    const bool unread = unreadCount > 0;
    const Layout layout = layoutFor(row, base);

    // Title and time on the first line, each in its own direction.
    drawLaidLine(painter, layLine(name, titleFont(base), layout.nameArea.width()), layout.name, colors.onSurface);
    // AlignRight means the right edge only while the painter's direction is left to right;
    // otherwise drawText mirrors it.
    painter.setLayoutDirection(Qt::LeftToRight);
    painter.setFont(pixelFont(base, 12, unread ? QFont::Bold : QFont::Normal));
    painter.setPen(unread ? colors.primary : secondary);
    painter.drawText(layout.time, Qt::AlignRight | Qt::AlignVCenter | Qt::TextForceLeftToRight, time);

    // Preview, status dot and badge on the second.
    drawLaidLine(painter, layLine(lastMessage, previewFont(base, unread), layout.previewArea.width()), layout.preview,
                 unread ? colors.onSurface : secondary);
    const StatusDot dot = statusDot();
    // layoutFor fills the dot's rectangle under this same condition, so it is not empty here.
    if (dot != StatusDot::None) {
        painter.setPen(Qt::NoPen);
        QColor muted = colors.onSurface;
        muted.setAlphaF(0.7);
        painter.setBrush(dot == StatusDot::Read ? kReadGreen : muted);
        painter.drawEllipse(QRectF(layout.dot));
    }
    if (!layout.badge.isEmpty()) {
        const QRectF pill(layout.badge);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors.primary);
        painter.drawRoundedRect(pill, kBadgeHeight / 2.0, kBadgeHeight / 2.0);
        painter.setFont(pixelFont(base, 11, QFont::Bold));
        painter.setPen(colors.onPrimary);
        // Counts read left to right even after a right-to-left preview.
        QTextOption centred(Qt::AlignCenter);
        centred.setTextDirection(Qt::LeftToRight);
        painter.setLayoutDirection(Qt::LeftToRight);
        painter.drawText(pill, badgeText(), centred);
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
    // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock. The arc starts
    // at the top and runs 270 degrees, leaving the upper right quarter open.
    painter.drawArc(QRectF(avatar).adjusted(14, 14, -14, -14), 90 * 16, 270 * 16);
    QFont font = painter.font();
    font.setPixelSize(14);
    painter.setFont(font);
    painter.setPen(colors.secondaryText);
    painter.drawText(QRect(avatar.right() + 1 + kAvatarGap, row.top(), row.width(), row.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Loading..."));
    painter.restore();
}
