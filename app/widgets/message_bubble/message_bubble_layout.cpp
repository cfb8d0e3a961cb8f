/*
 * Computes the geometry of one message row in the constructor, then paints it and answers hit
 * tests from the stored rectangles. A text or attachment bubble is built from the top down: media
 * or icon header, content, time row. The parts are placed relative to the bubble's corner, and
 * placeBubble() finally moves them into row coordinates. Painting and hit testing read the same
 * rectangles, so what is drawn and what reacts stay together. A null rectangle means that the
 * bubble lacks that part.
 */
#include "widgets/message_bubble/message_bubble_layout.h"

#include "utils/emoji_runs.h"
#include "widgets/media_icons.h"
#include "widgets/message_bubble/media_bubble.h"

#include "utils/bidi_text_handler.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSide = 12;      // row edge to bubble
constexpr int kRowGap = 2;     // above and below each bubble
constexpr int kVoiceRowGap = 4;
constexpr int kPadH = 12;
constexpr int kPadV = 8;
constexpr int kTimeGap = 4;    // content to time row
constexpr int kRadius = 18;
constexpr int kSharpRadius = 4;
constexpr int kDot = 7;
constexpr int kMarkGap = 5;
constexpr int kLeadingGap = 12; // the leading text to the time
constexpr int kClockGap = 4;
constexpr int kChipPadH = 6;
constexpr int kChipRadius = 4;
constexpr int kIcon = 34;
constexpr int kIconGap = 10;
constexpr int kMinContentWidth = 40;
constexpr int kCardPad = 16;
constexpr int kBadge = 40;
constexpr int kCardGap = 8;

// These strings are measured during layout and drawn during painting; both sides must use the same
// text and font or the reserved room no longer fits.
const QString kDelimiter = QStringLiteral("… ");
const QString kReadMore = QStringLiteral("Read more");
const QString kShowLess = QStringLiteral("Show less");
const QString kRetry = QStringLiteral("SEND");

// Rounds up so that a whole-pixel rectangle is never narrower than its text: 100.2 becomes 101,
// where truncation would cut the last glyph.
int ceilWidth(qreal w)
{
    return static_cast<int>(std::ceil(w));
}

// Empty for text and system messages; paintTextBubble() draws the icon header only when a title
// was set.
QString kindTitle(BubbleKind kind)
{
    switch (kind) {
    case BubbleKind::Voice:
        return QStringLiteral("Voice message");
    case BubbleKind::Image:
        return QStringLiteral("Photo");
    case BubbleKind::Video:
        return QStringLiteral("Video");
    case BubbleKind::Document:
        return QStringLiteral("Document");
    case BubbleKind::Text:
    case BubbleKind::System:
        break;
    }
    return QString();
}

QString kindGlyph(BubbleKind kind)
{
    switch (kind) {
    case BubbleKind::Voice:
        return QStringLiteral("🎤");
    case BubbleKind::Image:
        return QStringLiteral("🖼️");
    case BubbleKind::Video:
        return QStringLiteral("🎬");
    case BubbleKind::Document:
        return QStringLiteral("📄");
    case BubbleKind::Text:
    case BubbleKind::System:
        break;
    }
    return QString();
}

// Goes clockwise from the upper left, each corner a curve whose control point is the rectangle's
// own corner. The large radius is limited to half the shorter side, so a bubble 30 px high gets 15
// instead of 18 and neighbouring curves do not overlap.
QPainterPath bubblePath(const QRectF& r, bool sharpLowerRight, bool sharpLowerLeft)
{
    const qreal big = std::min<qreal>(kRadius, std::min(r.width(), r.height()) / 2);
    const qreal br = sharpLowerRight ? kSharpRadius : big;
    const qreal bl = sharpLowerLeft ? kSharpRadius : big;
    QPainterPath path;
    path.moveTo(r.left() + big, r.top());
    path.lineTo(r.right() - big, r.top());
    path.quadTo(r.right(), r.top(), r.right(), r.top() + big);
    path.lineTo(r.right(), r.bottom() - br);
    path.quadTo(r.right(), r.bottom(), r.right() - br, r.bottom());
    path.lineTo(r.left() + bl, r.bottom());
    path.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - bl);
    path.lineTo(r.left(), r.top() + big);
    path.quadTo(r.left(), r.top(), r.left() + big, r.top());
    path.closeSubpath();
    return path;
}

QColor withAlpha(QColor c, double alpha)
{
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// A small clock face with its two hands.
void paintClockIcon(QPainter& painter, const QRectF& box, const QColor& colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The face takes 80 % of the shorter side, and the pen grows with it but stays at least 1 px:
    // a 20 px box gives a 16 px face and a line of about 1.8 px.
    const qreal side = std::min(box.width(), box.height()) * 0.8;
    const QRectF face(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colour, std::max<qreal>(1.0, side / 9), Qt::SolidLine, Qt::RoundCap));
    painter.drawEllipse(face);
    const QPointF c = face.center();
    painter.drawLine(c, c - QPointF(0, side * 0.3));
    painter.drawLine(c, c + QPointF(side * 0.22, 0));
    painter.restore();
}

// A group of two people, drawn so that it needs no icon font.
void paintGroupIcon(QPainter& painter, const QRectF& badge, const QColor& colour)
{
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    const QPointF c = badge.center();
    // The figure is drawn on a grid of 40 units, so a 40 px badge has one pixel to the unit and
    // other sizes scale in proportion.
    const qreal u = badge.width() / 40.0;
    // The person behind comes first and fainter, so that the one in front covers part of it.
    painter.setBrush(withAlpha(colour, 0.55));
    painter.drawEllipse(QPointF(c.x() + 6 * u, c.y() - 5 * u), 4 * u, 4 * u);
    // Chord angles are in sixteenths of a degree; from 0 over 180 * 16 is the upper half of the
    // ellipse, which makes the shoulders.
    painter.drawChord(QRectF(c.x() - 1 * u, c.y(), 14 * u, 14 * u), 0, 180 * 16);
    painter.setBrush(colour);
    painter.drawEllipse(QPointF(c.x() - 3 * u, c.y() - 4 * u), 5 * u, 5 * u);
    painter.drawChord(QRectF(c.x() - 12 * u, c.y() + 2 * u, 18 * u, 16 * u), 0, 180 * 16);
    painter.restore();
}

} // namespace

// Light blue on a dark background, dark blue on a light one. Links in the text and the fold link
// both take their colour from here, so they match within a bubble.
QColor MessageBubbleLayout::linkColorOn(const QColor& background)
{
    return background.lightnessF() < 0.5 ? QColor(QRgb(0x64B5F6)) : QColor(QRgb(0x1565C0));
}

MessageBubbleLayout::MessageBubbleLayout(const Message& message, bool isMe, bool expanded, int rowWidth,
                                         const QFont& font, const AppColorScheme& scheme, int screenWidth)
    : m_message(message), m_scheme(scheme), m_isMe(isMe), m_expanded(expanded),
      m_kind(MessageBubble::kindOf(message)), m_font(font), m_timeFont(font), m_boldFont(font)
{
    m_colors = MessageBubble::colorsFor(message, isMe, scheme);
    m_mark = MessageBubble::markFor(message, isMe);
    // The font must be sized in points: pointSizeF() is -1 for one sized in pixels, and a scaled
    // -1 is no valid size. A 10 pt font gives a 7.8 pt time.
    m_timeFont.setPointSizeF(font.pointSizeF() * 0.78);
    m_boldFont.setBold(true);
    m_chipFont = m_timeFont;
    m_chipFont.setBold(true);
    // At least 88 px (two sides of 12, two paddings of 12 and 40 of content), so that the widths
    // derived below stay positive in a very narrow row.
    rowWidth = std::max(rowWidth, 2 * kSide + 2 * kPadH + kMinContentWidth);
    // A screen width of zero or less means unknown and the row's width stands in; a known one is
    // never taken as smaller than the row.
    screenWidth = screenWidth > 0 ? std::max(screenWidth, rowWidth) : rowWidth;
    if (m_kind == BubbleKind::System)
        layoutSystemCard(message, rowWidth);
    else
        layoutTextBubble(message, rowWidth, screenWidth);
}

// The smallest of the row's share, the screen's cap and the row without its side margins, but not
// under 64 px. In the narrowest row the constructor allows, 88 px, the last of the three is also
// 64, so the minimum does not push the bubble past its margins.
int MessageBubbleLayout::mediaBubbleWidth(int rowWidth, int screenWidth)
{
    const int share = static_cast<int>(rowWidth * kMediaRowShare);
    const int cap = static_cast<int>((screenWidth > 0 ? screenWidth : rowWidth) * kMaxWidthShare);
    return std::max(2 * kPadH + kMinContentWidth, std::min({share, cap, rowWidth - 2 * kSide}));
}

// Depends on m_media, so it must be asked after the attachment's view is created. Plain text and
// the icon header are limited by the row alone, attachments by the screen as well.
int MessageBubbleLayout::maxBubbleWidth(int rowWidth, int screenWidth) const
{
    if (m_media && m_media->fillsRowShare())
        return mediaBubbleWidth(rowWidth, screenWidth);
    if (m_media)
        return std::min(static_cast<int>(screenWidth * kMaxWidthShare), rowWidth - 2 * kSide);
    return static_cast<int>(rowWidth * kMaxWidthShare);
}

MessageBubbleLayout::~MessageBubbleLayout() = default;

int MessageBubbleLayout::contentLineCount() const
{
    return m_content ? m_content->lineCount() : 0;
}

QString MessageBubbleLayout::foldLinkText() const
{
    if (!m_foldable)
        return QString();
    return m_expanded ? kShowLess : kReadMore;
}

// Room for the delimiter and "Read more", with 2 px to spare. layoutContent() shortens the last
// folded line by this width and later adds it back to the line's measured width, so both must come
// from here.
int MessageBubbleLayout::foldBlockWidth() const
{
    const QFontMetrics fm(m_font);
    return fm.horizontalAdvance(kDelimiter) + fm.horizontalAdvance(kReadMore) + 2;
}

// Lays out the text or caption within maxWidth and sets its size, links and fold state. It is
// called only for content that is not empty; otherwise m_content stays null, which the other
// methods check.
void MessageBubbleLayout::layoutContent(const QString& raw, int maxWidth)
{
    const QString text = MessageBubble::displayText(raw);
    m_direction = BidiTextHandler::getTextDirection(raw);
    // Found in the cleaned text, because the link offsets index the string that the layout holds.
    m_links = MessageLinks::find(text);

    QList<QTextLayout::FormatRange> formats = EmojiRuns::formats(text, m_font);
    for (const LinkMatch& link : std::as_const(m_links)) {
        QTextLayout::FormatRange range;
        range.start = link.start;
        range.length = link.length;
        range.format.setForeground(linkColorOn(m_colors.background));
        range.format.setFontUnderline(true);
        formats.append(range);
    }
    QTextOption option;
    // A long address without spaces may break anywhere instead of running out of the bubble.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(m_direction);
    // Absolute, because Qt would otherwise mirror left to right for right-to-left text.
    // layoutTextBubble() moves those lines itself once the final width is known.
    option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);

    // maxLines 0: no limit. cutLine: the line that leaves room for the fold link.
    const auto build = [&](int maxLines, int cutLine, int cutWidth) {
        auto layout = std::make_unique<QTextLayout>(text, m_font);
        layout->setTextOption(option);
        layout->setFormats(formats);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        qreal y = 0;
        for (int n = 0; maxLines == 0 || n < maxLines; ++n) {
            QTextLine line = layout->createLine();
            // The text is used up before the line limit is reached.
            if (!line.isValid())
                break;
            line.setLineWidth(n == cutLine ? cutWidth : maxWidth);
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout->endLayout();
        return layout;
    };

    // One line more than the collapsed count is enough to tell that the text is too long, without
    // laying out all of a huge message. The cut line -1 matches no line, so each gets the full
    // width.
    m_content = build(m_expanded ? 0 : kCollapsedLines + 1, -1, 0);
    // Text of exactly kCollapsedLines lines fits and gets no fold link.
    m_foldable = m_content->lineCount() > kCollapsedLines;
    if (m_foldable && !m_expanded) {
        m_folded = true;
        // Laid out again with a shorter last line, which leaves the delimiter and the link room
        // beside the text. The minimum of 1 keeps the line width positive in a narrow bubble.
        m_content = build(kCollapsedLines, kCollapsedLines - 1, std::max(1, maxWidth - foldBlockWidth()));
    }

    int width = 0;
    qreal height = 0;
    for (int i = 0; i < m_content->lineCount(); ++i) {
        const QTextLine line = m_content->lineAt(i);
        int lineWidth = ceilWidth(line.naturalTextWidth());
        // The link stands on the last line, so the bubble must be wide enough for the text and the
        // link together.
        if (m_folded && i == m_content->lineCount() - 1)
            lineWidth += foldBlockWidth();
        width = std::max(width, lineWidth);
        height = line.y() + line.height();
    }
    m_contentHeight = ceilWidth(height);
    // "Show less" takes a line of its own below the text. Its height is part of the content
    // height, and layoutTextBubble() counts back from the bottom to place it.
    if (m_foldable && m_expanded) {
        const QFontMetrics fm(m_font);
        width = std::max(width, fm.horizontalAdvance(kShowLess) + 2);
        m_contentHeight += fm.height();
    }
    m_contentWidth = std::min(width, maxWidth);
}

// Measures every part first, takes the widest as the common content width, and only then places
// the parts from the top down with y as the running position. Right alignment depends on that
// final width, so the placing cannot be merged into the measuring.
void MessageBubbleLayout::layoutTextBubble(const Message& message, int rowWidth, int screenWidth)
{
    // May leave m_media null, in which case the branch below builds the icon header with title and
    // file name.
    if (m_kind != BubbleKind::Text)
        m_media = MediaBubbles::create(m_kind, {message, m_isMe, m_scheme, m_font});
    // Before the caption is laid out: its links take the bubble's colours.
    if (m_media)
        m_colors = MessageBubble::mediaColorsFor(m_isMe, m_media->showsAsSending(), m_scheme);
    const int maxContent = std::max(kMinContentWidth, maxBubbleWidth(rowWidth, screenWidth) - 2 * kPadH);
    const QString content = message.content.value_or(QString());

    int headerHeight = 0;
    int headerWidth = 0;
    if (m_media) {
        const QSize mediaSize = m_media->measure(maxContent);
        headerWidth = mediaSize.width();
        headerHeight = mediaSize.height();
    } else if (m_kind != BubbleKind::Text) {
        const QFontMetrics bold(m_boldFont);
        const QFontMetrics small(m_timeFont);
        m_kindTitle = kindTitle(m_kind);
        const int textRoom = std::max(kMinContentWidth, maxContent - kIcon - kIconGap);
        // Shortened in the middle, so that the start of the name and its extension both stay
        // readable.
        m_fileName = small.elidedText(MessageBubble::attachmentName(message), Qt::ElideMiddle, textRoom);
        const int titleWidth = bold.horizontalAdvance(m_kindTitle);
        const int nameWidth = m_fileName.isEmpty() ? 0 : small.horizontalAdvance(m_fileName);
        headerWidth = std::min(maxContent, kIcon + kIconGap + std::max(titleWidth, nameWidth));
        headerHeight = std::max(kIcon, bold.height() + (m_fileName.isEmpty() ? 0 : small.height() + 2));
    }

    if (!content.isEmpty())
        layoutContent(content, maxContent);

    m_timeText = MessageBubble::formatTime(message.createdAt);
    const int rowHeight = timeRowHeight();
    // The time row counts too: a message of one letter still gets a bubble wide enough for its
    // time and mark.
    const int contentWidth = std::max({m_contentWidth, headerWidth, timeRowWidth()});
    int y = kPadV;
    if (m_media && m_media->bleedsToEdges()) {
        // The picture fills the bubble's top; the caption and time keep the padding.
        m_mediaRect = QRect(0, 0, contentWidth + 2 * kPadH, headerHeight);
        y = headerHeight + kPadV;
    } else if (m_media) {
        m_mediaRect = QRect(kPadH, y, contentWidth, headerHeight);
        // The 6 px separate the attachment from its caption and fall away when there is none.
        y += headerHeight + (m_contentHeight > 0 ? 6 : 0);
    } else if (headerHeight > 0) {
        const QFontMetrics bold(m_boldFont);
        const QFontMetrics small(m_timeFont);
        const int textHeight = bold.height() + (m_fileName.isEmpty() ? 0 : small.height() + 2);
        // Centres the text beside the icon: 30 px of text in a 34 px header starts 2 px lower.
        const int top = y + (headerHeight - textHeight) / 2;
        m_kindTitleRect = QRect(kPadH + kIcon + kIconGap, top, contentWidth - kIcon - kIconGap, bold.height());
        // bottom() is the last row inside the rectangle, so adding 3 leaves 2 px free, the same 2
        // that the header height counts. A title from 8 with height 16 ends at 23, and the name
        // starts at 26.
        m_fileNameRect = QRect(m_kindTitleRect.left(), m_kindTitleRect.bottom() + 3, m_kindTitleRect.width(),
                               small.height());
        y += headerHeight + (m_contentHeight > 0 ? 6 : 0);
    }
    m_contentOrigin = QPoint(kPadH, y);
    if (m_content) {
        // Right-to-left lines end at the bubble's right edge.
        for (int i = 0; i < m_content->lineCount(); ++i) {
            QTextLine line = m_content->lineAt(i);
            // Must come before the fold rectangles below, which read the last line's x.
            if (m_direction == Qt::RightToLeft)
                line.setPosition(QPointF(contentWidth - line.naturalTextWidth(), line.y()));
        }
        const QFontMetrics fm(m_font);
        if (m_folded) {
            const QTextLine last = m_content->lineAt(m_content->lineCount() - 1);
            const int delimiterWidth = fm.horizontalAdvance(kDelimiter);
            const int linkWidth = fm.horizontalAdvance(kReadMore);
            const int lineTop = y + static_cast<int>(last.y());
            const int h = static_cast<int>(std::ceil(last.height()));
            // Reading goes leftwards, so the delimiter stands left of the text and the link left
            // of the delimiter. Rounding the text's edge down keeps them from touching its last
            // glyph.
            if (m_direction == Qt::RightToLeft) {
                const int textLeft = kPadH + static_cast<int>(std::floor(last.x()));
                m_delimiterRect = QRect(textLeft - delimiterWidth, lineTop, delimiterWidth, h);
                m_foldRect = QRect(m_delimiterRect.left() - linkWidth, lineTop, linkWidth, h);
            } else {
                const int textRight = kPadH + ceilWidth(last.naturalTextWidth());
                m_delimiterRect = QRect(textRight, lineTop, delimiterWidth, h);
                // right() is the last column inside the rectangle, so the link starts one further.
                m_foldRect = QRect(m_delimiterRect.right() + 1, lineTop, linkWidth, h);
            }
        } else if (m_foldable) {
            const int linkWidth = fm.horizontalAdvance(kShowLess);
            // The last line of the content height, which layoutContent() added for this link.
            const int top = y + m_contentHeight - fm.height();
            const int left = m_direction == Qt::RightToLeft ? kPadH + contentWidth - linkWidth : kPadH;
            m_foldRect = QRect(left, top, linkWidth, fm.height());
        }
        y += m_contentHeight + kTimeGap;
    }
    layoutTimeRow(y, kPadH + contentWidth, rowHeight);
    y += rowHeight + kPadV;

    const int bubbleWidth = contentWidth + 2 * kPadH;
    // Own bubbles keep their distance from the right edge, others from the left: 200 px wide in a
    // 400 px row, an own bubble starts at 188.
    const int left = m_isMe ? rowWidth - kSide - bubbleWidth : kSide;
    placeBubble(bubbleWidth, y, rowWidth, left);
}

// A message without an attachment view shows the "SEND" chip when it failed; an attachment chooses
// its own mark.
MediaBubbleContent::FailureMark MessageBubbleLayout::failureMark() const
{
    return m_media ? m_media->failureMark() : MediaBubbleContent::FailureMark::SendChip;
}

int MessageBubbleLayout::timeRowHeight() const
{
    const int time = QFontMetrics(m_timeFont).height();
    const bool chip = m_mark == DeliveryMark::Failed && failureMark() == MediaBubbleContent::FailureMark::SendChip;
    // The chip is padded by 2 px above and below its text and can make the row taller than the
    // time alone.
    return std::max(time, chip ? QFontMetrics(m_chipFont).height() + 4 : 0);
}

// Includes the indent and the gap to the time, which layoutTimeRow() takes off again to get the
// text's own rectangle. Zero means no leading text, and so also covers a bubble without an
// attachment.
int MessageBubbleLayout::leadingWidth() const
{
    const QString leading = m_media ? m_media->timeRowLeadingText() : QString();
    return leading.isEmpty() ? 0
                             : m_media->timeRowLeadingIndent() + QFontMetrics(m_timeFont).horizontalAdvance(leading)
                                   + kLeadingGap;
}

int MessageBubbleLayout::dotSize() const
{
    return m_media ? m_media->markDotSize() : kDot;
}

// Must add the same pieces as layoutTimeRow() places, since that method starts from the right edge
// minus this width. A 50 px time with a delivered dot in a text bubble needs 50 + 5 + 7 = 62.
int MessageBubbleLayout::timeRowWidth() const
{
    const QFontMetrics tfm(m_timeFont);
    int width = leadingWidth() + tfm.horizontalAdvance(m_timeText);
    if (m_media && m_media->showsPendingClock())
        width += tfm.height() + kClockGap;
    if (m_mark == DeliveryMark::Delivered || m_mark == DeliveryMark::Read)
        return width + kMarkGap + dotSize();
    if (m_mark != DeliveryMark::Failed)
        return width;
    switch (failureMark()) {
    case MediaBubbleContent::FailureMark::Icon:
        return width + kMarkGap + tfm.height();
    case MediaBubbleContent::FailureMark::SendChip:
        return width + kMarkGap + QFontMetrics(m_chipFont).horizontalAdvance(kRetry) + 2 * kChipPadH;
    case MediaBubbleContent::FailureMark::Nothing:
        break;
    }
    return width;
}

void MessageBubbleLayout::layoutTimeRow(int y, int rowRight, int rowHeight)
{
    const QFontMetrics tfm(m_timeFont);
    const int textTop = y + (rowHeight - tfm.height()) / 2;
    if (const int leading = leadingWidth(); leading > 0)
        m_leadingRect = QRect(kPadH + m_media->timeRowLeadingIndent(), textTop,
                              leading - kLeadingGap - m_media->timeRowLeadingIndent(), tfm.height());
    // The leading text stays at the left while the rest is pushed to the right edge. With the edge
    // at 212 and the 62 px above, the time starts at 150, the dot at 205, and the dot ends exactly
    // at the edge.
    int x = rowRight - (timeRowWidth() - leadingWidth());
    if (m_media && m_media->showsPendingClock()) {
        m_clockRect = QRect(x, textTop, tfm.height(), tfm.height());
        x += tfm.height() + kClockGap;
    }
    m_timeRect = QRect(x, textTop, tfm.horizontalAdvance(m_timeText), tfm.height());
    const int markLeft = m_timeRect.right() + 1 + kMarkGap;
    if (m_mark == DeliveryMark::Delivered || m_mark == DeliveryMark::Read) {
        // One pixel below the exact middle of the row.
        m_markRect = QRect(markLeft, y + (rowHeight - dotSize()) / 2 + 1, dotSize(), dotSize());
        return;
    }
    if (m_mark != DeliveryMark::Failed)
        return;
    if (failureMark() == MediaBubbleContent::FailureMark::Icon)
        m_failureIconRect = QRect(markLeft, textTop, tfm.height(), tfm.height());
    else if (failureMark() == MediaBubbleContent::FailureMark::SendChip)
        m_retryRect = QRect(markLeft, y, rowRight - markLeft, rowHeight);
}

// Moves the finished parts from bubble to row coordinates, so it must run once, after they have
// been placed. A new rectangle member has to join the list below; otherwise it is painted and hit
// at the wrong place.
void MessageBubbleLayout::placeBubble(int bubbleWidth, int bubbleHeight, int rowWidth, int left)
{
    const int gap = m_kind == BubbleKind::Voice ? kVoiceRowGap : kRowGap;
    const QPoint shift(left, gap);
    m_bubble = QRect(shift, QSize(bubbleWidth, bubbleHeight));
    m_contentOrigin += shift;
    for (QRect* r : {&m_mediaRect, &m_kindTitleRect, &m_fileNameRect, &m_foldRect, &m_delimiterRect, &m_timeRect, &m_markRect,
                     &m_retryRect, &m_clockRect, &m_failureIconRect, &m_badgeRect, &m_leadingRect}) {
        if (!r->isNull())
            r->translate(shift);
    }
    for (TextBlock& block : m_systemLines)
        block.origin += shift;
    // The gap counts above and below, so neighbouring bubbles are two gaps apart.
    m_size = QSize(rowWidth, bubbleHeight + 2 * gap);
}

MessageBubbleLayout::TextBlock MessageBubbleLayout::makeCentredLine(const QString& text, const QFont& font,
                                                                    int width) const
{
    TextBlock block;
    // An empty line yields a block without a layout, which paintSystemCard() skips.
    if (text.isEmpty())
        return block;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(BidiTextHandler::getTextDirection(text));
    option.setAlignment(Qt::AlignHCenter);
    block.layout = std::make_unique<QTextLayout>(MessageBubble::displayText(text), font);
    block.layout->setTextOption(option);
    block.layout->setCacheEnabled(true);
    block.layout->beginLayout();
    qreal y = 0;
    // A card line is short by nature; a runaway one is cut rather than
    // growing the card without end.
    for (int n = 0; n < 6; ++n) {
        QTextLine line = block.layout->createLine();
        if (!line.isValid())
            break;
        // The full width even for short text, because centring happens within the line's width.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    block.layout->endLayout();
    block.width = width;
    block.height = ceilWidth(y);
    return block;
}

// Stacks the badge, the title and two body lines from the top, so that the card's height follows
// from how its text wraps.
void MessageBubbleLayout::layoutSystemCard(const Message& message, int rowWidth)
{
    const int cardWidth = std::min(kSystemCardMaxWidth, rowWidth - 2 * kSide);
    const int inner = cardWidth - 2 * kCardPad;
    const QStringList lines = MessageBubble::systemLines(message);
    QFont muted = m_font;
    muted.setPointSizeF(m_font.pointSizeF() * 0.9);
    int y = kCardPad;
    m_badgeRect = QRect((cardWidth - kBadge) / 2, y, kBadge, kBadge);
    y += kBadge + kCardGap;
    for (int i = 0; i < 3; ++i) {
        TextBlock block = makeCentredLine(lines.at(i), i == 0 ? m_boldFont : muted, inner);
        block.origin = QPoint(kCardPad, y);
        // 6 px after the title, 2 after the first body line and none after the last, where the
        // card's padding follows.
        y += block.height + (i < 2 ? (i == 0 ? kCardGap / 2 + 2 : 2) : 0);
        // Moved because the block owns its layout; its height has to be read before this.
        m_systemLines.push_back(std::move(block));
    }
    y += kCardPad;
    placeBubble(cardWidth, y, rowWidth, (rowWidth - cardWidth) / 2);
    // Cards sit a little apart from the bubbles around them.
    m_bubble.translate(0, 4);
    // placeBubble() has already set the final positions, so the badge and lines must follow the
    // card by the same 4 px. The row grows by 8, which leaves 4 extra above and below.
    m_badgeRect.translate(0, 4);
    for (TextBlock& block : m_systemLines)
        block.origin += QPoint(0, 4);
    m_size.rheight() += 8;
}

// Gives one rectangle for each line that the link touches, in row coordinates, and an empty list
// for an index out of range.
QList<QRect> MessageBubbleLayout::linkRects(int linkIndex) const
{
    QList<QRect> out;
    if (!m_content || linkIndex < 0 || linkIndex >= m_links.size())
        return out;
    const LinkMatch& link = m_links.at(linkIndex);
    for (int i = 0; i < m_content->lineCount(); ++i) {
        const QTextLine line = m_content->lineAt(i);
        // The part of the link on this line: a link over 10 to 30 gives 10 to 20 on a line that
        // holds 0 to 20, and 20 to 30 on the next one.
        const int from = std::max(link.start, line.textStart());
        const int to = std::min(link.start + link.length, line.textStart() + line.textLength());
        if (from >= to)
            continue;
        const qreal x1 = line.cursorToX(from);
        const qreal x2 = line.cursorToX(to);
        // In right-to-left text the later position lies further left, so the smaller x is the left
        // edge and the distance is taken as absolute.
        const QRectF r(std::min(x1, x2) + line.x(), line.y(), std::abs(x2 - x1), line.height());
        out.append(r.toAlignedRect().translated(m_contentOrigin));
    }
    return out;
}

// Returns the index of the link under a point of the row, or -1.
int MessageBubbleLayout::hitLink(const QPoint& rowPosition) const
{
    if (!m_content)
        return -1;
    const QPointF p = rowPosition - m_contentOrigin;
    for (int i = 0; i < m_content->lineCount(); ++i) {
        const QTextLine line = m_content->lineAt(i);
        if (p.y() < line.y() || p.y() >= line.y() + line.height())
            continue;
        // Empty space beside a short line belongs to no link, even when the line ends in one.
        if (p.x() < line.x() || p.x() > line.x() + line.naturalTextWidth())
            return -1;
        // Asks for the character under the point rather than the nearest gap between two; the
        // right half of a link's last letter would otherwise count as past its end.
        const int cursor = line.xToCursor(p.x(), QTextLine::CursorOnCharacter);
        for (int k = 0; k < m_links.size(); ++k) {
            const LinkMatch& link = m_links.at(k);
            if (cursor >= link.start && cursor < link.start + link.length)
                return k;
        }
        return -1;
    }
    return -1;
}

// The first match wins: fold link, send chip, the attachment's controls, text links, then the
// bubble itself. A point outside the bubble gives a default Hit.
MessageBubbleLayout::Hit MessageBubbleLayout::hitTest(const QPoint& rowPosition) const
{
    if (!m_bubble.contains(rowPosition))
        return {};
    if (!m_foldRect.isNull() && m_foldRect.contains(rowPosition))
        return {Hit::Kind::Fold, {}};
    // The chip reacts 4 px beyond its edges, though only inside the bubble because of the first
    // test.
    if (!m_retryRect.isNull() && m_retryRect.adjusted(-4, -4, 4, 4).contains(rowPosition)) {
        // An attachment's chip sends the attachment again.
        if (m_media)
            return {Hit::Kind::Media, m_media->sendChipAction()};
        return {Hit::Kind::Retry, {}};
    }
    if (m_media) {
        // The attachment gets the same rectangle here as for painting, so its controls react where
        // they are drawn.
        for (const MediaBubbleAction& action : m_media->actions(m_mediaRect))
            if (action.rect.contains(rowPosition))
                return {Hit::Kind::Media, action.name};
    }
    const int link = hitLink(rowPosition);
    if (link >= 0)
        return {Hit::Kind::Link, m_links.at(link).text};
    return {Hit::Kind::Bubble, {}};
}

void MessageBubbleLayout::paint(QPainter& painter, const QPoint& rowOrigin) const
{
    painter.save();
    // The stored rectangles are relative to the row, so moving the painter is enough to draw the
    // row anywhere in the list.
    painter.translate(rowOrigin);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (m_kind == BubbleKind::System)
        paintSystemCard(painter);
    else
        paintTextBubble(painter);
    painter.restore();
}

void MessageBubbleLayout::paintTextBubble(QPainter& painter) const
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_colors.background);
    painter.drawPath(bubblePath(QRectF(m_bubble), m_isMe, !m_isMe));

    if (m_media && m_media->bleedsToEdges()) {
        painter.save();
        // Rounds the picture's corners like the bubble's. Intersecting keeps a clip the painter
        // already had, where replacing it could draw outside that area.
        painter.setClipPath(bubblePath(QRectF(m_bubble), m_isMe, !m_isMe), Qt::IntersectClip);
        m_media->paint(painter, m_mediaRect, m_colors);
        painter.restore();
    } else if (m_media) {
        m_media->paint(painter, m_mediaRect, m_colors);
    }
    if (!m_kindTitle.isEmpty()) {
        // Centres the icon on the title, or on title and name together by moving it down half the
        // name's height.
        const QRect icon(m_bubble.left() + kPadH, m_kindTitleRect.center().y() - kIcon / 2 +
                                                      (m_fileName.isEmpty() ? 0 : m_fileNameRect.height() / 2),
                         kIcon, kIcon);
        painter.setBrush(withAlpha(m_colors.text, 0.14));
        painter.drawEllipse(icon);
        QFont glyphFont = m_font;
        glyphFont.setPointSizeF(m_font.pointSizeF() * 1.1);
        painter.setFont(glyphFont);
        painter.setPen(m_colors.text);
        painter.drawText(icon, Qt::AlignCenter, kindGlyph(m_kind));
        painter.setFont(m_boldFont);
        painter.drawText(m_kindTitleRect, Qt::AlignLeft | Qt::AlignVCenter, m_kindTitle);
        if (!m_fileName.isEmpty()) {
            painter.setFont(m_timeFont);
            painter.setPen(withAlpha(m_colors.text, 0.75));
            painter.drawText(m_fileNameRect, Qt::AlignLeft | Qt::AlignVCenter, m_fileName);
        }
    }

    if (m_content) {
        painter.setPen(m_colors.text);
        m_content->draw(&painter, m_contentOrigin);
        painter.setFont(m_font);
        if (m_folded) {
            painter.setPen(m_colors.text);
            // In right-to-left text the link is on the left of the ellipsis, so the space changes
            // sides to stay between them.
            painter.drawText(m_delimiterRect, Qt::AlignLeft | Qt::AlignVCenter,
                             m_direction == Qt::RightToLeft ? QStringLiteral(" …") : kDelimiter);
        }
        if (!m_foldRect.isNull()) {
            // The same rectangle serves "Read more" and "Show less"; foldLinkText() picks the one
            // that layout made room for.
            painter.setPen(linkColorOn(m_colors.background));
            painter.drawText(m_foldRect, Qt::AlignLeft | Qt::AlignVCenter, foldLinkText());
        }
    }
    paintTimeRow(painter, m_colors);
}

void MessageBubbleLayout::paintTimeRow(QPainter& painter, const MessageBubble::Colors& colors) const
{
    const QColor muted = withAlpha(colors.text, 0.7);
    if (!m_clockRect.isNull())
        paintClockIcon(painter, QRectF(m_clockRect), muted);
    painter.setFont(m_timeFont);
    painter.setPen(muted);
    painter.drawText(m_timeRect, Qt::AlignLeft | Qt::AlignVCenter, m_timeText);
    // A leading rectangle is set only when there is an attachment view, so m_media can be used
    // here unchecked.
    if (!m_leadingRect.isNull())
        painter.drawText(m_leadingRect, Qt::AlignLeft | Qt::AlignVCenter, m_media->timeRowLeadingText());
    if (m_mark == DeliveryMark::Delivered || m_mark == DeliveryMark::Read) {
        painter.setPen(Qt::NoPen);
        // Delivered and read marks share size and place; the colour alone tells them apart.
        painter.setBrush(m_mark == DeliveryMark::Read ? MessageBubble::readMarkColor() : muted);
        painter.drawEllipse(QRectF(m_markRect));
    } else if (!m_failureIconRect.isNull()) {
        MediaIcons::paint(painter, MediaIcon::Error, QRectF(m_failureIconRect), colors.text);
    } else if (!m_retryRect.isNull()) {
        // The content colour at a fifth under its own text, as every "SEND" chip.
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(colors.text, 0.2));
        painter.drawRoundedRect(QRectF(m_retryRect), kChipRadius, kChipRadius);
        painter.setFont(m_chipFont);
        painter.setPen(colors.text);
        painter.drawText(m_retryRect, Qt::AlignCenter, kRetry);
    }
}

void MessageBubbleLayout::paintSystemCard(QPainter& painter) const
{
    const QColor card = m_scheme.surfaceContainer;
    painter.setPen(QPen(withAlpha(m_scheme.outline, 0.35), 1));
    painter.setBrush(card);
    // Moved in by half a pixel, so that the 1 px outline falls on whole pixels inside the card
    // instead of blurring over two.
    painter.drawRoundedRect(QRectF(m_bubble).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_scheme.surfaceContainerHighest);
    painter.drawEllipse(m_badgeRect);
    paintGroupIcon(painter, QRectF(m_badgeRect), m_scheme.onSurface);
    for (size_t i = 0; i < m_systemLines.size(); ++i) {
        const TextBlock& block = m_systemLines.at(i);
        if (!block.layout)
            continue;
        // The title is drawn at full strength and the body lines at 60 %.
        painter.setPen(i == 0 ? m_scheme.onSurface : withAlpha(m_scheme.onSurface, 0.6));
        block.layout->draw(&painter, block.origin);
    }
}
