#include "tests/app/widgets_messages/message_test_rows.h"

#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "widgets/message_bubble/message_bubble_layout.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"

#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using yorv::test::messageRow;
using yorv::test::waitUntil;

namespace {

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");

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

class MessageListViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppTheme::apply(AppTheme::lightTheme());
        view.setCurrentUserId(kMe);
        view.resize(420, 600);
    }

    MessageItemView* list() const { return view.listView(); }

    // Shown, laid out and standing at the newest message.
    void showAndSettle()
    {
        view.show();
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
    EXPECT_EQ(view.state(), MessageListView::State::Loading);
    view.showError(QStringLiteral("disk I/O error"));
    EXPECT_EQ(view.state(), MessageListView::State::Error);
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("messageError"))->text(),
              QStringLiteral("Error loading messages: disk I/O error"));

    view.setContactName(QStringLiteral("Dana"));
    view.setMessages({});
    EXPECT_EQ(view.state(), MessageListView::State::Empty);
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("emptyTitle"))->text(), QStringLiteral("Start a conversation"));
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("emptySubtitle"))->text(), QStringLiteral("Send a message to Dana"));

    view.setMessages(conversation(3));
    EXPECT_EQ(view.state(), MessageListView::State::List);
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
    EXPECT_TRUE(list()->viewport()->rect().intersects(list()->visualRect(view.model()->index(last))));

    rows.prepend(messageRow(kPeer, QStringLiteral("just now"), QDateTime::currentDateTime(), 1000));
    view.setMessages(rows);
    ASSERT_TRUE(waitUntil([&] {
        const QRect newest = list()->visualRect(view.model()->index(last + 1));
        return newest.isValid() && list()->viewport()->rect().contains(newest) && list()->offsetFromBottom() == 0;
    }));

    // Reading older messages: a new one does not pull the list down.
    list()->verticalScrollBar()->setValue(0);
    rows.prepend(messageRow(kPeer, QStringLiteral("later"), QDateTime::currentDateTime(), 1001));
    view.setMessages(rows);
    QTest::qWait(50);
    EXPECT_EQ(list()->verticalScrollBar()->value(), 0);
}

TEST_F(MessageListViewTest, ShortConversationSitsAgainstTheBottomEdge)
{
    view.setMessages(conversation(2));
    showAndSettle();
    const QRect newest = list()->visualRect(view.model()->index(1));
    const QPoint bottom = list()->viewport()->mapTo(&view, newest.bottomLeft());
    EXPECT_GT(bottom.y(), view.height() - 80);
}

TEST_F(MessageListViewTest, FloatingHeaderFollowsTheScrollOffset)
{
    view.setMessages(conversation(100));
    showAndSettle();
    QSignalSpy header(&view, &MessageListView::floatingHeaderChanged);
    QScrollBar* bar = list()->verticalScrollBar();
    bar->setValue(bar->maximum() - 300);
    ASSERT_EQ(header.count(), 1);
    EXPECT_TRUE(header.at(0).at(0).toBool());
    const Message& named = view.model()->messageAt(view.model()->rowCount() - 1 - 4); // 300 / 80 rounds to 4
    EXPECT_EQ(header.at(0).at(1).toString(), MessageListModel::_formatDateSeparator(named.createdAt.toQDateTime()));
    bar->setValue(bar->maximum() - 310); // same day again: nothing new
    EXPECT_EQ(header.count(), 1);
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
    EXPECT_EQ(list()->indexAt(QPoint(list()->viewport()->width() / 2, 30)).row(), 0);
    QImage top = list()->viewport()->grab().toImage();
    EXPECT_FALSE(top.isNull());
    bar->setValue(bar->maximum());
    const int last = view.model()->rowCount() - 1;
    EXPECT_TRUE(list()->viewport()->rect().intersects(list()->visualRect(view.model()->index(last))));
    EXPECT_EQ(list()->offsetFromBottom(), 0);
}

TEST_F(MessageListViewTest, LongTextFoldsAtTwelveLinesAndUnfoldsOnClick)
{
    QStringList lines;
    for (int i = 1; i <= 13; ++i)
        lines.append(QStringLiteral("line %1").arg(i));
    Message thirteen = messageRow(kPeer, lines.join(QLatin1Char('\n')), QDateTime::currentDateTime(), 2);
    Message twelve = messageRow(kPeer, lines.mid(0, 12).join(QLatin1Char('\n')),
                                QDateTime::currentDateTime().addSecs(-10), 1);
    view.setMessages({thirteen, twelve});
    showAndSettle();

    const int foldedRow = view.model()->rowOfId(thirteen.id);
    const MessageBubbleLayout plain(twelve, false, false, 420, view.font(), AppTheme::lightTheme().colorScheme);
    EXPECT_FALSE(plain.foldable());
    EXPECT_EQ(plain.contentLineCount(), 12);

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

    const QPoint readMore = list()->layoutOrigin(foldedRow) + collapsed->foldLinkRect().center();
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, readMore);
    ASSERT_TRUE(view.model()->isExpanded(foldedRow));
    auto expanded = layout();
    EXPECT_EQ(expanded->contentLineCount(), 13);
    EXPECT_EQ(expanded->foldLinkText(), QStringLiteral("Show less"));
    EXPECT_GT(expanded->size().height(), collapsed->size().height());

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
    QString unbroken(100 * 1024, QLatin1Char('x'));
    const QString hostile = QStringLiteral("\u202Egnp.exe\u202C \u2066abc \x01\x02\x07\x1b[2J \u200F\u061C") +
                            QString(QChar(0xFFFF)) + QChar(0xD800) + QStringLiteral(" end");

    QImage canvas(420, 2000, QImage::Format_ARGB32_Premultiplied);
    for (const QString& text : {huge, unbroken, hostile}) {
        const Message m = messageRow(kPeer, text, QDateTime(QDate::currentDate(), QTime(9, 5)), 1);
        for (bool expanded : {false, true}) {
            const MessageBubbleLayout layout(m, false, expanded, 420, view.font(), scheme);
            EXPECT_GT(layout.size().height(), 0);
            EXPECT_EQ(layout.timeText(), QStringLiteral("9:05 AM"));
            if (!expanded)
                EXPECT_LE(layout.contentLineCount(), MessageBubbleLayout::kCollapsedLines);
            canvas.fill(Qt::white);
            QPainter painter(&canvas);
            layout.paint(painter, QPoint(0, 0));
        }
    }

    // The override in the text does not move the time: it stays at the
    // bubble's end side, after the content's own block.
    const Message overridden = messageRow(kMe, hostile, QDateTime(QDate::currentDate(), QTime(9, 5)), 1);
    const MessageBubbleLayout layout(overridden, true, false, 420, view.font(), scheme);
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
    EXPECT_EQ(own.bubbleRect().right(), 420 - 12 - 1);
    EXPECT_LE(own.bubbleRect().width(), static_cast<int>(420 * MessageBubbleLayout::kMaxWidthShare));
}

} // namespace

namespace {

TEST(SystemCardLayout, EmptyLineTakesNoSpaceButTheGapsStay)
{
    const AppColorScheme scheme = AppTheme::lightTheme().colorScheme;
    const QFont font;
    const auto card = [&](const QString& text) {
        return MessageBubbleLayout(messageRow(kPeer, text, QDateTime::currentDateTime(), 1, QStringLiteral("sent"),
                                              QStringLiteral("system")),
                                   false, false, 420, font, scheme);
    };
    const MessageBubbleLayout two = card(QStringLiteral("Secured\nEnd-to-end"));
    const MessageBubbleLayout three = card(QStringLiteral("Secured\nEnd-to-end\nOnly you two"));
    const MessageBubbleLayout four = card(QStringLiteral("Secured\nEnd-to-end\nOnly you two\nnot shown"));
    EXPECT_LT(two.size().height(), three.size().height());
    EXPECT_EQ(three.size().height(), four.size().height());
    EXPECT_LE(three.bubbleRect().width(), MessageBubbleLayout::kSystemCardMaxWidth);
    // Centred in the row.
    EXPECT_NEAR(three.bubbleRect().center().x(), 210, 1);
    EXPECT_EQ(three.kind(), BubbleKind::System);
}

} // namespace
