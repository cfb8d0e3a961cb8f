/*
 * Checks how the message list model turns a newest-first list of messages into rows with the
 * oldest on top, and which change signals it sends on the way. Tests load a starting list with
 * setMessages, attach Spies, then pass an altered list or call applyChanges and compare the signal
 * counts with the resulting rows. The counts matter because updates should arrive as inserts,
 * removals and data changes and not as a model reset. Day separators and the accessible text are
 * read back through the model's roles and accessors.
 */
#include "tests/app/widgets_messages/message_test_rows.h"

#include "widgets/message_list/message_list_model.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using yorv::test::messageRow;

namespace {

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");

// Newest first, as the conversation hands them over: count messages, one a
// minute, all on the given day.
QList<Message> oneDay(int count, QDate day = QDate::currentDate())
{
    QList<Message> rows;
    for (int i = count - 1; i >= 0; --i)
        rows.append(messageRow(i % 2 ? kMe : kPeer, QStringLiteral("message %1").arg(i),
                               QDateTime(day, QTime(8, 0).addSecs(60 * i)), i + 1));
    return rows;
}

// Model rows that carry a day heading, from top to bottom.
QList<int> separatorRows(const MessageListModel& model)
{
    QList<int> rows;
    for (int r = 0; r < model.rowCount(); ++r)
        if (model.hasSeparator(r))
            rows.append(r);
    return rows;
}

// Attach it after the first setMessages, so that loading the starting rows is not counted. Counts
// add up over later updates unless a test clears them.
struct Spies {
    explicit Spies(MessageListModel& model)
        : inserted(&model, &QAbstractItemModel::rowsInserted), removed(&model, &QAbstractItemModel::rowsRemoved),
          changed(&model, &QAbstractItemModel::dataChanged), reset(&model, &QAbstractItemModel::modelReset)
    {
    }
    QSignalSpy inserted;
    QSignalSpy removed;
    QSignalSpy changed;
    QSignalSpy reset;
};

TEST(MessageListModelTest, DaySeparatorsGoAboveTheOldestOfEachDay)
{
    MessageListModel model;
    model.setMessages(oneDay(5));
    EXPECT_EQ(separatorRows(model), QList<int>{0});
    // Oldest at the top: row 0 is the first message sent.
    EXPECT_EQ(model.messageAt(0).content, QStringLiteral("message 0"));

    model.setMessages(oneDay(1));
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(separatorRows(model), QList<int>{0});

    const QDate today = QDate::currentDate();
    QList<Message> twoDays = oneDay(3, today);
    twoDays += oneDay(2, today.addDays(-1));
    // Both days were numbered from 1, so the joined list is renumbered from 5 down to 1 to keep
    // the sequence in step with time. Yesterday's two messages then fill rows 0 and 1 and today's
    // three start at row 2, which is where the separators are expected.
    for (int i = 0; i < twoDays.size(); ++i)
        twoDays[i].sequenceNumber = twoDays.size() - i;
    model.setMessages(twoDays);
    EXPECT_EQ(separatorRows(model), (QList<int>{0, 2}));
    EXPECT_EQ(model.index(2).data(MessageListModel::SeparatorTextRole).toString(), QStringLiteral("Today"));
    EXPECT_EQ(model.index(0).data(MessageListModel::SeparatorTextRole).toString(), QStringLiteral("Yesterday"));
}

TEST(MessageListModelTest, NewestRowIsAnInsertAndAStatusChangeIsADataChange)
{
    MessageListModel model;
    QList<Message> rows = oneDay(20);
    model.setMessages(rows);
    Spies spies(model);

    Message incoming = messageRow(kPeer, QStringLiteral("new"), QDateTime(QDate::currentDate(), QTime(9, 0)), 100);
    rows.prepend(incoming);
    model.setMessages(rows);
    ASSERT_EQ(spies.inserted.count(), 1);
    // Arguments 1 and 2 of rowsInserted are the first and last new row. The 20 existing messages
    // fill rows 0 to 19, so the newest lands alone at 20.
    EXPECT_EQ(spies.inserted.at(0).at(1).toInt(), 20);
    EXPECT_EQ(spies.inserted.at(0).at(2).toInt(), 20);
    EXPECT_EQ(spies.reset.count(), 0);
    EXPECT_EQ(spies.removed.count(), 0);
    EXPECT_EQ(model.rowCount(), 21);

    spies.changed.clear();
    spies.inserted.clear();
    // Index 3 counts from the newest end; among 21 messages that is model row 17, and the change
    // must be announced for that row alone.
    rows[3].status = QStringLiteral("read");
    model.setMessages(rows);
    ASSERT_EQ(spies.changed.count(), 1);
    const int row = model.rowOfId(rows[3].id);
    EXPECT_EQ(spies.changed.at(0).at(0).toModelIndex().row(), row);
    EXPECT_EQ(spies.changed.at(0).at(1).toModelIndex().row(), row);
    EXPECT_EQ(model.messageAt(row).status, QStringLiteral("read"));
    EXPECT_EQ(spies.inserted.count(), 0);
    EXPECT_EQ(spies.reset.count(), 0);

    // The same list again changes nothing.
    spies.changed.clear();
    model.setMessages(rows);
    EXPECT_EQ(spies.changed.count(), 0);
}

TEST(MessageListModelTest, PendingEntryReplacedByItsStoredRowAndDeletedRowsGo)
{
    MessageListModel model;
    QList<Message> rows = oneDay(5);
    const QDateTime nine(QDate::currentDate(), QTime(9, 0));
    Message pending = messageRow(kMe, QStringLiteral("hello"), nine, 50, QStringLiteral("sending"),
                                 QStringLiteral("text"), QStringLiteral("temp_1"));
    rows.prepend(pending);
    model.setMessages(rows);
    Spies spies(model);

    // The stored row has an id of its own, so to the model this is not an update of temp_1 but one
    // row leaving and another arriving. The five older messages keep rows 0 to 4, which puts the
    // new one at 5.
    rows[0] = messageRow(kMe, QStringLiteral("hello"), nine, 51);
    model.setMessages(rows);
    EXPECT_EQ(spies.removed.count(), 1);
    EXPECT_EQ(spies.inserted.count(), 1);
    EXPECT_EQ(spies.reset.count(), 0);
    EXPECT_EQ(model.rowOfId(QStringLiteral("temp_1")), -1);
    EXPECT_EQ(model.rowOfId(rows[0].id), 5);

    rows.removeAt(2);
    model.setMessages(rows);
    // The spy was not cleared: one removal is from the replaced pending entry, the second from
    // this deletion.
    EXPECT_EQ(spies.removed.count(), 2);
    EXPECT_EQ(model.rowCount(), 5);
    EXPECT_EQ(spies.reset.count(), 0);
}

TEST(MessageListModelTest, NeighbourSeparatorFollowsAnOlderRowAddedAbove)
{
    MessageListModel model;
    QList<Message> rows = oneDay(3);
    model.setMessages(rows);
    Spies spies(model);
    // A synchronised older message of the same day: the separator moves to it.
    Message older = messageRow(kPeer, QStringLiteral("older"), QDateTime(QDate::currentDate(), QTime(7, 0)), 0);
    // Appended because the list runs from newest to oldest; in the model it becomes row 0. The
    // former first row moves to 1 and loses its separator, so it needs a data change to be redrawn
    // even though its message is the same.
    rows.append(older);
    model.setMessages(rows);
    EXPECT_EQ(spies.inserted.count(), 1);
    EXPECT_EQ(separatorRows(model), QList<int>{0});
    ASSERT_EQ(spies.changed.count(), 1);
    EXPECT_EQ(spies.changed.at(0).at(0).toModelIndex().row(), 1);
}

TEST(MessageListModelTest, RepeatedIdsGiveOneRowAndAReorderStillShowsEveryRow)
{
    MessageListModel model;
    QList<Message> rows = oneDay(4);
    QList<Message> doubled = rows;
    doubled.insert(1, rows.at(1));
    model.setMessages(doubled);
    EXPECT_EQ(model.rowCount(), 4);

    // The newest two trade their backend times: they trade places.
    std::swap(rows[0].createdAt, rows[1].createdAt);
    model.setMessages(rows);
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.messageAt(3).id, rows[1].id);
    EXPECT_EQ(model.messageAt(2).id, rows[0].id);
}

TEST(MessageListModelTest, NeighboursLeavingTogetherGoAsOneRemovalEach)
{
    MessageListModel model;
    const QDate today = QDate::currentDate();
    QList<Message> rows = oneDay(6, today);
    rows.append(oneDay(6, today.addDays(-1)));
    model.setMessages(rows);
    ASSERT_EQ(separatorRows(model), (QList<int>{0, 6}));
    // Ids are collected before anything is removed, since row numbers shift with each removal.
    // Rows 0 to 5 are yesterday's and 6 to 11 today's, so the run 5-6 crosses the day boundary.
    QStringList gone;
    for (int r : {0, 1, 2, 5, 6, 9})
        gone.append(model.messageAt(r).id);
    gone.append(gone.first()); // named twice
    QStringList kept;
    for (int r : {3, 4, 7, 8, 10, 11})
        kept.append(model.messageAt(r).id);

    Spies spies(model);
    model.applyChanges({}, gone);
    // Runs 0-2, 5-6 and 9.
    EXPECT_EQ(spies.removed.count(), 3);
    QStringList shown;
    for (int r = 0; r < model.rowCount(); ++r)
        shown.append(model.messageAt(r).id);
    EXPECT_EQ(shown, kept);
    // Each day still starts with its separator, and removed ids are gone.
    EXPECT_EQ(separatorRows(model), (QList<int>{0, 2}));
    EXPECT_EQ(model.rowOfId(gone.first()), -1);
    EXPECT_EQ(model.storedRowCount(), 6);
}

TEST(MessageListModelTest, AccessibleTextSaysSenderTextTimeAndState)
{
    MessageListModel model;
    model.setCurrentUserId(kMe);
    model.setContactName(QStringLiteral("Dana"));
    const QDateTime at(QDate::currentDate(), QTime(9, 5));
    Message mine = messageRow(kMe, QStringLiteral("on my way"), at, 2, QStringLiteral("read"));
    Message theirs = messageRow(kPeer, QStringLiteral("\u202Eevil"), at, 1, QStringLiteral("delivered"));
    // Both messages have the same time; mine is first in the list and has the higher sequence
    // number, so it is the lower row, 1.
    model.setMessages({mine, theirs});
    const QString own = model.index(1).data(Qt::AccessibleTextRole).toString();
    EXPECT_TRUE(own.startsWith(QStringLiteral("You: "))) << own.toStdString();
    EXPECT_TRUE(own.contains(QStringLiteral("on my way")));
    EXPECT_TRUE(own.contains(QStringLiteral("9:05 AM")));
    EXPECT_TRUE(own.endsWith(QStringLiteral(", read")));
    EXPECT_TRUE(model.index(1).data(MessageListModel::IsMeRole).toBool());

    const QString peer = model.index(0).data(Qt::DisplayRole).toString();
    EXPECT_TRUE(peer.contains(QStringLiteral("Dana")));
    // The override is closed inside its own isolate, so the time after it
    // keeps its order.
    const int open = peer.indexOf(QString(QChar(0x2068)) + QChar(0x202E));
    ASSERT_GE(open, 0) << peer.toStdString();
    EXPECT_GT(peer.indexOf(QChar(0x2069), open), open);
    // The delivery state is spoken for the user's own messages; a received one does not end with
    // it.
    EXPECT_FALSE(peer.endsWith(QStringLiteral("delivered")));
}

} // namespace
