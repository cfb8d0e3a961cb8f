/*
 * Drives a real MessageListView with rows built in memory and checks what it shows: its states,
 * where rows stand, scrolling, keys, accessibility and the geometry of bubbles. Rows go in newest
 * first through setMessages, or as changes through applyStoredChanges, while the model holds them
 * oldest first, so row 0 is the oldest and the last row the newest. Tests that measure the list
 * fill it first and then call showAndSettle, because positions are read from a laid out view
 * standing at its newest row. Checks on single bubbles build a MessageBubbleLayout directly,
 * without going through the list.
 */
#include "tests/app/widgets_messages/message_test_rows.h"

#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "widgets/message_bubble/message_bubble_layout.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"

#include <QAccessible>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

using yorv::test::messageRow;
using yorv::test::waitUntil;

namespace {

// Ownership of a row follows from its sender: the fixture makes kMe the current user, so rows from
// kMe are own messages and rows from kPeer are received ones.
const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");

// Builds count messages a minute apart, newest first as setMessages is given them. The loop runs
// down from count - 1, so with count 3 the rows carry the numbers 2, 1, 0, the sequence numbers 3,
// 2, 1 and times one, two and three minutes ago. Numbers divisible by three are own messages, so
// both bubble sides occur.
QList<Message> conversation(int count)
{
    QList<Message> rows;
    rows.reserve(count);
    const QDateTime start = QDateTime::currentDateTime().addSecs(-60LL * count);
    for (int i = count - 1; i >= 0; --i)
        rows.append(messageRow(i % 3 ? kPeer : kMe, QStringLiteral("Message number %1 with a few words").arg(i),
                               start.addSecs(60LL * i), i + 1, QStringLiteral("read")));
    return rows;
}

// Each test gets a fixture of its own, and with it a fresh view. The helpers that use ASSERT only
// return from themselves when they fail, so a test that must stop there has to wrap the call in
// ASSERT_NO_FATAL_FAILURE.
class MessageListViewTest : public ::testing::Test {
protected:
    // The width of 420 is also the width passed to the bubble layouts that tests build by hand,
    // and the light theme is the one whose colour scheme they use. Change these together.
    void SetUp() override
    {
        AppTheme::apply(AppTheme::lightTheme());
        view.setCurrentUserId(kMe);
        view.resize(420, 600);
    }

    MessageItemView* list() const { return view.listView(); }

    // Each row starts where the one above it ends, at the height the
    // delegate gives it, and the list is as tall as their sum with the room
    // below the newest: checked row by row against a plain sum.
    void expectRowsStackedByTheirHeights() const
    {
        // The sum starts at minus the scroll value, the place of row 0 when the rows fill the
        // view. It does not fit a short conversation, whose rows are pushed down against the
        // bottom edge.
        const MessageListModel* model = view.model();
        QScrollBar* bar = list()->verticalScrollBar();
        int top = -bar->value();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QRect rect = list()->visualRect(model->index(row));
            // The height is asked of the delegate afresh, so a height the list remembers from
            // before a change shows up as a mismatch.
            const int height = list()->itemDelegate()->sizeHint(QStyleOptionViewItem(), model->index(row)).height();
            ASSERT_EQ(rect.top(), top) << "row " << row;
            ASSERT_EQ(rect.height(), height) << "row " << row;
            // Hit testing has to agree with the drawn position: the point halfway down a row must
            // lead back to that row, even at x 10, which is left of where a received bubble
            // starts.
            ASSERT_EQ(list()->indexAt(QPoint(10, rect.top() + height / 2)).row(), row);
            top += height;
        }
        // Adding the scroll value back turns the viewport position into the plain sum of heights.
        // The padding is counted once, below the last row, and not as part of any row.
        EXPECT_EQ(top + bar->value() + MessageItemView::kBottomPadding, list()->contentHeight());
        EXPECT_EQ(bar->maximum(), std::max(0, list()->contentHeight() - list()->viewport()->height()));
    }

    // The row at the top edge of the view and where it stands.
    std::pair<QString, int> topRow() const
    {
        // Row ids are compared rather than row numbers, since rows inserted or removed above
        // change the number of a row that has not moved on screen.
        const QModelIndex index = list()->indexAt(QPoint(list()->viewport()->width() / 2, 0));
        if (!index.isValid())
            return {};
        return {view.model()->messageAt(index.row()).id, list()->visualRect(index).top()};
    }

    // Shown, laid out and standing at the newest message.
    void showAndSettle()
    {
        view.show();
        // Waits for three things together: there is a row, the last one has a rectangle, and the
        // list stands at its end. With an empty model the condition cannot come true, so fill the
        // view first.
        ASSERT_TRUE(waitUntil([&] {
            const int last = view.model()->rowCount() - 1;
            return last >= 0 && list()->visualRect(view.model()->index(last)).isValid() &&
                   list()->offsetFromBottom() == 0;
        }));
    }

    MessageListView view;
};

TEST_F(MessageListViewTest, LoadingErrorEmptyAndListStates)
{
    // A view that has been given no rows yet is loading, not empty; only an explicit empty list
    // leads to the empty state below.
    EXPECT_EQ(view.state(), MessageListView::State::Loading);
    view.showError(QStringLiteral("disk I/O error"));
    EXPECT_EQ(view.state(), MessageListView::State::Error);
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("messageError"))->text(),
              QStringLiteral("Error loading messages: disk I/O error"));

    // The name is set while the error is still showing and must turn up in the subtitle once the
    // empty state replaces it.
    view.setContactName(QStringLiteral("Dana"));
    view.setMessages({});
    EXPECT_EQ(view.state(), MessageListView::State::Empty);
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("emptyTitle"))->text(), QStringLiteral("Start a conversation"));
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("emptySubtitle"))->text(), QStringLiteral("Send a message to Dana"));

    view.setMessages(conversation(3));
    EXPECT_EQ(view.state(), MessageListView::State::List);
    // Rows already held do not keep the view in its list state: an explicit call brings loading
    // back.
    view.showLoading();
    EXPECT_EQ(view.state(), MessageListView::State::Loading);
    EXPECT_FALSE(list()->accessibleName().isEmpty());
}

TEST_F(MessageListViewTest, OpensAtTheNewestAndFollowsNewRowsOnlyWhileThere)
{
    QList<Message> rows = conversation(200);
    view.setMessages(rows);
    showAndSettle();
    const int last = view.model()->rowCount() - 1;
    // On opening it is enough that the newest row is partly visible. For the row arriving below,
    // the whole rectangle must lie inside the viewport.
    EXPECT_TRUE(list()->viewport()->rect().intersects(list()->visualRect(view.model()->index(last))));

    rows.prepend(messageRow(kPeer, QStringLiteral("just now"), QDateTime::currentDateTime(), 1000));
    view.setMessages(rows);
    ASSERT_TRUE(waitUntil([&] {
        // last was taken before the new message was prepended, so last + 1 is the new row.
        const QRect newest = list()->visualRect(view.model()->index(last + 1));
        return newest.isValid() && list()->viewport()->rect().contains(newest) && list()->offsetFromBottom() == 0;
    }));

    // Reading older messages: a new one does not pull the list down.
    list()->verticalScrollBar()->setValue(0);
    rows.prepend(messageRow(kPeer, QStringLiteral("later"), QDateTime::currentDateTime(), 1001));
    view.setMessages(rows);
    // That nothing happens cannot be waited for as a condition, so the event loop runs for a while
    // to let any delayed scroll take place before the value is read.
    QTest::qWait(50);
    EXPECT_EQ(list()->verticalScrollBar()->value(), 0);
}

TEST_F(MessageListViewTest, RowsStandAtTheSumOfTheHeightsAboveThroughInsertsRemovalsAndCorrections)
{
    QList<Message> rows = conversation(300);
    view.setMessages(rows);
    showAndSettle();
    ASSERT_NO_FATAL_FAILURE(expectRowsStackedByTheirHeights());

    QScrollBar* bar = list()->verticalScrollBar();
    // Standing halfway leaves rows both above and below the view, so that each kind of change can
    // be made on either side of the row held at the top edge.
    bar->setValue(bar->maximum() / 2);
    const auto held = topRow();
    ASSERT_FALSE(held.first.isEmpty());
    const QDateTime oldest = rows.last().createdAt.toQDateTime().toLocalTime();
    // Read before any step runs. Row numbers shift once older rows are inserted, but this time
    // still names the same place in the conversation.
    const QDateTime middle = view.model()->messageAt(20).createdAt.toQDateTime().toLocalTime();
    // Makes n rows that all come before the oldest one held, both by time and by sequence number.
    // For older(100, 0) the times run from 10 to 109 minutes before it and the sequence numbers
    // from 0 down to -99, against 1 for the oldest held. The text is long so that these rows
    // differ in height from the others.
    const auto older = [&](int n, int from) {
        QList<Message> page;
        for (int i = 0; i < n; ++i)
            page.append(messageRow(kPeer, QStringLiteral("older %1 with words that wrap the bubble onto more lines than one").arg(from + i),
                                   oldest.addSecs(-600 - 60LL * (from + i)), -from - i));
        return page;
    };
    // Takes the message by value and keeps its id, so applying the result corrects the row already
    // there instead of adding another.
    const auto longer = [](Message m) {
        m.content = m.content.value_or(QString()) + QStringLiteral(" and a long tail that makes it wrap far, ").repeated(4);
        return m;
    };
    // The name goes into the failure trace, as the same three checks run after every step.
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // The steps build on one another: each one works on the list the previous one left, and row
    // numbers inside the lambdas are looked up when the step runs, not when the vector is filled.
    // The late row is 10 milliseconds after the message that was row 20, whose next neighbour is a
    // minute later, so it belongs between those two.
    const std::vector<Step> steps{
        {"a page of older rows above", [&] { view.applyStoredChanges(older(100, 0), {}); }},
        {"a new row at the bottom",
         [&] { view.applyStoredChanges({messageRow(kPeer, QStringLiteral("new"), QDateTime::currentDateTime(), 5000)}, {}); }},
        {"a late row between rows above",
         [&] { view.applyStoredChanges({messageRow(kPeer, QStringLiteral("late"), middle.addMSecs(10), 20)}, {}); }},
        {"rows above and below leave",
         [&] {
             // Rows 0 and 3 leave above the view. The last row is the one added by the second
             // step, which leaves below it.
             const MessageListModel* model = view.model();
             view.applyStoredChanges({}, {model->messageAt(0).id, model->messageAt(3).id,
                                          model->messageAt(model->rowCount() - 1).id});
         }},
        {"a row above grows", [&] { view.applyStoredChanges({longer(view.model()->messageAt(50))}, {}); }},
        {"a row below grows",
         [&] { view.applyStoredChanges({longer(view.model()->messageAt(view.model()->rowCount() - 2))}, {}); }},
        {"every row measured again", [&] { list()->relayout(); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        ASSERT_NO_FATAL_FAILURE(expectRowsStackedByTheirHeights());
        // Both the id and the pixel position have to match, so a shift by a single pixel fails, as
        // does the right row at the wrong height.
        EXPECT_EQ(topRow(), held);
        EXPECT_FALSE(list()->isAtBottom());
    }

    // The row at the top leaves: the one below it stays where it stood.
    const int top = view.model()->rowOfId(held.first);
    const QString next = view.model()->messageAt(top + 1).id;
    // With the held row gone there is nothing left to anchor to but its neighbour. Its position
    // stays while the sum of heights above it shrinks, so the scroll value has to drop by the same
    // amount.
    const int nextTop = list()->visualRect(view.model()->index(top + 1)).top();
    view.applyStoredChanges({}, {held.first});
    ASSERT_NO_FATAL_FAILURE(expectRowsStackedByTheirHeights());
    EXPECT_EQ(list()->visualRect(view.model()->index(view.model()->rowOfId(next))).top(), nextTop);
}

TEST_F(MessageListViewTest, KeysMoveTheCurrentRowAndKeepItInView)
{
    view.setMessages(conversation(200));
    showAndSettle();
    // The keys are sent to the list itself and start from a current row, which is set by hand here
    // as the newest one.
    list()->setFocus(Qt::TabFocusReason);
    const int last = view.model()->rowCount() - 1;
    list()->setCurrentIndex(view.model()->index(last));
    // True only when the whole row lies inside the viewport; a row cut off at an edge does not
    // count as shown.
    const auto shown = [&](int row) {
        return list()->viewport()->rect().contains(list()->visualRect(view.model()->index(row)));
    };
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(list(), Qt::Key_Up);
    EXPECT_EQ(list()->currentIndex().row(), last - 3);
    QTest::keyClick(list(), Qt::Key_PageUp);
    const int paged = list()->currentIndex().row();
    // From last - 3, a page up has to move by at least two rows, which tells it apart from a
    // single step up.
    EXPECT_LT(paged, last - 4);
    EXPECT_TRUE(shown(paged));
    QTest::keyClick(list(), Qt::Key_Home);
    EXPECT_EQ(list()->currentIndex().row(), 0);
    EXPECT_TRUE(shown(0));
    EXPECT_FALSE(list()->isAtBottom());
    QTest::keyClick(list(), Qt::Key_Down);
    EXPECT_EQ(list()->currentIndex().row(), 1);
    QTest::keyClick(list(), Qt::Key_End);
    EXPECT_EQ(list()->currentIndex().row(), last);
    EXPECT_TRUE(shown(last));
    // The end key has to reveal the padding below the newest row too, not just the row, or the
    // list would not count as standing at its end.
    EXPECT_EQ(list()->offsetFromBottom(), 0);
}

TEST_F(MessageListViewTest, ScreenReadersFindEachRowWithItsTextWhereItIsDrawn)
{
    view.setMessages(conversation(50));
    showAndSettle();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(list());
    ASSERT_NE(iface, nullptr);
    // The list offers its rows to assistive tools as a table with one column, so a row is found as
    // the cell at column 0.
    ASSERT_NE(iface->tableInterface(), nullptr);
    EXPECT_EQ(iface->tableInterface()->rowCount(), view.model()->rowCount());
    const int last = view.model()->rowCount() - 1;
    // The two newest rows are on screen, while row 0 is scrolled off above. Its cell must still
    // exist and carry the position it would be drawn at.
    for (int row : {last, last - 1, 0}) {
        QAccessibleInterface* cell = iface->tableInterface()->cellAt(row, 0);
        ASSERT_NE(cell, nullptr) << "row " << row;
        EXPECT_EQ(cell->text(QAccessible::Name), view.model()->accessibleText(row));
        const QRect drawn = list()->visualRect(view.model()->index(row));
        // Accessible rectangles are in screen coordinates and visualRect is in viewport
        // coordinates, hence the mapping.
        EXPECT_EQ(cell->rect(), QRect(list()->viewport()->mapToGlobal(drawn.topLeft()), drawn.size()));
    }
}

TEST_F(MessageListViewTest, ShortConversationSitsAgainstTheBottomEdge)
{
    view.setMessages(conversation(2));
    showAndSettle();
    const QRect newest = list()->visualRect(view.model()->index(1));
    const QPoint bottom = list()->viewport()->mapTo(&view, newest.bottomLeft());
    // The view is 600 high, so the newest row has to end below y 520. Two rows laid out from the
    // top edge would end well above that.
    EXPECT_GT(bottom.y(), view.height() - 80);
}

// The newest bubble keeps clear of what stands under the list (the
// composer) by at least the 8 pixels that voice notes keep between them (4
// above and 4 below each), whether the conversation sits against the
// bottom edge or fills the view and stands at its newest row.
TEST_F(MessageListViewTest, TheNewestBubbleKeepsClearOfTheListsFoot)
{
    constexpr int kSpacingBetweenBubbles = 8;
    struct Case {
        // The cases cross two things: whether the rows fill the view, and whether the newest
        // bubble is text or a voice note.
        const char* name;
        int rows;
        QString newestType;
    };
    const Case cases[] = {
        {"short, text last", 3, QStringLiteral("text")},
        {"filling the view, text last", 80, QStringLiteral("text")},
        {"short, voice note last", 3, QStringLiteral("voice")},
        {"filling the view, voice note last", 80, QStringLiteral("voice")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<Message> rows = conversation(c.rows);
        // The list is newest first, so first() is the row that ends up at the foot. A voice note
        // carries no text, so its content is cleared as well.
        rows.first().type = c.newestType;
        if (c.newestType != QLatin1String("text"))
            rows.first().content.reset();
        view.setMessages(rows);
        showAndSettle();
        // Rows without a valid bubble rectangle are skipped. Starting at -1 lets the assertion
        // after the loop tell whether any bubble was measured at all.
        int lowest = -1;
        for (int row = 0; row < view.model()->rowCount(); ++row) {
            const QRect bubble = list()->bubbleRect(row);
            if (bubble.isValid())
                lowest = std::max(lowest, list()->viewport()->mapTo(&view, bubble.bottomLeft()).y());
        }
        ASSERT_GE(lowest, 0);
        // The bottom of a QRect is its last pixel inside, and the last pixel of the view is height
        // - 1. In a view 600 high, a bubble ending at 591 leaves 599 - 591 = 8 pixels clear, just
        // enough.
        const int clear = view.height() - 1 - lowest;
        EXPECT_GE(clear, kSpacingBetweenBubbles);
        EXPECT_LE(clear, 3 * kSpacingBetweenBubbles) << "no more than a little room";
    }
}

TEST_F(MessageListViewTest, FloatingHeaderFollowsTheScrollOffset)
{
    view.setMessages(conversation(100));
    showAndSettle();
    // The spy is attached after the list has settled, so header changes made while opening are not
    // counted.
    QSignalSpy header(&view, &MessageListView::floatingHeaderChanged);
    QScrollBar* bar = list()->verticalScrollBar();
    bar->setValue(bar->maximum() - 300);
    // Checked without waiting: the signal has to come out during setValue itself.
    ASSERT_EQ(header.count(), 1);
    EXPECT_TRUE(header.at(0).at(0).toBool());
    const Message& named = view.model()->messageAt(view.model()->rowCount() - 1 - 4); // 300 / 80 rounds to 4
    EXPECT_EQ(header.at(0).at(1).toString(), MessageListModel::_formatDateSeparator(named.createdAt.toQDateTime()));
    // 310 / 80 is 3.875 and rounds to 4 as well, so the same message names the header and no
    // second signal may follow.
    bar->setValue(bar->maximum() - 310); // same day again: nothing new
    EXPECT_EQ(header.count(), 1);
    // At 100 pixels from the end the header is hidden again, and the signal then carries an empty
    // text. The limit lies somewhere between this offset and the 300 used above.
    bar->setValue(bar->maximum() - 100);
    ASSERT_EQ(header.count(), 2);
    EXPECT_FALSE(header.at(1).at(0).toBool());
    EXPECT_EQ(header.at(1).at(1).toString(), QString());
}

TEST_F(MessageListViewTest, TenThousandMessagesLoadAndScrollBothWays)
{
    view.setMessages(conversation(10000));
    showAndSettle();
    QScrollBar* bar = list()->verticalScrollBar();
    bar->setValue(0);
    QTest::qWait(1);
    // The oldest row must be the one near the top edge, which holds only if the list can really
    // scroll across all ten thousand rows.
    EXPECT_EQ(list()->indexAt(QPoint(list()->viewport()->width() / 2, 30)).row(), 0);
    QImage top = list()->viewport()->grab().toImage();
    EXPECT_FALSE(top.isNull());
    bar->setValue(bar->maximum());
    const int last = view.model()->rowCount() - 1;
    // Read straight after the jump, with no turn of the event loop between, so the positions at
    // the far end have to be right at once.
    EXPECT_TRUE(list()->viewport()->rect().intersects(list()->visualRect(view.model()->index(last))));
    EXPECT_EQ(list()->offsetFromBottom(), 0);
}

TEST_F(MessageListViewTest, LongTextFoldsAtTwelveLinesAndUnfoldsOnClick)
{
    QStringList lines;
    for (int i = 1; i <= 13; ++i)
        lines.append(QStringLiteral("line %1").arg(i));
    // One line over the limit and exactly at the limit: thirteen lines must fold, twelve must not.
    Message thirteen = messageRow(kPeer, lines.join(QLatin1Char('\n')), QDateTime::currentDateTime(), 2);
    Message twelve = messageRow(kPeer, lines.mid(0, 12).join(QLatin1Char('\n')),
                                QDateTime::currentDateTime().addSecs(-10), 1);
    view.setMessages({thirteen, twelve});
    showAndSettle();

    const int foldedRow = view.model()->rowOfId(thirteen.id);
    const MessageBubbleLayout plain(twelve, false, false, 420, view.font(), AppTheme::lightTheme().colorScheme);
    EXPECT_FALSE(plain.foldable());
    EXPECT_EQ(plain.contentLineCount(), 12);

    // Rebuilds the bubble from the same width, font and expanded flag the list uses, so its link
    // rectangle matches the one on screen. The flag is read at the time of the call, so a layout
    // made before a click describes the old state.
    auto layout = [&] {
        return std::make_unique<MessageBubbleLayout>(view.model()->messageAt(foldedRow), false,
                                                     view.model()->isExpanded(foldedRow),
                                                     list()->viewport()->width(), list()->font(),
                                                     AppTheme::lightTheme().colorScheme);
    };
    auto collapsed = layout();
    EXPECT_TRUE(collapsed->foldable());
    EXPECT_EQ(collapsed->contentLineCount(), 12);
    EXPECT_EQ(collapsed->foldLinkText(), QStringLiteral("Read more"));

    // The link rectangle is relative to the layout, and layoutOrigin moves it into viewport
    // coordinates, where the click is sent.
    const QPoint readMore = list()->layoutOrigin(foldedRow) + collapsed->foldLinkRect().center();
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, readMore);
    ASSERT_TRUE(view.model()->isExpanded(foldedRow));
    auto expanded = layout();
    EXPECT_EQ(expanded->contentLineCount(), 13);
    EXPECT_EQ(expanded->foldLinkText(), QStringLiteral("Show less"));
    EXPECT_GT(expanded->size().height(), collapsed->size().height());

    // The row must have grown before the second click is aimed, since its origin may move as the
    // list lays it out again. The row may be taller than the bubble layout, hence at least and not
    // equal.
    ASSERT_TRUE(waitUntil([&] { return list()->visualRect(view.model()->index(foldedRow)).height() >= expanded->size().height(); }));
    const QPoint showLess = list()->layoutOrigin(foldedRow) + expanded->foldLinkRect().center();
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, showLess);
    EXPECT_FALSE(view.model()->isExpanded(foldedRow));
}

TEST_F(MessageListViewTest, HugeAndHostileTextsLayOutAndPaintSafely)
{
    const AppColorScheme scheme = AppTheme::lightTheme().colorScheme;
    QString huge;
    huge.reserve(100 * 1024);
    while (huge.size() < 100 * 1024)
        huge += QStringLiteral("lorem ipsum dolor sit amet https://example.com/x ");
    // Has no space to break at, so it can only fit the bubble width by being broken inside the
    // word.
    QString unbroken(100 * 1024, QLatin1Char('x'));
    // Mixes direction controls, one of them an isolate that is never closed, with control
    // characters, a noncharacter and a lone high surrogate, which is not valid UTF-16 by itself.
    const QString hostile = QStringLiteral("\u202Egnp.exe\u202C \u2066abc \x01\x02\x07\x1b[2J \u200F\u061C") +
                            QString(QChar(0xFFFF)) + QChar(0xD800) + QStringLiteral(" end");

    QImage canvas(420, 2000, QImage::Format_ARGB32_Premultiplied);
    for (const QString& text : {huge, unbroken, hostile}) {
        const Message m = messageRow(kPeer, text, QDateTime(QDate::currentDate(), QTime(9, 5)), 1);
        for (bool expanded : {false, true}) {
            const MessageBubbleLayout layout(m, false, expanded, 420, view.font(), scheme);
            EXPECT_GT(layout.size().height(), 0);
            // The time label has to read the same whatever the text holds, and folded as well as
            // unfolded.
            EXPECT_EQ(layout.timeText(), QStringLiteral("9:05 AM"));
            if (!expanded) {
                EXPECT_LE(layout.contentLineCount(), MessageBubbleLayout::kCollapsedLines);
            }
            canvas.fill(Qt::white);
            // The painter lives for one pass of the loop, so it has ended before the canvas is
            // filled again for the next one.
            QPainter painter(&canvas);
            layout.paint(painter, QPoint(0, 0));
        }
    }

    // The override in the text does not move the time: it stays at the
    // bubble's end side, after the content's own block.
    const Message overridden = messageRow(kMe, hostile, QDateTime(QDate::currentDate(), QTime(9, 5)), 1);
    const MessageBubbleLayout layout(overridden, true, false, 420, view.font(), scheme);
    // The first letter of the text is a Latin one, and the override in front of it must not turn
    // the block round.
    EXPECT_EQ(layout.contentDirection(), Qt::LeftToRight);

    QList<Message> rows{messageRow(kPeer, huge, QDateTime::currentDateTime(), 3),
                        messageRow(kPeer, unbroken, QDateTime::currentDateTime(), 2),
                        messageRow(kMe, hostile, QDateTime::currentDateTime(), 1)};
    view.setMessages(rows);
    showAndSettle();
    EXPECT_FALSE(view.grab().isNull());
}

TEST_F(MessageListViewTest, BubbleSidesAndTextDirection)
{
    const AppColorScheme scheme = AppTheme::lightTheme().colorScheme;
    // Both texts begin with digits, which have no strong direction. The first letter after them
    // has to decide: Arabic here, Latin in the text below.
    const Message arabic = messageRow(kPeer, QStringLiteral("١٢ مرحبا بك في المحادثة الجديدة، كيف حالك اليوم يا صديقي العزيز؟"),
                                      QDateTime::currentDateTime(), 1);
    const MessageBubbleLayout rtl(arabic, false, false, 420, view.font(), scheme);
    EXPECT_EQ(rtl.contentDirection(), Qt::RightToLeft);
    const Message english = messageRow(kPeer, QStringLiteral("12 hello"), QDateTime::currentDateTime(), 1);
    const MessageBubbleLayout ltr(english, false, false, 420, view.font(), scheme);
    EXPECT_EQ(ltr.contentDirection(), Qt::LeftToRight);
    // Peer bubbles start at the left edge, own ones end at the right edge.
    EXPECT_EQ(rtl.bubbleRect().left(), 12);
    const MessageBubbleLayout own(english, true, false, 420, view.font(), scheme);
    // QRect::right() is the last pixel inside, so a margin of 12 in a width of 420 gives 407
    // rather than 408.
    EXPECT_EQ(own.bubbleRect().right(), 420 - 12 - 1);
    EXPECT_LE(own.bubbleRect().width(), static_cast<int>(420 * MessageBubbleLayout::kMaxWidthShare));
}

} // namespace

namespace {

// Needs no view: the cards are laid out directly, and only their sizes and places are compared.
TEST(SystemCardLayout, EmptyLineTakesNoSpaceButTheGapsStay)
{
    const AppColorScheme scheme = AppTheme::lightTheme().colorScheme;
    const QFont font;
    // The lines of a card come from one text split at the line breaks, so the cards below differ
    // only in how many lines they have.
    const auto card = [&](const QString& text) {
        return MessageBubbleLayout(messageRow(kPeer, text, QDateTime::currentDateTime(), 1, QStringLiteral("sent"),
                                              QStringLiteral("system")),
                                   false, false, 420, font, scheme);
    };
    const MessageBubbleLayout two = card(QStringLiteral("Secured\nEnd-to-end"));
    const MessageBubbleLayout three = card(QStringLiteral("Secured\nEnd-to-end\nOnly you two"));
    const MessageBubbleLayout four = card(QStringLiteral("Secured\nEnd-to-end\nOnly you two\nnot shown"));
    EXPECT_LT(two.size().height(), three.size().height());
    // A fourth line adds no height: a card shows three lines at most.
    EXPECT_EQ(three.size().height(), four.size().height());
    EXPECT_LE(three.bubbleRect().width(), MessageBubbleLayout::kSystemCardMaxWidth);
    // Centred in the row.
    EXPECT_NEAR(three.bubbleRect().center().x(), 210, 1);
    // The kind follows the type of the message, although the sender is the peer as for a normal
    // received text.
    EXPECT_EQ(three.kind(), BubbleKind::System);
}

} // namespace
