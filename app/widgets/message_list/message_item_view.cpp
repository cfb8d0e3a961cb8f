/*
 * Shows the message list as rows stacked by a running sum of heights, m_heights, from which
 * painting, hit tests and scrolling take their positions. A model change first captures an anchor
 * (the row at the top and its offset), then updates the sum and schedules flushLayout, which sets
 * the scroll range, puts the anchor back and measures rows near the view. While m_stickToBottom is
 * set the list follows its end and no anchor is taken. Moves of the scroll bar made by the view
 * itself run under m_adjusting, so that they are not taken for the user's. Positions count only
 * while heightsInStep holds.
 */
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
#include <QItemSelection>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionViewItem>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

constexpr int kLongPressMs = 500;
// A value this close to the maximum still counts as being at the bottom, so with a maximum of 5000
// the list follows from 4998 on.
constexpr int kStickSlack = 2;
// Older rows are asked for this many screens before the top is reached, so
// that they are read while the user scrolls towards them; further ahead
// while the user is scrolling up, so that a page is read in the time a fast
// scroll takes to cross a few screens.
constexpr int kReadAheadScreens = 2;
constexpr int kReadAheadScreensScrollingUp = 6;
// Bounds the loop in settleMeasuredRows; rows still at an estimate after it are measured by a
// later scroll or layout.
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
        // The row is -1 when the press hit no bubble or has been released. The flag makes the
        // release that follows do nothing, so a long press on a link does not open it as well.
        if (m_pressRow >= 0) {
            m_longPressFired = true;
            emit menuRequested(m_pressRow);
        }
    });
    m_nearOldestCheck.setSingleShot(true);
    // An interval of 0 fires once control is back in the event loop, outside the model change that
    // started the timer.
    m_nearOldestCheck.setInterval(0);
    connect(&m_nearOldestCheck, &QTimer::timeout, this, [this] { checkNearOldest(kReadAheadScreens); });
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(0);
    connect(&m_flushTimer, &QTimer::timeout, this, &MessageItemView::flushLayout);
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &MessageItemView::onRangeChanged);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &MessageItemView::onValueChanged);
}

void MessageItemView::setMessageModel(MessageListModel* model, MessageItemDelegate* delegate)
{
    // Both pointers are set before setModel, because that resets the view, and reset reads the row
    // heights through them.
    m_model = model;
    m_delegate = delegate;
    setModel(model);
    setItemDelegate(delegate);
    m_heights.clear();
    rebuildHeights();
    // Anchors are taken in the "about to" signals, while the heights still match the model's rows;
    // after the change topAnchor would find the two out of step. Removal is handled in
    // rowsAboutToBeRemoved, which knows the rows that go.
    connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] { captureAnchor(); });
    connect(model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { rowsRemovedFromModel(first, last); });
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { captureAnchor(); });
    connect(model, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] { captureAnchor(); });
    connect(model, &QAbstractItemModel::layoutChanged, this, [this] {
        rebuildHeights();
        heightsChanged();
    });
    connect(model, &QAbstractItemModel::rowsMoved, this, [this] {
        rebuildHeights();
        heightsChanged();
    });
}

// Goes through sizeHint, so a row without a size at the current width is given its estimate here
// and no text is laid out.
int MessageItemView::rowHeight(int row) const
{
    return m_delegate->sizeHint(QStyleOptionViewItem(), m_model->index(row)).height();
}

// Compares the counts only. They differ between a model change and the update of the sum, and in
// that time a row number could point at another row's height.
bool MessageItemView::heightsInStep() const
{
    return m_model && m_delegate && m_heights.count() == m_model->rowCount();
}

// Costs one size lookup per row, so it serves resets, moves and width changes; plain inserts and
// removals patch the sum instead.
void MessageItemView::rebuildHeights()
{
    if (!m_model || !m_delegate) {
        m_heights.clear();
        return;
    }
    std::vector<int> heights(static_cast<std::size_t>(m_model->rowCount()));
    for (int row = 0; row < m_model->rowCount(); ++row)
        heights[static_cast<std::size_t>(row)] = rowHeight(row);
    m_heights.assign(heights);
}

void MessageItemView::rowsInserted(const QModelIndex& parent, int first, int last)
{
    // QListView's own handler would lay every row out again.
    QAbstractItemView::rowsInserted(parent, first, last);
    if (parent.isValid() || !m_model || !m_delegate)
        return;
    // Patching is right only if the sum lacked exactly these rows: 50 known heights plus 20 new
    // ones must make a model of 70. If not, the sum is built anew.
    if (m_heights.count() + (last - first + 1) != m_model->rowCount()) {
        rebuildHeights();
    } else {
        std::vector<int> heights;
        heights.reserve(static_cast<std::size_t>(last - first + 1));
        for (int row = first; row <= last; ++row)
            heights.push_back(rowHeight(row));
        m_heights.insert(first, heights);
    }
    heightsChanged();
}

void MessageItemView::rowsAboutToBeRemoved(const QModelIndex& parent, int first, int last)
{
    // Taken before the base class runs, since that may move the current row off the rows being
    // removed and scroll to it; scrollTo leaves a pending change alone when an anchor is held.
    captureAnchor(first, last);
    QAbstractItemView::rowsAboutToBeRemoved(parent, first, last);
}

void MessageItemView::rowsRemovedFromModel(int first, int last)
{
    if (!m_model || !m_delegate)
        return;
    // The model has already dropped the rows, so the sum must be larger by exactly their number
    // for the patch to fit.
    if (m_heights.count() - (last - first + 1) == m_model->rowCount())
        m_heights.remove(first, last - first + 1);
    else
        rebuildHeights();
    heightsChanged();
}

// The anchor captured before the reset is kept by message id, so the top row is found again if the
// new contents still include it.
void MessageItemView::reset()
{
    QListView::reset();
    rebuildHeights();
    heightsChanged();
}

void MessageItemView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    if (!heightsInStep() || !topLeft.isValid() || !bottomRight.isValid())
        return;
    // A changed row may have a new height.
    captureAnchor();
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
        m_heights.set(row, rowHeight(row));
    heightsChanged();
}

void MessageItemView::heightsChanged()
{
    // The running sum is in step already; the rest waits until the model's
    // change is complete, so a change of many rows settles once.
    m_layoutPending = true;
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

// Does nothing unless a change is pending, so input handlers can call it freely to work on settled
// positions. The range comes first: restoring the anchor needs a bar that can reach the new value.
// Measuring follows, around the place finally shown.
void MessageItemView::flushLayout()
{
    if (!std::exchange(m_layoutPending, false))
        return;
    m_flushTimer.stop();
    updateScrollRange();
    restoreAnchor();
    settleMeasuredRows();
    // Asking for older rows may bring them at once: never from inside the
    // caller's own change.
    m_nearOldestCheck.start();
    viewport()->update();
}

void MessageItemView::updateScrollRange()
{
    // A range that shrinks under the value moves it; that is no scroll of
    // the user's.
    const bool adjusting = std::exchange(m_adjusting, true);
    updateGeometries();
    m_adjusting = adjusting;
}

// Holds the top row by id and by its distance from the viewport's top edge: a row starting at 940
// with the bar at 1000 is kept as -60. There is none when the list follows the bottom, while the
// view adjusts itself, or when no row is left to hold.
std::optional<MessageItemView::Anchor> MessageItemView::topAnchor(int goingFirst, int goingLast) const
{
    if (m_stickToBottom || m_adjusting || !heightsInStep() || m_model->rowCount() == 0)
        return std::nullopt;
    int row = rowAtViewportY(0);
    // A row about to go cannot be found afterwards, so the first one after the range stands in:
    // with rows 3 to 5 going and row 4 on top, row 6 is held.
    if (goingFirst >= 0 && row >= goingFirst && row <= goingLast)
        row = goingLast + 1;
    if (row >= m_model->rowCount())
        return std::nullopt;
    return Anchor{m_model->messageAt(row).id, rowTop(row) - verticalScrollBar()->value()};
}

void MessageItemView::captureAnchor(int goingFirst, int goingLast)
{
    // The first capture wins. Several changes may come before one flush, and only the first sees
    // the positions that are still on screen.
    if (!m_anchor)
        m_anchor = topAnchor(goingFirst, goingLast);
}

void MessageItemView::restoreAnchor()
{
    keepAnchor(std::exchange(m_anchor, std::nullopt));
}

void MessageItemView::keepAnchor(const std::optional<Anchor>& anchor)
{
    if (!anchor || m_stickToBottom || !heightsInStep())
        return;
    const int row = m_model->rowOfId(anchor->id);
    if (row < 0)
        return;
    // For an anchor at -60 with 500 pixels added above, the row now starts at 1440 while the bar
    // is at 1000, so moved is 1440 - 1000 + 60 = 500. At 1500 the row is back at -60.
    const int moved = rowTop(row) - verticalScrollBar()->value() - anchor->top;
    if (moved == 0)
        return;
    // Without this the correction would pass for a user's scroll and decide anew whether the list
    // follows the bottom.
    m_adjusting = true;
    verticalScrollBar()->setValue(verticalScrollBar()->value() + moved);
    m_adjusting = false;
    emit offsetChanged(offsetFromBottom());
}

// The width is checked first, since a new one replaces every height and a rebuild made before that
// would be wasted. This settles at once what heightsChanged put off, hence the pending flag and
// the timer are cleared.
void MessageItemView::doItemsLayout()
{
    // QAbstractItemView's part only: it ends a pending delayed layout. The
    // positions are the running sum, already in step with the rows.
    followRowWidth();
    if (!heightsInStep())
        rebuildHeights();
    m_layoutPending = false;
    m_flushTimer.stop();
    // The base class calls updateGeometries, which may move the bar when the range shrinks.
    const bool adjusting = std::exchange(m_adjusting, true);
    QAbstractItemView::doItemsLayout();
    m_adjusting = adjusting;
    restoreAnchor();
    settleMeasuredRows();
    checkNearOldest(kReadAheadScreens);
}

void MessageItemView::settleMeasuredRows()
{
    // Setting the range or the value below can scroll or resize the view and lead back here; the
    // pass already running picks up the rows that come near.
    if (m_measuring)
        return;
    m_measuring = true;
    // Each pass may bring other estimated rows near the view; a few passes
    // settle it, since every pass measures what it finds.
    for (int pass = 0; pass < kMeasurePasses; ++pass) {
        // Taken anew in each pass, because a measured row above the view shifts everything below
        // it by the difference from its estimate.
        const std::optional<Anchor> anchor = topAnchor();
        if (!measureRowsNearView())
            break;
        updateScrollRange();
        keepAnchor(anchor);
        viewport()->update();
    }
    m_measuring = false;
}

int MessageItemView::rowTop(int row) const
{
    return m_heights.top(row);
}

// A position below the content gives the last row, unlike indexAt, which gives no row there.
// Callers make sure first that the list is not empty.
int MessageItemView::rowAtViewportY(int y) const
{
    return std::min(m_heights.rowAt(verticalScrollBar()->value() + y), std::max(0, m_heights.count() - 1));
}

// Covers the view and one screen on each side: with a height of 600, from y = -600 to y = 1200.
// Returns true only when some height in the sum changed, so the caller can stop once the estimates
// nearby are settled.
bool MessageItemView::measureRowsNearView()
{
    if (!heightsInStep() || m_model->rowCount() == 0)
        return false;
    const int screen = std::max(1, viewport()->height());
    const int first = rowAtViewportY(-screen);
    const int last = rowAtViewportY(2 * screen);
    bool changed = false;
    for (int row = first; row <= last; ++row) {
        if (m_delegate->isMeasured(row))
            continue;
        m_delegate->measure(row);
        const int height = rowHeight(row);
        // Compared with the sum rather than with the result of measure, as the sum is what places
        // the rows and may lag behind the model's cache.
        if (height != m_heights.heightOf(row)) {
            m_heights.set(row, height);
            changed = true;
        }
    }
    return changed;
}

// In viewport coordinates, so rows scrolled off the top have a negative y. A foreign index, or
// heights out of step, gives an empty rectangle.
QRect MessageItemView::visualRect(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != m_model || !heightsInStep() || index.row() >= m_heights.count())
        return {};
    const int row = index.row();
    return {0, rowTop(row) - verticalScrollBar()->value(), viewport()->width(), m_heights.heightOf(row)};
}

QModelIndex MessageItemView::indexAt(const QPoint& point) const
{
    if (!heightsInStep() || point.x() < 0 || point.x() >= viewport()->width())
        return {};
    const int y = verticalScrollBar()->value() + point.y();
    if (y < 0 || y >= m_heights.total())
        return {};
    return m_model->index(m_heights.rowAt(y));
}

int MessageItemView::verticalOffset() const
{
    return verticalScrollBar()->value();
}

void MessageItemView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    // While a row is held in place the model is in the middle of a change
    // (the current row leaving, say): that change settles on its own.
    if (!m_anchor)
        flushLayout();
    if (!index.isValid() || index.model() != m_model || !heightsInStep())
        return;
    const int row = index.row();
    // Twice: rows measured on the way may move the row a little.
    for (int pass = 0; pass < 2; ++pass) {
        // The target is computed from the row's real height, so an estimate is replaced first. The
        // anchor keeps the visible rows still if the measured row lies above them.
        if (!m_delegate->isMeasured(row)) {
            const std::optional<Anchor> anchor = topAnchor();
            m_delegate->measure(row);
            m_heights.set(row, rowHeight(row));
            updateScrollRange();
            keepAnchor(anchor);
        }
        const int top = rowTop(row);
        // The newest row comes into view with the room below it.
        const int height = m_heights.heightOf(row) + (row == m_heights.count() - 1 ? kBottomPadding + m_footRoom : 0);
        const int page = viewport()->height();
        const int value = verticalScrollBar()->value();
        int target = value;
        switch (hint) {
        case EnsureVisible:
            if (top < value)
                target = top;
            else if (top + height > value + page)
                target = std::min(top, top + height - page);
            break;
        case PositionAtTop:
            target = top;
            break;
        case PositionAtBottom:
            target = top + height - page;
            break;
        case PositionAtCenter:
            target = top + height / 2 - page / 2;
            break;
        }
        if (target == value)
            break;
        // Set without m_adjusting, so it counts as a scroll: following the bottom is decided again
        // and rows coming near are measured, which can shift this row before the second pass.
        verticalScrollBar()->setValue(target);
    }
}

// Picks the row for a navigation key; the clamp at the end keeps the first and last rows in place
// when the key would go beyond them.
QModelIndex MessageItemView::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    if (!heightsInStep() || m_model->rowCount() == 0)
        return {};
    const int last = m_model->rowCount() - 1;
    const QModelIndex current = currentIndex();
    const int page = std::max(1, viewport()->height());
    // Without a current row, the keys start from the rows on screen.
    const int from = current.isValid() ? current.row() : -1;
    int row = from;
    switch (action) {
    case MoveUp:
    case MovePrevious:
        // Going up without a current row starts at the lowest row on screen, going down at the
        // topmost one.
        row = from < 0 ? rowAtViewportY(page - 1) : from - 1;
        break;
    case MoveDown:
    case MoveNext:
        row = from < 0 ? rowAtViewportY(0) : from + 1;
        break;
    case MovePageUp:
        // A page is one viewport height measured from the current row's top, so tall rows make the
        // step fewer rows.
        row = m_heights.rowAt((from < 0 ? verticalScrollBar()->value() : rowTop(from)) - page);
        break;
    case MovePageDown:
        row = m_heights.rowAt((from < 0 ? verticalScrollBar()->value() : rowTop(from)) + page);
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = last;
        break;
    case MoveLeft:
    case MoveRight:
        return current;
    }
    return m_model->index(std::clamp(row, 0, last));
}

// Only the vertical extent counts, as rows span the whole width. Normalizing lets a rectangle
// drawn upwards work as well.
void MessageItemView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command)
{
    if (!heightsInStep() || !selectionModel() || m_model->rowCount() == 0)
        return;
    const QRect area = rect.normalized();
    const QModelIndex first = m_model->index(rowAtViewportY(area.top()));
    const QModelIndex last = m_model->index(rowAtViewportY(area.bottom()));
    selectionModel()->select(QItemSelection(first, last), command);
}

QRegion MessageItemView::visualRegionForSelection(const QItemSelection& selection) const
{
    QRegion region;
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid() || range.model() != m_model)
            continue;
        const QRect top = visualRect(m_model->index(range.top()));
        const QRect bottom = visualRect(m_model->index(range.bottom()));
        // The rows of a range are contiguous, so its first and last rectangles enclose the others;
        // the part outside the viewport is cut off.
        if (top.isValid() && bottom.isValid())
            region += top.united(bottom).intersected(viewport()->rect());
    }
    return region;
}

QSize MessageItemView::viewportSizeHint() const
{
    return {viewport()->width(), contentHeight()};
}

void MessageItemView::paintEvent(QPaintEvent* event)
{
    // Nothing is drawn while the heights are out of step; the flush that ends the change asks for
    // a new paint.
    if (!heightsInStep() || m_model->rowCount() == 0)
        return;
    QPainter painter(viewport());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QRect area = event->rect();
    const QModelIndex current = currentIndex();
    const bool focused = hasFocus() || viewport()->hasFocus();
    const QStyle::State base = option.state;
    // Starts at the first row touching the exposed area and stops at the first one below it, so
    // the cost depends on what is exposed and not on the length of the list.
    for (int row = rowAtViewportY(area.top()); row < m_model->rowCount(); ++row) {
        const QModelIndex index = m_model->index(row);
        option.rect = visualRect(index);
        if (option.rect.top() > area.bottom())
            break;
        option.index = index;
        // The option is reused for every row, so its state is reset here; otherwise the focus flag
        // of the current row would carry over to the rows after it.
        option.state = base;
        if (focused && index == current)
            option.state |= QStyle::State_HasFocus;
        m_delegate->paint(&painter, option, index);
    }
}

// Pixels already on screen are moved in any case, but the rest is for the user's scrolls only. A
// positive dy means that the content moves down, towards older rows; a held anchor at -60 with dy
// = 30 becomes -30.
void MessageItemView::scrollContentsBy(int dx, int dy)
{
    viewport()->scroll(dx, dy);
    if (m_adjusting || m_measuring || !m_model)
        return;
    // Told here, before the rows coming near are measured: settling them
    // may move the bar again before its first change is announced.
    m_scrollingUp = dy > 0;
    // A row held in place across a change not settled yet moves with the
    // user's scroll.
    if (m_anchor)
        m_anchor->top += dy;
    // The user's scroll decides whether the list follows the bottom before
    // rows coming near are measured for this frame.
    followUserScroll(verticalScrollBar()->value());
    settleMeasuredRows();
}

// With a viewport 600 high, 2 screens ask once the bar is under 1200 and 6 screens under 3600. The
// signal repeats on each check that finds the bar there, so a receiver must cope with being asked
// again.
void MessageItemView::checkNearOldest(int screensAhead)
{
    if (m_model && m_model->rowCount() > 0 && verticalScrollBar()->value() < screensAhead * viewport()->height())
        emit nearOldestRow();
}

// Runs a change that alters a row's height, then scrolls so that the row's top is where it was.
// The index is used again afterwards, so the change must not alter the row's number.
void MessageItemView::keepRowInPlace(int row, bool revealTop, const std::function<void()>& change)
{
    const QModelIndex index = m_model->index(row);
    const int before = visualRect(index).top();
    // The row itself is the anchor here.
    m_adjusting = true;
    change();
    m_adjusting = false;
    // An anchor left from an earlier change would hold a different row and work against this one.
    m_anchor.reset();
    // Laid out at once rather than by the timer, because the row's new position is read on the
    // next line.
    doItemsLayout();
    const int after = visualRect(index).top();
    // A row whose top was at -200 is brought to 0 when its top is to be revealed; one starting
    // inside the view stays where it was.
    const int wanted = revealTop ? std::max(before, 0) : before;
    m_stickToBottom = false;
    m_adjusting = true;
    verticalScrollBar()->setValue(verticalScrollBar()->value() + (after - wanted));
    m_adjusting = false;
    // Called again outside m_adjusting, so that the final position decides whether the list
    // follows the bottom and whether older rows are needed.
    onValueChanged(verticalScrollBar()->value());
    viewport()->update();
}

// Negative room counts as none. If the range changes while the list follows the bottom,
// onRangeChanged takes the bar to the new maximum.
void MessageItemView::setFootRoom(int pixels)
{
    pixels = std::max(0, pixels);
    if (pixels == m_footRoom)
        return;
    m_footRoom = pixels;
    updateScrollRange();
    viewport()->update();
}

int MessageItemView::offsetFromBottom() const
{
    return verticalScrollBar()->maximum() - verticalScrollBar()->value();
}

// The flag is set before the bar moves, so a range that grows later, as estimates become real
// heights, still carries the list to its end.
void MessageItemView::scrollToNewest()
{
    m_stickToBottom = true;
    m_adjusting = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    m_adjusting = false;
}

// Keeps a list that follows the bottom there when its range changes; resizeEvent also calls it
// directly with the current maximum.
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
    // While the view moves the bar itself, only the offset is announced; the choice to follow the
    // bottom and the request for older rows belong to the user's scrolls.
    if (!m_adjusting) {
        followUserScroll(value);
        checkNearOldest(m_scrollingUp ? kReadAheadScreensScrollingUp : kReadAheadScreens);
    }
    emit offsetChanged(offsetFromBottom());
}

int MessageItemView::rowWidth() const
{
    // The bar's own width (its style sheet's, not the style's default), and
    // whether it takes room even while the window is hidden.
    const QScrollBar* bar = verticalScrollBar();
    // Room for a hidden bar is set aside so that rows need no new layout when it appears. With a
    // viewport of 800 and a bar of 12, rows are 788 wide; once the bar shows, the viewport itself
    // is 788 and nothing more is taken off.
    const int room = bar->isVisibleTo(this) ? 0 : bar->sizeHint().width();
    return std::max(1, viewport()->width() - room);
}

// For changes that affect every row's size. The anchor is taken first, while the sum still
// describes the positions on screen.
void MessageItemView::relayout()
{
    const std::optional<Anchor> anchor = topAnchor();
    if (m_model)
        m_model->invalidateSizes();
    estimateEveryRowAgain(anchor);
}

// Replaces any held anchor with the caller's and flushes at once, so the view is settled on
// return. Layouts go too, since those made for the old settings would only fill the cache.
void MessageItemView::estimateEveryRowAgain(const std::optional<Anchor>& anchor)
{
    if (m_delegate)
        m_delegate->clearLayouts();
    rebuildHeights();
    m_anchor = anchor;
    heightsChanged();
    flushLayout();
}

void MessageItemView::focusInEvent(QFocusEvent* event)
{
    // Only focus gained with Tab or Backtab shows the ring at once; a mouse press hides it and a
    // key press brings it back.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QListView::focusInEvent(event);
}

void MessageItemView::resizeEvent(QResizeEvent* event)
{
    QListView::resizeEvent(event);
    // When the width changed, the rows have been laid out again already. A change of height alone
    // moves the bottom edge, so a list that follows the end is taken back to it.
    if (!followRowWidth() && m_stickToBottom)
        onRangeChanged(0, verticalScrollBar()->maximum());
}

int MessageItemView::screenWidth() const
{
    const QWidget* top = window();
    return std::max(rowWidth(), top ? top->width() : 0);
}

// Returns true when it has laid the rows out for a new width. Both widths are recorded before
// that, since the new layout can change the viewport's margins and come back here through
// resizeEvent, where it must find nothing to do.
bool MessageItemView::followRowWidth()
{
    const int width = rowWidth();
    const int screen = screenWidth();
    if (width == m_lastWidth && screen == m_lastScreenWidth)
        return false;
    // Heights are kept per row width; a window that changed alone makes
    // them stale as well.
    if (width == m_lastWidth && m_model)
        m_model->invalidateSizes();
    m_lastScreenWidth = screen;
    // Every row stands at an estimate for the new width until it comes near
    // the view; the row at the top stays where it is.
    m_lastWidth = width;
    estimateEveryRowAgain(topAnchor());
    return true;
}

void MessageItemView::updateGeometries()
{
    // A conversation shorter than the view sits against the bottom edge.
    const int content = contentHeight();
    // Taken from the whole widget, because the viewport is already shortened by the margin set
    // earlier and would feed that back into the result. A height of 600 with 200 of content gives
    // a top margin of 400.
    const int available = height() - 2 * frameWidth();
    const int top = std::max(0, available - content);
    // Setting margins lays the scroll area out again and can resize the viewport, so it is skipped
    // when nothing changed.
    if (viewportMargins().top() != top)
        setViewportMargins(0, top, 0, 0);
    // Read after the margin is set, which may have changed it. Content of 2000 with a page of 600
    // gives a range of 0 to 1400.
    const int page = viewport()->height();
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(std::max(1, page));
    bar->setRange(0, std::max(0, content - page));
    horizontalScrollBar()->setRange(0, 0);
    QAbstractItemView::updateGeometries();
}

// The layout works in coordinates of its own; the row's corner plus the layout offset turns them
// into viewport coordinates. The result is empty for a row that has no position.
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
    // Set before the early returns, so a caller reads -1 when the point is on no row. A point
    // beside the bubble still reports its row, with whatever hit the layout returns.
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
    // A pending change could move rows after the hit is taken, so positions are settled before the
    // press is matched to a row.
    flushLayout();
    m_keyboardFocus = false;
    setFocus(Qt::MouseFocusReason);
    m_longPressFired = false;
    m_pressPos = event->position().toPoint();
    m_pressHit = hitAt(m_pressPos, &m_pressRow);
    if (m_pressHit.kind == MessageBubbleLayout::Hit::Kind::None)
        m_pressRow = -1;
    if (event->button() == Qt::LeftButton && m_pressHit.kind == MessageBubbleLayout::Hit::Kind::Media) {
        // A press that starts a seek reports its first position and ends here, so neither the long
        // press nor the change of current row takes place.
        const QString seek = m_voiceSeek.press(m_pressRow, m_pressHit.link,
                                               mediaActionRect(m_pressRow, m_pressHit.link), event->position());
        if (!seek.isEmpty()) {
            emit mediaActionActivated(m_pressRow, seek);
            event->accept();
            return;
        }
    }
    // The row is only remembered here; the action waits for the release, which must land on the
    // same target.
    if (m_pressRow >= 0 && event->button() == Qt::LeftButton) {
        setCurrentIndex(m_model->index(m_pressRow));
        m_longPress.start();
    }
    event->accept();
}

void MessageItemView::mouseMoveEvent(QMouseEvent* event)
{
    // A drag whose release never came (the grab went elsewhere) ends here.
    if (m_voiceSeek.active() && !(event->buttons() & Qt::LeftButton))
        m_voiceSeek.cancel();
    if (m_voiceSeek.active()) {
        emit mediaActionActivated(m_voiceSeek.row(), m_voiceSeek.move(event->position()));
        event->accept();
        return;
    }
    const QPoint pos = event->position().toPoint();
    // Small jitter is allowed: a move of 5 across and 4 down adds up to 9 and ends the long press,
    // while 4 and 4 does not.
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
    // The call to release comes first so that a seek is ended whatever the other conditions say; a
    // seek, a long press, another button or a press on no bubble activates nothing.
    if (m_voiceSeek.release() || m_longPressFired || event->button() != Qt::LeftButton || pressedRow < 0) {
        event->accept();
        return;
    }
    int row = -1;
    const MessageBubbleLayout::Hit hit = hitAt(event->position().toPoint(), &row);
    // Row, kind and link must all match the press, so sliding off a link or onto another one in
    // the same bubble cancels the click.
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

// Activates an action without the mouse, and only if the row offers it at present. The part before
// the first colon is the name that is looked up, so "name:value" is checked as "name" but sent
// whole. False tells the caller that the key is free for other use.
bool MessageItemView::activateMediaAction(int row, const QString& action)
{
    if (!mediaActionRect(row, action.section(QLatin1Char(':'), 0, 0)).isValid())
        return false;
    const auto layout = m_delegate->layoutFor(row);
    // A bubble without media passes the check above only through its retry chip, so the retry
    // signal is the one to send.
    if (layout && !layout->media())
        emit retryActivated(row);
    else
        emit mediaActionActivated(row, action);
    return true;
}

// Finds where a named action is drawn, in viewport coordinates. An empty rectangle means that the
// row does not offer it now, which activateMediaAction uses as its test.
QRect MessageItemView::mediaActionRect(int row, const QString& name) const
{
    if (!m_model || !m_delegate || row < 0 || row >= m_model->rowCount() || name.isEmpty())
        return {};
    const auto layout = m_delegate->layoutFor(row);
    // A failed text's "SEND" chip: the one action a text bubble offers.
    if (layout && !layout->media() && name == QLatin1String("retrySend") && !layout->retryChipRect().isNull())
        return layout->retryChipRect().translated(layoutOrigin(row));
    if (!layout || !layout->media())
        return {};
    for (const MediaBubbleAction& offered : layout->media()->actions(layout->mediaRect()))
        if (offered.name == name)
            return offered.rect.translated(layoutOrigin(row));
    // The time row's "SEND" chip of a failed attachment.
    if (!layout->retryChipRect().isNull() && layout->media()->sendChipAction() == name)
        return layout->retryChipRect().translated(layoutOrigin(row));
    return {};
}

// Qt sends the second press of a double click here instead of to mousePressEvent, so no row is
// recorded and the release after it activates nothing; a link opens once.
void MessageItemView::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
}

void MessageItemView::contextMenuEvent(QContextMenuEvent* event)
{
    int row = -1;
    // With the mouse the pointer must be on a bubble; from the keyboard the current row is used
    // and the event's position is ignored.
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
    // Settles pending changes first, so the key acts on the rows as they stand now. The repaint is
    // needed for the focus ring, which may have been hidden by a mouse press.
    flushLayout();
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
