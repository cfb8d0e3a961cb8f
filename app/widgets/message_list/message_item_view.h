#pragma once

#include "widgets/message_bubble/message_bubble_layout.h"
#include "widgets/message_list/row_heights.h"
#include "widgets/voice/voice_seek_drag.h"

#include <QListView>
#include <QPoint>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class MessageItemDelegate;
class MessageListModel;

// The scrolling list of bubbles, newest at the bottom. Rows are measured
// as they come within a screen of the view; the rest stand at estimated
// heights, corrected when they come near. The view lays its rows out
// itself, from a running sum of their heights (RowHeights): an arrival, a
// page of older rows, a removal or a corrected height costs the rows it
// touches, never a pass over every row held. It stays at the bottom while it
// stands there (new rows come into view); elsewhere the row at the top of
// the view stays where it is on screen while rows are added, removed or
// measured above it. It keeps a short conversation against the bottom edge,
// asks for older rows when the top comes within two screens (six while the
// user scrolls up), and turns clicks on links, fold links and re-send chips,
// and long presses or the context-menu key, into signals for the message
// area.
class MessageItemView : public QListView {
    Q_OBJECT

public:
    explicit MessageItemView(QWidget* parent = nullptr);

    void setMessageModel(MessageListModel* model, MessageItemDelegate* delegate);
    // The width rows are laid out for: the view less a scroll bar, whether
    // or not one shows, so that the bar coming and going never measures
    // every row again.
    int rowWidth() const;
    // The window's width, which bounds the bubbles of attachments.
    int screenWidth() const;
    // Every row measured again (a new font).
    void relayout();
    bool keyboardFocusShown() const { return m_keyboardFocus; }
    // Distance from the newest message: 0 at the bottom.
    int offsetFromBottom() const;
    bool isAtBottom() const { return m_stickToBottom; }
    void scrollToNewest();
    // Applies a change that resizes a row while the row's top stays where
    // it was on screen (or, when asked, comes back into view).
    void keepRowInPlace(int row, bool revealTop, const std::function<void()>& change);
    // The bubble of a row in viewport coordinates; null when not laid out.
    QRect bubbleRect(int row) const;
    // Where a row's bubble layout starts, viewport coordinates.
    QPoint layoutOrigin(int row) const;
    // Runs one of a row's attachment actions as a tap on it would (screen
    // readers, keyboard, program drivers); false when the row has none such.
    // An action with a value ("seekVoice:0.5") belongs to the target named
    // before its colon.
    Q_INVOKABLE bool activateMediaAction(int row, const QString& action);
    // Where a row's attachment target stands, viewport coordinates; empty
    // when the row offers none of that name.
    QRect mediaActionRect(int row, const QString& name) const;
    // What a viewport position would hit, and on which row.
    MessageBubbleLayout::Hit hitAt(const QPoint& viewportPos, int* row = nullptr) const;

signals:
    void linkActivated(int row, const QString& matchedText);
    void foldToggled(int row);
    void retryActivated(int row);
    // A tap on one of an attachment's own targets (its action's name).
    void mediaActionActivated(int row, const QString& action);
    void menuRequested(int row);
    void offsetChanged(int offsetFromBottom);
    // The oldest row shown is only a few screens above the view's top.
    void nearOldestRow();

public:
    void doItemsLayout() override;
    void reset() override;
    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    // Room below the newest bubble, so that it never comes closer to the
    // composer than bubbles come to each other.
    static constexpr int kBottomPadding = 8;

    // Where a row starts from the top of the first row, and the height of
    // all rows with the room below them: the layout the view paints and
    // scrolls by.
    int rowTop(int row) const;
    int contentHeight() const { return m_heights.total() + kBottomPadding + m_footRoom; }
    // Room below the newest row for something floating over the view's
    // foot (a notice): a list at its bottom lifts its newest rows above it,
    // and settles back when the room goes.
    void setFootRoom(int pixels);
    int footRoom() const { return m_footRoom; }
    // Settles what the model changed since: the scroll range, the row at
    // the top back in place, rows coming near measured. The list does it on
    // its own on the next pass of the event loop; callers that have just
    // changed the model call it to have it done before anything paints.
    void flushLayout();

protected:
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;
    void updateGeometries() override;
    void paintEvent(QPaintEvent* event) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void rowsInserted(const QModelIndex& parent, int first, int last) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int first, int last) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    QSize viewportSizeHint() const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    struct Anchor {
        QString id;
        int top = 0;
    };

    // The rows' heights as the delegate gives them (measured or estimated).
    int rowHeight(int row) const;
    bool heightsInStep() const;
    void rebuildHeights();
    // Measures every row again when the width rows are laid out for has
    // changed; true when it had.
    bool followRowWidth();
    // Every row back to an estimate (a new width or font), with the row at
    // the top, taken before, put back where it stood.
    void estimateEveryRowAgain(const std::optional<Anchor>& anchor);
    void rowsRemovedFromModel(int first, int last);
    // After the heights changed: the scroll range, the row at the top back
    // in place, the rows coming near measured and a repaint are due.
    void heightsChanged();
    void updateScrollRange();
    void onRangeChanged(int min, int max);
    void onValueChanged(int value);
    void followUserScroll(int value);
    // The row at the top of the view and where it stands, taken before a
    // change while the old layout is still valid; rows from first to last
    // are about to go.
    std::optional<Anchor> topAnchor(int goingFirst = -1, int goingLast = -1) const;
    // Holds the top row's place across a change made in several steps.
    void captureAnchor(int goingFirst = -1, int goingLast = -1);
    void restoreAnchor();
    void keepAnchor(const std::optional<Anchor>& anchor);
    // Asks for older rows when the top is fewer screens away than that.
    void checkNearOldest(int screensAhead);
    // Measures the rows within a screen of the view that stand at an
    // estimate; true when a height changed.
    bool measureRowsNearView();
    // Measures until the rows near the view are all measured, the top row
    // held in place.
    void settleMeasuredRows();
    // The row standing at y (viewport coordinates), clamped to the rows.
    int rowAtViewportY(int y) const;

    MessageListModel* m_model = nullptr;
    MessageItemDelegate* m_delegate = nullptr;
    bool m_stickToBottom = true;
    int m_footRoom = 0;
    bool m_adjusting = false;
    bool m_measuring = false;
    int m_lastWidth = -1;
    int m_lastScreenWidth = -1;
    // Whether the user's last scroll went up, towards older rows.
    bool m_scrollingUp = false;

    QTimer m_longPress;
    QPoint m_pressPos;
    int m_pressRow = -1;
    MessageBubbleLayout::Hit m_pressHit;
    bool m_longPressFired = false;
    // A press on a voice note's waveform seeks, and so does its drag.
    VoiceSeekDrag m_voiceSeek;
    bool m_keyboardFocus = false;
    std::optional<Anchor> m_anchor;
    RowHeights m_heights;
    // Older rows are asked for from the event loop, never from inside the
    // model's own signals.
    QTimer m_nearOldestCheck;
    QTimer m_flushTimer;
    bool m_layoutPending = false;
};
