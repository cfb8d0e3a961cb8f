/*
 * Sizes and paints message rows from cached data. A row's height lives in the model's SizeCache,
 * first as an estimate written by sizeHint, later as the real size written by measure, which also
 * feeds the averages that later estimates use. Measuring and painting both take their layout from
 * layoutFor, which reuses one while the inputs it compares are unchanged, and paint hands that
 * layout to the picture cache. Neither cache notices a new font or colour scheme, so clearLayouts
 * must follow such a change.
 */
#include "widgets/message_list/message_item_delegate.h"

#include "widgets/message_list/message_list_model.h"

#include "widgets/message_bubble/media_bubble.h"
#include "widgets/message_bubble/message_bubble.h"
#include "utils/least_recently_used.h"

#include <QFontMetrics>

#include <algorithm>
#include "widgets/message_list/message_item_view.h"

#include <QPainter>
#include <QScrollBar>

namespace {

constexpr int kLayoutCacheLimit = 160;
// Estimates of rows not yet measured: texts by their length in lines at the
// row's width, every other kind on its own.
constexpr int kLineBuckets = 16;
constexpr int kEstimatedBase = 40;
constexpr int kEstimatedLine = 20;

// Packs kind and line count into one key, kind * 16 + lines. Lines stay within 1 to 15, so key %
// 16 gives them back, which estimate relies on: kind value 2 with 3 lines gives 35, and 35 % 16 is
// 3.
int estimateKey(const Message& message, int width, const QWidget* view)
{
    const BubbleKind kind = MessageBubble::kindOf(message);
    int lines = 1;
    if (kind == BubbleKind::Text) {
        const QFontMetrics metrics(view ? view->font() : QFont());
        // Kept at 1 or more because it is a divisor below; a very narrow row would otherwise give
        // zero or a negative width.
        const int textWidth = std::max(1, static_cast<int>(width * MessageBubbleLayout::kMaxWidthShare) - 32);
        const qint64 chars = message.content ? message.content->size() : 0;
        // With 100 characters, an average width of 7 and a text width of 300, this gives 700 / 300
        // + 1 = 3 lines.
        lines = static_cast<int>(std::clamp<qint64>(chars * metrics.averageCharWidth() / textWidth + 1, 1,
                                                    kLineBuckets - 1));
    }
    return static_cast<int>(kind) * kLineBuckets + lines;
}

QColor withAlpha(QColor c, double alpha)
{
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

} // namespace

MessageItemDelegate::MessageItemDelegate(MessageListModel* model, MessageItemView* view, QObject* parent)
    : QStyledItemDelegate(parent), m_model(model), m_view(view), m_scheme(AppTheme::lightTheme().colorScheme)
{
    if (view)
        m_animated = new AnimatedRows(view->viewport(), this);
}

// Layouts are built with the scheme and pictures show its colours, so both are dropped. The sizes
// cached in the model stay.
void MessageItemDelegate::setScheme(const AppColorScheme& scheme)
{
    m_scheme = scheme;
    clearLayouts();
}

int MessageItemDelegate::rowWidth() const
{
    return m_view ? m_view->rowWidth() : 400;
}

// Lays out no text: a row whose cached size belongs to another width gets a fresh estimate, stored
// so that the next call returns the same height until measure replaces it.
QSize MessageItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const int row = index.row();
    const int width = rowWidth();
    MessageListModel::SizeCache& cache = m_model->sizeCache(row);
    if (cache.width != width)
        cache = {width, estimate(row), true};
    return cache.size;
}

bool MessageItemDelegate::isMeasured(int row) const
{
    const MessageListModel::SizeCache& cache = m_model->sizeCache(row);
    return cache.width == rowWidth() && !cache.estimated;
}

bool MessageItemDelegate::measure(int row) const
{
    if (isMeasured(row))
        return false;
    MessageListModel::SizeCache& cache = m_model->sizeCache(row);
    // Copied before the cache is overwritten below. A size kept for another width counts as none,
    // so the row is then reported as changed.
    const QSize listed = cache.width == rowWidth() ? cache.size : QSize();
    const auto layout = layoutFor(row);
    QSize size = layout->size();
    // The average is taken before the separator is added, because estimate adds the separator
    // itself for the rows that have one.
    HeightAverage& average = m_heights[estimateKey(m_model->messageAt(row), rowWidth(), m_view)];
    average.total += size.height();
    ++average.count;
    if (m_model->hasSeparator(row))
        size.rheight() += kSeparatorHeight;
    cache = {rowWidth(), size, false};
    return size != listed;
}

// What a row not yet measured is taken to be: the average of the rows of
// its kind and length measured so far, else a line's bubble per line.
QSize MessageItemDelegate::estimate(int row) const
{
    const Message& message = m_model->messageAt(row);
    const int width = rowWidth();
    const auto average = m_heights.constFind(estimateKey(message, width, m_view));
    int height = 0;
    // Without a measured row under this key, a text of 3 lines is taken as 40 + 3 * 20 = 100
    // pixels high.
    if (average != m_heights.cend() && average->count > 0)
        height = static_cast<int>(average->total / average->count);
    else
        height = kEstimatedBase + kEstimatedLine * (estimateKey(message, width, m_view) % kLineBuckets);
    if (m_model->hasSeparator(row))
        height += kSeparatorHeight;
    return {width, height};
}

// The id finds the entry, but the whole message and the widths and flags must match too, so an
// edited or unfolded message gets a new layout that replaces the old one under the same id.
std::shared_ptr<const MessageBubbleLayout> MessageItemDelegate::layoutFor(int row) const
{
    const Message& message = m_model->messageAt(row);
    const int width = rowWidth();
    const int screen = m_view ? m_view->screenWidth() : width;
    const bool expanded = m_model->isExpanded(row);
    const bool isMe = m_model->isMe(row);
    auto it = m_layouts.find(message.id);
    if (it != m_layouts.end() && it->width == width && it->screenWidth == screen && it->expanded == expanded &&
        it->isMe == isMe && it->message == message) {
        it->lastUse = ++m_uses;
        return it->layout;
    }
    auto layout = std::make_shared<const MessageBubbleLayout>(message, isMe, expanded, width,
                                                              m_view ? m_view->font() : QFont(), m_scheme, screen);
    keepLayout(message, layout, width, screen, expanded, isMe);
    return layout;
}

// The least recently used layout makes room: the rows on and near the
// screen keep theirs while the list scrolls.
void MessageItemDelegate::keepLayout(const Message& message, std::shared_ptr<const MessageBubbleLayout> layout,
                                     int width, int screenWidth, bool expanded, bool isMe) const
{
    // Replacing the entry of a known id does not grow the cache, so only a new id pushes another
    // one out.
    if (m_layouts.size() >= kLayoutCacheLimit && !m_layouts.contains(message.id))
        m_layouts.erase(leastRecentlyUsed(m_layouts));
    m_layouts.insert(message.id,
                     CachedLayout{std::move(layout), message, width, screenWidth, expanded, isMe, ++m_uses});
}

// With a viewport 812 wide and rows measured at 800, the spare 12 pixels move own bubbles right by
// 12 and system cards by 6; other bubbles stay at 0.
QPoint MessageItemDelegate::layoutOffset(int row) const
{
    const int top = m_model->hasSeparator(row) ? kSeparatorHeight : 0;
    const int spare = m_view ? std::max(0, m_view->viewport()->width() - rowWidth()) : 0;
    if (MessageBubble::kindOf(m_model->messageAt(row)) == BubbleKind::System)
        return {spare / 2, top};
    return {m_model->isMe(row) ? spare : 0, top};
}

void MessageItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const int row = index.row();
    if (m_model->hasSeparator(row)) {
        const QRect band(option.rect.left(), option.rect.top(), option.rect.width(), kSeparatorHeight);
        paintSeparator(painter, band, index.data(MessageListModel::SeparatorTextRole).toString());
    }
    const auto layout = layoutFor(row);
    const QPoint origin = option.rect.topLeft() + layoutOffset(row);
    // Set on every paint so that the budget follows a resized view or a move to a screen with
    // another pixel ratio.
    if (m_view)
        m_pictures.setBudget(BubblePictures::budgetFor(m_view->viewport()->size(), m_view->devicePixelRatioF()));
    m_pictures.paint(*painter, layout, origin);
    if (m_animated && layout->media() && layout->media()->animates())
        m_animated->painted(option.rect);
    // Keyboard users see which bubble the menu key acts on.
    if ((option.state & QStyle::State_HasFocus) && m_view && m_view->hasFocus() && m_view->keyboardFocusShown()) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(QPen(withAlpha(m_scheme.onBackground, 0.6), 2, Qt::DashLine));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(layout->bubbleRect().translated(origin)).adjusted(-3, -3, 3, 3), 20, 20);
        painter->restore();
    }
}

// Draws a centred pill with a line on each side that stops 10 pixels short of it. Pen, brush and
// font are restored at the end, since the bubble is painted next with the same painter.
void MessageItemDelegate::paintSeparator(QPainter* painter, const QRect& rect, const QString& text) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    QFont font = m_view ? m_view->font() : QFont();
    font.setPointSizeF(font.pointSizeF() * 0.8);
    font.setWeight(QFont::DemiBold);
    const QFontMetrics fm(font);
    const int labelWidth = fm.horizontalAdvance(text) + 24;
    const int labelHeight = fm.height() + 8;
    const QRect label(rect.center().x() - labelWidth / 2, rect.center().y() - labelHeight / 2, labelWidth,
                      labelHeight);
    // The half pixel added to y below puts the one-pixel line in the middle of a pixel row, so
    // antialiasing does not smear it over two.
    const int y = rect.center().y();
    painter->setPen(QPen(withAlpha(m_scheme.outline, 0.3), 1));
    painter->drawLine(QPointF(rect.left() + 16, y + 0.5), QPointF(label.left() - 10, y + 0.5));
    painter->drawLine(QPointF(label.right() + 10, y + 0.5), QPointF(rect.right() - 16, y + 0.5));
    painter->setPen(Qt::NoPen);
    painter->setBrush(m_scheme.surfaceContainerHighest);
    painter->drawRoundedRect(QRectF(label), labelHeight / 2.0, labelHeight / 2.0);
    painter->setFont(font);
    painter->setPen(withAlpha(m_scheme.onSurface, 0.75));
    painter->drawText(label, Qt::AlignCenter, text);
    painter->restore();
}
