#include "widgets/message_list/message_item_view.h"

#include "widgets/message_bubble/media_bubble.h"

#include "widgets/message_list/message_item_delegate.h"
#include "widgets/message_list/message_list_model.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QStyle>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>
#include <utility>

namespace {

constexpr int kLongPressMs = 500;
constexpr int kStickSlack = 2;
// Older rows are asked for this many screens before the top is reached, so
// that they are read while the user scrolls towards them.
constexpr int kReadAheadScreens = 2;
constexpr int kMeasurePasses = 4;

} // namespace

MessageItemView::MessageItemView(QWidget* parent) : QListView(parent)
{
    setObjectName(QStringLiteral("messageList"));
    setAccessibleName(QStringLiteral("Messages"));
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(false);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setSpacing(0);
    verticalScrollBar()->setSingleStep(24);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    m_longPress.setSingleShot(true);
    m_longPress.setInterval(kLongPressMs);
    connect(&m_longPress, &QTimer::timeout, this, [this] {
        if (m_pressRow >= 0) {
            m_longPressFired = true;
            emit menuRequested(m_pressRow);
        }
    });
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &MessageItemView::onRangeChanged);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &MessageItemView::onValueChanged);
}

void MessageItemView::setMessageModel(MessageListModel* model, MessageItemDelegate* delegate)
{
    m_model = model;
    m_delegate = delegate;
    setModel(model);
    setItemDelegate(delegate);
    // A changed row may have a new height, which the list only asks for
    // when it lays its items out again.
    connect(model, &QAbstractItemModel::dataChanged, this, [this] {
        captureAnchor();
        scheduleDelayedItemsLayout();
    });
    connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] { captureAnchor(); });
    connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int first, int last) { captureAnchor(first, last); });
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { captureAnchor(); });
}

void MessageItemView::captureAnchor(int goingFirst, int goingLast)
{
    if (m_stickToBottom || m_adjusting || m_anchor || !m_model || m_model->rowCount() == 0)
        return;
    const QModelIndex top = indexAt(QPoint(viewport()->width() / 2, 0));
    int row = top.isValid() ? top.row() : -1;
    if (row < 0)
        return;
    if (goingFirst >= 0 && row >= goingFirst && row <= goingLast)
        row = goingLast + 1;
    if (row >= m_model->rowCount())
        return;
    m_anchor = Anchor{m_model->messageAt(row).id, visualRect(m_model->index(row)).top()};
}

void MessageItemView::restoreAnchor()
{
    if (!m_anchor)
        return;
    const Anchor anchor = *std::exchange(m_anchor, std::nullopt);
    if (m_stickToBottom || !m_model)
        return;
    const int row = m_model->rowOfId(anchor.id);
    if (row < 0)
        return;
    const int moved = visualRect(m_model->index(row)).top() - anchor.top;
    if (moved == 0)
        return;
    m_adjusting = true;
    verticalScrollBar()->setValue(verticalScrollBar()->value() + moved);
    m_adjusting = false;
    emit offsetChanged(offsetFromBottom());
}

void MessageItemView::doItemsLayout()
{
    QListView::doItemsLayout();
    restoreAnchor();
    settleMeasuredRows();
    checkNearOldest();
}

void MessageItemView::settleMeasuredRows()
{
    if (m_measuring)
        return;
    m_measuring = true;
    // Each pass may bring other estimated rows near the view; a few passes
    // settle it, since every pass measures what it finds.
    for (int pass = 0; pass < kMeasurePasses && measureRowsNearView(); ++pass) {
        captureAnchor();
        QListView::doItemsLayout();
        restoreAnchor();
    }
    m_measuring = false;
}

int MessageItemView::rowAtOrBelow(int y) const
{
    int low = 0;
    int high = m_model->rowCount();
    while (low < high) {
        const int mid = low + (high - low) / 2;
        if (visualRect(m_model->index(mid)).bottom() < y)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

bool MessageItemView::measureRowsNearView()
{
    if (!m_model || !m_delegate || m_model->rowCount() == 0)
        return false;
    // Not laid out since rows came or went: the next layout measures.
    if (!visualRect(m_model->index(m_model->rowCount() - 1)).isValid())
        return false;
    const int screen = std::max(1, viewport()->height());
    const int first = rowAtOrBelow(-screen);
    const int last = std::min(m_model->rowCount() - 1, rowAtOrBelow(2 * screen));
    bool changed = false;
    for (int row = first; row <= last; ++row)
        changed = m_delegate->measure(row) || changed;
    return changed;
}

void MessageItemView::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    if (m_adjusting || m_measuring || !m_model)
        return;
    // The user's scroll decides whether the list follows the bottom before
    // rows coming near are measured (and laid out again) for this frame.
    followUserScroll(verticalScrollBar()->value());
    settleMeasuredRows();
}

void MessageItemView::checkNearOldest()
{
    if (m_model && m_model->rowCount() > 0 && verticalScrollBar()->value() < kReadAheadScreens * viewport()->height())
        emit nearOldestRow();
}

void MessageItemView::keepRowInPlace(int row, bool revealTop, const std::function<void()>& change)
{
    const QModelIndex index = m_model->index(row);
    const int before = visualRect(index).top();
    // The row itself is the anchor here.
    m_adjusting = true;
    change();
    m_adjusting = false;
    m_anchor.reset();
    doItemsLayout();
    const int after = visualRect(index).top();
    const int wanted = revealTop ? std::max(before, 0) : before;
    m_stickToBottom = false;
    m_adjusting = true;
    verticalScrollBar()->setValue(verticalScrollBar()->value() + (after - wanted));
    m_adjusting = false;
    onValueChanged(verticalScrollBar()->value());
    viewport()->update();
}

int MessageItemView::offsetFromBottom() const
{
    return verticalScrollBar()->maximum() - verticalScrollBar()->value();
}

void MessageItemView::scrollToNewest()
{
    m_stickToBottom = true;
    m_adjusting = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    m_adjusting = false;
}

void MessageItemView::onRangeChanged(int, int max)
{
    if (!m_stickToBottom)
        return;
    m_adjusting = true;
    verticalScrollBar()->setValue(max);
    m_adjusting = false;
}

void MessageItemView::followUserScroll(int value)
{
    m_stickToBottom = value >= verticalScrollBar()->maximum() - kStickSlack;
}

void MessageItemView::onValueChanged(int value)
{
    if (!m_adjusting) {
        followUserScroll(value);
        checkNearOldest();
    }
    emit offsetChanged(offsetFromBottom());
}

int MessageItemView::rowWidth() const
{
    const int bar = verticalScrollBar()->isVisible() ? 0 : style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    return std::max(1, viewport()->width() - bar);
}

void MessageItemView::relayout()
{
    if (m_model)
        m_model->invalidateSizes();
    if (m_delegate)
        m_delegate->clearLayouts();
    scheduleDelayedItemsLayout();
}

void MessageItemView::focusInEvent(QFocusEvent* event)
{
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QListView::focusInEvent(event);
}

void MessageItemView::resizeEvent(QResizeEvent* event)
{
    QListView::resizeEvent(event);
    const int width = rowWidth();
    if (width != m_lastWidth) {
        m_lastWidth = width;
        if (m_delegate)
            m_delegate->clearLayouts();
        scheduleDelayedItemsLayout();
    } else if (m_stickToBottom) {
        onRangeChanged(0, verticalScrollBar()->maximum());
    }
}

void MessageItemView::updateGeometries()
{
    QListView::updateGeometries();
    // A conversation shorter than the view sits against the bottom edge.
    const int available = height() - 2 * frameWidth();
    const int content = contentsSize().height();
    const int top = std::max(0, available - content);
    if (viewportMargins().top() != top)
        setViewportMargins(0, top, 0, 0);
}

QRect MessageItemView::bubbleRect(int row) const
{
    if (!m_model || !m_delegate || row < 0 || row >= m_model->rowCount())
        return {};
    const QRect item = visualRect(m_model->index(row));
    if (!item.isValid())
        return {};
    const auto layout = m_delegate->layoutFor(row);
    return layout->bubbleRect().translated(item.topLeft() + m_delegate->layoutOffset(row));
}

QPoint MessageItemView::layoutOrigin(int row) const
{
    if (!m_model || !m_delegate || row < 0 || row >= m_model->rowCount())
        return {};
    return visualRect(m_model->index(row)).topLeft() + m_delegate->layoutOffset(row);
}

MessageBubbleLayout::Hit MessageItemView::hitAt(const QPoint& viewportPos, int* rowOut) const
{
    if (rowOut)
        *rowOut = -1;
    if (!m_model || !m_delegate)
        return {};
    const QModelIndex index = indexAt(viewportPos);
    if (!index.isValid())
        return {};
    const int row = index.row();
    if (rowOut)
        *rowOut = row;
    const QRect item = visualRect(index);
    const QPoint origin = item.topLeft() + m_delegate->layoutOffset(row);
    return m_delegate->layoutFor(row)->hitTest(viewportPos - origin);
}

void MessageItemView::mousePressEvent(QMouseEvent* event)
{
    m_keyboardFocus = false;
    setFocus(Qt::MouseFocusReason);
    m_longPressFired = false;
    m_pressPos = event->position().toPoint();
    m_pressHit = hitAt(m_pressPos, &m_pressRow);
    if (m_pressHit.kind == MessageBubbleLayout::Hit::Kind::None)
        m_pressRow = -1;
    if (m_pressRow >= 0 && event->button() == Qt::LeftButton) {
        setCurrentIndex(m_model->index(m_pressRow));
        m_longPress.start();
    }
    event->accept();
}

void MessageItemView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    if (m_longPress.isActive() && (pos - m_pressPos).manhattanLength() > 8)
        m_longPress.stop();
    const auto kind = hitAt(pos).kind;
    const bool active = kind == MessageBubbleLayout::Hit::Kind::Link || kind == MessageBubbleLayout::Hit::Kind::Fold ||
                        kind == MessageBubbleLayout::Hit::Kind::Retry || kind == MessageBubbleLayout::Hit::Kind::Media;
    viewport()->setCursor(active ? Qt::PointingHandCursor : Qt::ArrowCursor);
    event->accept();
}

void MessageItemView::mouseReleaseEvent(QMouseEvent* event)
{
    m_longPress.stop();
    const int pressedRow = m_pressRow;
    m_pressRow = -1;
    if (m_longPressFired || event->button() != Qt::LeftButton || pressedRow < 0) {
        event->accept();
        return;
    }
    int row = -1;
    const MessageBubbleLayout::Hit hit = hitAt(event->position().toPoint(), &row);
    if (row != pressedRow || hit.kind != m_pressHit.kind || hit.link != m_pressHit.link) {
        event->accept();
        return;
    }
    switch (hit.kind) {
    case MessageBubbleLayout::Hit::Kind::Link:
        emit linkActivated(row, hit.link);
        break;
    case MessageBubbleLayout::Hit::Kind::Fold:
        emit foldToggled(row);
        break;
    case MessageBubbleLayout::Hit::Kind::Retry:
        emit retryActivated(row);
        break;
    case MessageBubbleLayout::Hit::Kind::Media:
        emit mediaActionActivated(row, hit.link);
        break;
    case MessageBubbleLayout::Hit::Kind::Bubble:
    case MessageBubbleLayout::Hit::Kind::None:
        break;
    }
    event->accept();
}

bool MessageItemView::activateMediaAction(int row, const QString& action)
{
    if (!m_model || !m_delegate || row < 0 || row >= m_model->rowCount())
        return false;
    const auto layout = m_delegate->layoutFor(row);
    if (!layout || !layout->media())
        return false;
    for (const MediaBubbleAction& offered : layout->media()->actions(layout->mediaRect())) {
        if (offered.name == action) {
            emit mediaActionActivated(row, action);
            return true;
        }
    }
    return false;
}

void MessageItemView::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
}

void MessageItemView::contextMenuEvent(QContextMenuEvent* event)
{
    int row = -1;
    if (event->reason() == QContextMenuEvent::Mouse) {
        const auto hit = hitAt(event->pos(), &row);
        if (hit.kind == MessageBubbleLayout::Hit::Kind::None)
            row = -1;
    } else if (currentIndex().isValid()) {
        row = currentIndex().row();
    }
    if (row >= 0)
        emit menuRequested(row);
    event->accept();
}

void MessageItemView::keyPressEvent(QKeyEvent* event)
{
    m_keyboardFocus = true;
    viewport()->update();
    // Return on a bubble opens its menu, the way the context-menu key does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
        emit menuRequested(currentIndex().row());
        return;
    }
    // Space plays or pauses the voice message of the current row.
    if (event->key() == Qt::Key_Space && currentIndex().isValid()
        && activateMediaAction(currentIndex().row(), QStringLiteral("toggleVoice")))
        return;
    QListView::keyPressEvent(event);
}
