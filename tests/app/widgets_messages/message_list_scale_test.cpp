// The message list over a real store: the order rows show in whichever path
// stored them first, the view holding still while older rows are read and
// measured above it, and rows arriving while that happens.

#include "database/app_database.h"
#include "database/message_window.h"
#include "models/message_model.h"
#include "services/store/database_service.h"
#include "tests/support/wait.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"

#include <QRandomGenerator>
#include <QSemaphore>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>

using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

const QDateTime kStart = QDateTime::currentDateTimeUtc().addSecs(-3600);

// Every fifth text wraps onto more lines, so rows differ in height.
QString contentOf(int i)
{
    return QStringLiteral("message %1").arg(i) +
           (i % 5 == 0 ? QStringLiteral(" that goes on for a while, so that its bubble wraps onto a second and a "
                                        "third line")
                       : QString());
}

class MessageListScaleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        db = std::make_unique<AppDatabase>(dir.filePath(QStringLiteral("yorv_chat.db")));
        service = std::make_unique<DatabaseService>(*db);
        view.resize(420, 640);
        view.setCurrentUserId(me);
        view.show();
    }

    void open()
    {
        window = std::make_unique<MessageWindow>(db.get(), chat);
        QObject::connect(window.get(), &MessageWindow::changed, &view, [this](const MessageWindowChange& change) {
            view.applyStoredChanges(change.upserted, change.removed);
            view.showRows();
        });
        QObject::connect(&view, &MessageListView::olderMessagesWanted, window.get(), &MessageWindow::loadOlder);
        window->start();
        ASSERT_TRUE(waitUntil([&] { return window->isLoaded(); }));
        view.listView()->doItemsLayout();
    }

    // A received text as the realtime and synchronisation paths store it:
    // the backend's time, and the next local sequence number at storing.
    void receive(const QString& sender, const QString& content, const QDateTime& backendTime)
    {
        MessageModel message;
        message.id = uuid();
        message.conversationId = chat;
        message.senderId = sender;
        message.content = content;
        message.createdAt = backendTime;
        message.updatedAt = backendTime;
        runTask(service->insertMessageIfNotExists(message, backendTime));
    }

    // A row written straight to the store: n messages of the peer, one a
    // minute, numbered from first.
    void storeMany(int n, int first = 0) { runTask(storeManyTask(n, first)); }
    QCoro::Task<void> storeManyTask(int n, int first)
    {
        const QString chatId = chat, sender = peer;
        return db->transaction([chatId, sender, n, first](DatabaseSession& s) {
            for (int i = first; i < first + n; ++i) {
                MessagesCompanion c = messagesInsert(uuid(), chatId, sender, QStringLiteral("text"),
                                                     QStringLiteral("delivered"), QStringLiteral("{}"),
                                                     QStringLiteral("[]"), QStringLiteral("[]"));
                c.content = contentOf(i);
                const DateTime at = DateTime::fromQDateTime(kStart.addSecs(i));
                c.createdAt = at;
                c.updatedAt = at;
                c.serverTimestamp = at;
                c.sequenceNumber = i;
                s.sendMessage(c);
            }
        });
    }

    QStringList shownContents() const
    {
        QStringList out;
        for (int r = 0; r < view.model()->rowCount(); ++r)
            out.append(view.model()->messageAt(r).content.value_or(QString()));
        return out;
    }

    // The row at the top edge of the view and where it stands.
    std::pair<QString, int> topRow() const
    {
        MessageItemView* list = view.listView();
        const QModelIndex index = list->indexAt(QPoint(list->viewport()->width() / 2, 0));
        if (!index.isValid())
            return {};
        return {view.model()->messageAt(index.row()).id, list->visualRect(index).top()};
    }

    QTemporaryDir dir;
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<DatabaseService> service;
    std::unique_ptr<MessageWindow> window;
    MessageListView view;
    const QString chat = uuid();
    const QString me = uuid();
    const QString peer = uuid();
    const QString other = uuid();
};

TEST_F(MessageListScaleTest, RowsShowInTheOrderSentWhicheverPathStoredThemFirst)
{
    // Two senders, texts a few milliseconds apart, stored in a shuffled
    // order: realtime and synchronisation each took some of them first.
    struct Sent {
        QString sender;
        QString content;
        QDateTime at;
    };
    QList<Sent> sent;
    for (int i = 0; i < 40; ++i)
        sent.append({i % 3 ? peer : other, QStringLiteral("text %1").arg(i), kStart.addMSecs(i * 3)});
    QList<Sent> arrival = sent;
    std::shuffle(arrival.begin(), arrival.end(), *QRandomGenerator::global());
    for (qsizetype i = 0; i < arrival.size() / 2; ++i)
        receive(arrival[i].sender, arrival[i].content, arrival[i].at);
    open();
    for (qsizetype i = arrival.size() / 2; i < arrival.size(); ++i)
        receive(arrival[i].sender, arrival[i].content, arrival[i].at);

    // An own text on its way stays at the bottom, even behind one the
    // backend received later.
    const QString sending = uuid();
    runTask(service->sendTextMessage(chat, QStringLiteral("on its way"), sending, me));
    receive(peer, QStringLiteral("later still"), QDateTime::currentDateTimeUtc().addSecs(60));

    QStringList expected;
    for (const Sent& s : sent)
        expected.append(s.content);
    expected << QStringLiteral("later still") << QStringLiteral("on its way");
    ASSERT_TRUE(waitUntil([&] { return view.model()->rowCount() == expected.size(); }));
    EXPECT_EQ(shownContents(), expected);

    // Once sent it takes the backend's time: behind "later still" no more.
    runTask(service->updateMessageServerTimestamp(sending, QDateTime::currentDateTimeUtc().addSecs(30)));
    runTask(service->updateMessageStatus(sending, QStringLiteral("sent")));
    expected.swapItemsAt(expected.size() - 1, expected.size() - 2);
    EXPECT_TRUE(waitUntil([&] { return shownContents() == expected; })) << shownContents().join(QLatin1Char('|')).toStdString();

    // A fresh window (the conversation opened again) reads the same order.
    view.setMessages({});
    window.reset();
    open();
    ASSERT_TRUE(waitUntil([&] { return view.model()->rowCount() == expected.size(); }));
    EXPECT_EQ(shownContents(), expected);
}

TEST_F(MessageListScaleTest, TheViewHoldsStillWhileEarlierRowsAreReadAndMeasured)
{
    storeMany(3 * MessageWindow::kPageSize + 20);
    open();
    EXPECT_EQ(view.model()->rowCount(), MessageWindow::kPageSize);
    EXPECT_EQ(view.listView()->offsetFromBottom(), 0);

    // Up to the top of the rows held: the next page is asked for, read,
    // and measured above the view, which must not move.
    QScrollBar* bar = view.listView()->verticalScrollBar();
    bar->setValue(bar->pageStep() / 2);
    // The row on screen once the step is laid out, before the page lands.
    view.listView()->doItemsLayout();
    const auto before = topRow();
    ASSERT_FALSE(before.first.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return view.model()->rowCount() == 2 * MessageWindow::kPageSize; }));
    view.listView()->doItemsLayout();
    EXPECT_EQ(topRow(), before);
    EXPECT_GT(bar->value(), bar->pageStep());

    // Row by row to the oldest: every message can be reached, each page
    // landing without moving what is on screen.
    int guard = 0;
    while ((bar->value() > 0 || window->hasOlder()) && ++guard < 1000) {
        bar->setValue(std::max(0, bar->value() - bar->pageStep()));
        // The row on screen once this step is laid out, before any page lands.
        view.listView()->doItemsLayout();
        const auto shown = topRow();
        ASSERT_TRUE(waitUntil([&] { return !window->isLoadingOlder(); }));
        view.listView()->doItemsLayout();
        if (!shown.first.isEmpty()) {
            EXPECT_EQ(topRow(), shown);
        }
    }
    EXPECT_EQ(view.model()->rowCount(), 3 * MessageWindow::kPageSize + 20);
    EXPECT_EQ(view.model()->messageAt(0).content, contentOf(0));
    EXPECT_TRUE(view.model()->hasSeparator(0));
}

// At rest the list reads older rows two screens ahead of the top; while the
// user scrolls up, six, so that a page is read in the time a fast scroll
// takes to cross a few screens.
TEST_F(MessageListScaleTest, OlderRowsAreReadFurtherAheadWhileScrollingUp)
{
    storeMany(3 * MessageWindow::kPageSize);
    open();
    QScrollBar* bar = view.listView()->verticalScrollBar();
    const int screen = bar->pageStep();
    ASSERT_GT(bar->value(), 6 * screen) << "the newest page is more than six screens high";
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(window->isLoadingOlder());
    EXPECT_EQ(view.model()->rowCount(), MessageWindow::kPageSize);

    // Up to five screens from the top: more than two, fewer than six.
    bar->setValue(5 * screen);
    const bool read = waitUntil([&] { return view.model()->rowCount() >= 2 * MessageWindow::kPageSize; });
    EXPECT_TRUE(read) << "rows " << view.model()->rowCount() << ", loading " << window->isLoadingOlder()
                      << ", at " << bar->value() << " of " << bar->maximum() << ", screen " << screen;
}

// Back at the newest message with thousands of rows held, the list lets go
// of the older ones a slice at a time, one turn of the event loop after
// another, staying at the newest; scrolling away stops it.
TEST_F(MessageListScaleTest, BackAtTheNewestTheListLetsGoOfOlderRowsASliceAtATime)
{
    const int total = 14 * MessageWindow::kPageSize;
    storeMany(total);
    open();
    QObject::connect(&view, &MessageListView::fewerMessagesWanted, window.get(), &MessageWindow::keepNewest);
    QList<int> removedPerChange;
    QObject::connect(window.get(), &MessageWindow::changed, [&](const MessageWindowChange& change) {
        if (!change.removed.isEmpty())
            removedPerChange.append(static_cast<int>(change.removed.size()));
    });
    QScrollBar* bar = view.listView()->verticalScrollBar();
    const auto scrollToTheOldest = [&] {
        int guard = 0;
        while ((bar->value() > 0 || window->hasOlder()) && ++guard < 1000) {
            bar->setValue(std::max(0, bar->value() - bar->pageStep()));
            if (!waitUntil([&] { return !window->isLoadingOlder(); }))
                return false;
        }
        return view.model()->rowCount() == total;
    };
    ASSERT_TRUE(scrollToTheOldest());
    EXPECT_TRUE(removedPerChange.isEmpty());

    // Back down: the rows go in slices while the list stays at the newest.
    bar->setValue(bar->maximum());
    bool alwaysAtTheNewest = true;
    ASSERT_TRUE(waitUntil([&] {
        view.listView()->doItemsLayout();
        alwaysAtTheNewest = alwaysAtTheNewest && view.listView()->offsetFromBottom() == 0;
        return view.model()->rowCount() == 150;
    }));
    EXPECT_TRUE(alwaysAtTheNewest);
    EXPECT_GT(removedPerChange.size(), 1);
    for (const int removed : removedPerChange)
        EXPECT_LE(removed, 500);
    EXPECT_EQ(window->rowCount(), 150);
    EXPECT_EQ(view.model()->messageAt(149).content, contentOf(total - 1));

    // Again, this time scrolling a screen up once the first slice has gone:
    // the rest stay.
    ASSERT_TRUE(scrollToTheOldest());
    removedPerChange.clear();
    QObject::connect(&view, &MessageListView::fewerMessagesWanted, bar,
                     [bar] { bar->setValue(bar->value() - bar->pageStep()); });
    bar->setValue(bar->maximum());
    ASSERT_TRUE(waitUntil([&] { return !removedPerChange.isEmpty(); }));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(removedPerChange.size(), 1);
    EXPECT_EQ(view.model()->rowCount(), total - removedPerChange.first());
}

TEST_F(MessageListScaleTest, RowsArrivingWhileEarlierOnesAreReadLandWhereTheyBelong)
{
    storeMany(2 * MessageWindow::kPageSize + 10);
    open();
    // The store's worker is held, so the older page asked for below is still
    // on its way when the writes after it are made, however fast the
    // machine is.
    QSemaphore gate;
    struct Opener {
        QSemaphore& gate;
        bool open = false;
        void release()
        {
            if (!std::exchange(open, true))
                gate.release();
        }
        ~Opener() { release(); }
    } opener{gate};
    db->postJob([&gate](DatabaseSession&) { gate.acquire(); }, JobMode::statements, nullptr, {});

    QScrollBar* bar = view.listView()->verticalScrollBar();
    bar->setValue(bar->pageStep() / 3);
    view.listView()->doItemsLayout();
    const auto before = topRow();
    ASSERT_FALSE(before.first.isEmpty());
    ASSERT_TRUE(window->isLoadingOlder());

    // While the older page is on its way: a new text, a late one that
    // belongs between held rows, and a status change of a held row.
    const int total = 2 * MessageWindow::kPageSize + 10;
    QCoro::Task<void> newest = storeManyTask(1, total);
    MessageModel late;
    late.id = uuid();
    late.conversationId = chat;
    late.senderId = other;
    late.content = QStringLiteral("late");
    late.createdAt = kStart.addSecs(total - 5).addMSecs(500);
    late.updatedAt = late.createdAt;
    QCoro::Task<void> lateStored = service->insertMessageIfNotExists(late, late.createdAt);
    const QString held = view.model()->messageAt(view.model()->rowCount() - 3).id;
    QCoro::Task<void> statusChanged = service->updateMessageStatus(held, QStringLiteral("read"));
    opener.release();
    runTask(std::move(newest));
    runTask(std::move(lateStored));
    runTask(std::move(statusChanged));

    ASSERT_TRUE(waitUntil([&] {
        const int row = view.model()->rowOfId(held);
        return !window->isLoadingOlder() && view.model()->rowCount() == MessageWindow::kPageSize * 2 + 2 &&
               row >= 0 && view.model()->messageAt(row).status == QLatin1String("read");
    }));
    view.listView()->doItemsLayout();
    EXPECT_EQ(topRow(), before);

    const QStringList shown = shownContents();
    EXPECT_EQ(shown.last(), contentOf(total));
    const qsizetype lateAt = shown.indexOf(QStringLiteral("late"));
    ASSERT_GT(lateAt, 0);
    EXPECT_EQ(shown.at(lateAt - 1), contentOf(total - 5));
    // No row twice, and in order.
    QSet<QString> ids;
    for (int r = 0; r < view.model()->rowCount(); ++r)
        ids.insert(view.model()->messageAt(r).id);
    EXPECT_EQ(ids.size(), view.model()->rowCount());
    EXPECT_EQ(window->rows().size(), view.model()->rowCount());
}

TEST_F(MessageListScaleTest, WindowHandsOverWritesDeletionsAndLateRawChanges)
{
    storeMany(5);
    open();
    QList<MessageWindowChange> changes;
    QObject::connect(window.get(), &MessageWindow::changed, [&](const MessageWindowChange& c) { changes.append(c); });

    // A row of another conversation is no change of this one.
    MessagesCompanion elsewhere = messagesInsert(uuid(), uuid(), peer, QStringLiteral("text"),
                                                 QStringLiteral("sent"), QStringLiteral("{}"), QStringLiteral("[]"),
                                                 QStringLiteral("[]"));
    runTask(db->sendMessage(elsewhere));
    const QString first = window->rows().first().id;
    const QString second = window->rows().at(1).id;
    runTask(service->updateMessageStatus(first, QStringLiteral("read")));
    ASSERT_TRUE(waitUntil([&] { return !changes.isEmpty(); }));
    ASSERT_EQ(changes.size(), 1);
    ASSERT_EQ(changes[0].upserted.size(), 1);
    EXPECT_EQ(changes[0].upserted[0].id, first);

    // A raw statement is heard of with the next typed write.
    runTask(db->customStatement(QStringLiteral("UPDATE messages SET content = 'edited' WHERE id = ?"), {second}));
    MessagesCompanion hidden;
    hidden.isDeleted = true;
    runTask(db->update(db->messages, hidden, db->messages.id.equals(first)));
    ASSERT_TRUE(waitUntil([&] { return changes.size() == 2; }));
    EXPECT_EQ(changes[1].removed, QStringList{first});
    ASSERT_EQ(changes[1].upserted.size(), 1);
    EXPECT_EQ(changes[1].upserted[0].content, QStringLiteral("edited"));

    // Hard deletion, also of every row at once.
    runTask(db->deleteWhere(db->messages, db->messages.id.equals(second)));
    ASSERT_TRUE(waitUntil([&] { return changes.size() == 3; }));
    EXPECT_EQ(changes[2].removed, QStringList{second});
    runTask(db->deleteWhere(db->messages, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return window->rows().isEmpty(); }));
    EXPECT_EQ(view.model()->rowCount(), 0);
}

} // namespace
