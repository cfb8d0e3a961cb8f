/*
 * Runs the database's watched queries from subscription to delivery: a listener gets the current
 * result first and another after a committed typed write, while raw statements, rollbacks and
 * updates that match no row leave it silent. The tests share one pattern: subscribe a recorder,
 * turn the event loop until the first result is in, then write and count again. Silence cannot be
 * waited for, so it is shown by sending a later write through and finding the count unchanged.
 * Later tests hold the incrementally refreshed chat list against a full read, and pin when a job's
 * outcome arrives relative to the event loop and to the change announcement.
 */
#include "store_test_support.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QSemaphore>

#include <sqlite3.h>

#include <atomic>
#include <ctime>
#include <random>

using namespace store_test;
using yorv::test::waitUntil;

namespace {

// Keeps the delivered results in order, so a test can check how many came as well as what each one
// held.
template <class T>
struct Recorder {
    QList<T> emissions;
    // The callback holds a pointer to this recorder, so the recorder must stay where it is while a
    // subscription can still deliver. The tests declare it before the subscription, which means it
    // is destroyed after it.
    std::function<void(const T&)> sink()
    {
        return [this](const T& v) { emissions.append(v); };
    }
};

class WatchTest : public StoreFixture {
protected:
    // Runs a typed write on users and waits until a users watcher has seen
    // it: every notice posted before it has been delivered by then.
    void flushNotices()
    {
        // ASSERT_TRUE returns from the function it stands in, which is why this helper has to
        // return void.
        Recorder<QList<QueryRow>> sentinel;
        auto stream = db().watch<QList<QueryRow>>({QStringLiteral("users")}, [](DatabaseSession& s) {
            return s.customSelect(QStringLiteral("SELECT id FROM users"));
        });
        auto sub = stream.listen(nullptr, sentinel.sink());
        // The first result has to be in before the write. Otherwise the write could already be
        // part of the first read, and the second emission waited for below might never come.
        ASSERT_TRUE(waitUntil([&] { return sentinel.emissions.size() == 1; }));
        // A fresh id on each call makes the upsert insert a new row, and the text built from its
        // first eight characters changes along with it.
        const QString id = uuid();
        await(db().upsertUser(usersInsert(id, QStringLiteral("u") + id.left(8), QStringLiteral("U"),
                                          QStringLiteral("system"))));
        ASSERT_TRUE(waitUntil([&] { return sentinel.emissions.size() == 2; }));
    }
    // gtest builds a new fixture object for each test, so both ids are new each time and rows
    // stored by another test do not match them.
    const QString chat = uuid();
    const QString peer = uuid();
};

} // namespace

TEST_F(WatchTest, MessageListEmitsAtStartAndAfterEachChange)
{
    // Stored before anyone listens, so the first emission must hold one row: a watcher starts from
    // what is there, not from the next change.
    await(db().sendMessage(textMessage(uuid(), chat, peer, 1)));
    Recorder<QList<Message>> recorder;
    auto sub = db().watchMessagesForChat(chat).listen(nullptr, recorder.sink());
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() == 1; }));
    EXPECT_EQ(recorder.emissions[0].size(), 1);

    const MessagesCompanion second = textMessage(uuid(), chat, peer, 2);
    await(db().sendMessage(second));
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() == 2; }));
    // The message made with 2 is expected ahead of the one made with 1, so first() is the latest
    // message here and in the checks below.
    EXPECT_EQ(recorder.emissions[1].first().id, second.id.get());

    // An update that matches no row, and a raw statement, notify nothing.
    MessagesCompanion change;
    change.status = QStringLiteral("read");
    await(db().update(db().messages, change, db().messages.id.equals(uuid())));
    await(db().customStatement(QStringLiteral("UPDATE messages SET content = 'raw'")));
    flushNotices();
    // Still the two emissions from before. A notice from either write would have been delivered
    // ahead of the one flushNotices waited for.
    EXPECT_EQ(recorder.emissions.size(), 2);

    // The next typed change re-reads the whole list, raw change included.
    await(db().updateMessageStatus(second.id.get(), QStringLiteral("delivered")));
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() == 3; }));
    EXPECT_EQ(recorder.emissions[2].first().content, QStringLiteral("raw"));
    EXPECT_EQ(recorder.emissions[2].first().status, QStringLiteral("delivered"));
}

TEST_F(WatchTest, EmitsAfterCommitNotBefore)
{
    Recorder<QList<Message>> recorder;
    auto sub = db().watchMessagesForChat(chat).listen(nullptr, recorder.sink());
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() == 1; }));

    // The job blocks on this semaphore while the test keeps turning its event loop, so the two run
    // on different threads. That is also why the flag below is atomic.
    QSemaphore release;
    std::atomic<bool> inserted{false};
    const QString id = uuid();
    // Copied to locals so that the job captures plain values instead of reaching into the fixture
    // from its own thread.
    const QString chatId = chat;
    const QString sender = peer;
    // The transaction starts with this call and does not wait for runTask at the end: inserted
    // turns true long before the task is run.
    auto task = db().transaction([&, id, chatId, sender](DatabaseSession& s) {
        s.sendMessage(textMessage(id, chatId, sender, 1));
        inserted = true;
        release.acquire(); // hold the transaction open
    });
    ASSERT_TRUE(waitUntil([&] { return inserted.load(); }));
    // Twenty turns give a premature notice the chance to arrive. flushNotices would not do here,
    // since its own write cannot finish while this transaction is open.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(recorder.emissions.size(), 1);
    release.release();
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() == 2; }));
    EXPECT_EQ(recorder.emissions[1].size(), 1);
    EXPECT_EQ(recorder.emissions[1].first().id, id);
    yorv::test::runTask(std::move(task));
}

TEST_F(WatchTest, RolledBackTransactionNotifiesNothing)
{
    Recorder<QList<Message>> recorder;
    auto sub = db().watchMessagesForChat(chat).listen(nullptr, recorder.sink());
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() == 1; }));
    const QString chatId = chat;
    const QString sender = peer;
    // The throw comes after the insert, so there is a written row to undo, and the exception is
    // expected back as the transaction's failure.
    EXPECT_NE(failureOf(db().transaction([chatId, sender](DatabaseSession& s) {
                  s.sendMessage(textMessage(uuid(), chatId, sender, 1));
                  throw DatabaseException(QStringLiteral("abort"));
              })),
              nullptr);
    flushNotices();
    // The one emission is the result read at the start; the insert that was undone left no notice
    // behind.
    EXPECT_EQ(recorder.emissions.size(), 1);
}

TEST_F(WatchTest, ConversationListOrderAndArchivedChats)
{
    Recorder<ChatListChange> recorder;
    auto sub = db().watchAllChats().listen(nullptr, recorder.sink());
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() == 1; }));
    EXPECT_TRUE(recorder.emissions[0].chats.isEmpty());

    struct Spec {
        QString id;
        bool pinned;
        bool archived;
        std::optional<DateTime> last;
    };
    // Chosen so that each ordering rule decides something: the pinned chats have older times than
    // the dated unpinned ones, one chat has no time, and the archived one has the latest time of
    // all.
    const QList<Spec> specs = {
        {uuid(), false, false, DateTime::utc(2024, 1, 1)},
        {uuid(), false, false, std::nullopt},
        {uuid(), true, false, DateTime::utc(2023, 1, 1)},
        {uuid(), false, false, DateTime::utc(2024, 6, 1)},
        {uuid(), true, false, DateTime::utc(2023, 6, 1)},
        {uuid(), false, true, DateTime::utc(2025, 1, 1)},
    };
    const QString other = peer;
    // One transaction for the six chats, so the list is read again once and emission 1 already
    // holds the final state. Separate writes could show partly filled lists on the way.
    await(db().transaction([specs, other](DatabaseSession& s) {
        for (const Spec& spec : specs) {
            ChatsCompanion row = directChat(spec.id, uuid());
            row.isPinned = spec.pinned;
            row.isArchived = spec.archived;
            row.lastMessageAt = spec.last;
            s.createChat(row);
        }
    }));
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() == 2; })); // one notice for the transaction
    QStringList order;
    for (const Chat& c : recorder.emissions[1].chats)
        order.append(c.id);
    // Pinned chats lead, and within each group the latest time comes first and a missing one last:
    // 4 (June 2023) and 2 (January 2023), then 3 (June 2024), 0 (January 2024) and 1 (no time).
    // Chat 5 is archived and so left out.
    EXPECT_EQ(order, (QStringList{specs[4].id, specs[2].id, specs[3].id, specs[0].id, specs[1].id}));
    // Archiving hides a chat from the list only; a lookup by id still finds it.
    EXPECT_EQ(await(db().getChatById(specs[5].id))->isArchived, true);

    // A raw increment alone does not re-run; with a typed update of the same
    // chat in one transaction the list shows the new count.
    const QString target = specs[0].id;
    await(db().incrementUnreadCount(target));
    flushNotices();
    EXPECT_EQ(recorder.emissions.size(), 2);
    await(db().transaction([target](DatabaseSession& s) {
        s.incrementUnreadCount(target);
        s.updateChatLastMessage(target, QStringLiteral("m"), QStringLiteral("t"), std::nullopt,
                                DateTime::utc(2024, 1, 1));
    }));
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() == 3; }));
    for (const Chat& c : recorder.emissions[2].chats)
        if (c.id == target) {
            // Both increments show: the one that notified nobody, and the one made beside the
            // typed update.
            EXPECT_EQ(c.unreadCount, 2);
        }
}

// After its first read the conversation list reads only the chats written
// since, and answers what a full read answers, whatever the change. A row
// changed behind the store's back (another process) shows only after the
// notice of another process's writes, which reads in full.
TEST_F(WatchTest, TheConversationListReadsTheWrittenChatsAndAnswersAsAFullRead)
{
    QStringList ids;
    await(db().transaction([&ids](DatabaseSession& s) {
        for (int i = 0; i < 6; ++i) {
            ids.append(uuid());
            ChatsCompanion row = directChat(ids.last(), uuid());
            // The times lie a day apart, so the list starts as ids[5] down to ids[0] and each
            // change below moves a chat from a known place.
            row.lastMessageAt = DateTime::utc(2024, 1, 1 + i);
            s.createChat(row);
        }
    }));
    Recorder<ChatListChange> recorder;
    auto sub = db().watchAllChats().listen(nullptr, recorder.sink());
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() == 1; }));

    const ChatsTable& chats = db().chats;
    // Builds a job that lets change fill an empty row and applies that row to one chat. As the
    // result takes a session, it can be a whole transaction or be called inside another job, as
    // the entries below do.
    const auto set = [&chats](const QString& id, std::function<void(ChatsCompanion&)> change) {
        return [&chats, id, change](DatabaseSession& s) {
            ChatsCompanion row;
            change(row);
            s.update(chats, row, chats.id.equals(id));
        };
    };
    const QString fresh = uuid();
    // The entries run in this order on the same chats, and some build on earlier ones: the chat
    // brought back must have been archived, and the raw count goes to a chat that the entry before
    // gave a shared time. Take care when reordering them.
    const struct {
        const char* what;
        std::function<void(DatabaseSession&)> job;
    } changes[] = {
        {"a new message moves a chat to the top",
         [&](DatabaseSession& s) { s.updateChatLastMessage(ids[0], uuid(), QStringLiteral("hi"), std::nullopt, DateTime::utc(2025, 1, 1)); }},
        {"a new chat among the others",
         [&](DatabaseSession& s) {
             ChatsCompanion row = directChat(fresh, uuid());
             // Noon on 3 January falls between ids[2], at the start of that day, and ids[3], a day
             // later, so the new chat has to be placed in the middle instead of at an end.
             row.lastMessageAt = DateTime::utc(2024, 1, 3, 12);
             s.createChat(row);
         }},
        {"a chat without a message goes last", [&](DatabaseSession& s) { set(ids[5], [](ChatsCompanion& r) { r.lastMessageAt = std::nullopt; })(s); }},
        {"pinned", [&](DatabaseSession& s) { set(ids[2], [](ChatsCompanion& r) { r.isPinned = true; })(s); }},
        {"archived", [&](DatabaseSession& s) { set(ids[3], [](ChatsCompanion& r) { r.isArchived = true; })(s); }},
        {"back from the archive", [&](DatabaseSession& s) { set(ids[3], [](ChatsCompanion& r) { r.isArchived = false; })(s); }},
        {"two chats with one time, ordered by id",
         [&](DatabaseSession& s) {
             for (const QString& id : {ids[1], ids[4]})
                 set(id, [](ChatsCompanion& r) { r.lastMessageAt = DateTime::utc(2024, 3, 3); })(s);
         }},
        {"a raw count beside a typed change of the same chat",
         [&](DatabaseSession& s) {
             // The increment alone would not be noticed. The typed update beside it marks the chat
             // as written, and the time it passes is the one the chat already has, so only the
             // contents of the row change, not its place.
             s.incrementUnreadCount(ids[1]);
             s.updateChatLastMessage(ids[1], uuid(), QStringLiteral("again"), std::nullopt, DateTime::utc(2024, 3, 3));
         }},
        {"a chat deleted", [&](DatabaseSession& s) { s.deleteWhere(chats, chats.id.equals(ids[4])); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        // Counted before the write, and the wait asks for more than this number instead of an
        // exact one, so an additional emission does not upset the check.
        const qsizetype seen = recorder.emissions.size();
        await(db().transaction(change.job));
        ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() > seen; }));
        // A new subscription's first result is a full read, which makes it the yardstick for the
        // list that was kept up to date.
        EXPECT_EQ(recorder.emissions.last().chats, await(db().watchAllChats().first()).chats);
    }

    // Another process changes a row; a typed change of another one does not
    // read it, the notice of the other process's writes does.
    {
        // A second connection to the same file plays the other process: what it writes goes past
        // the store, which therefore announces nothing.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &other), SQLITE_OK);
        const QByteArray sql = "UPDATE chats SET last_message_text = 'from elsewhere' WHERE id = '" + ids[2].toUtf8() + "'";
        EXPECT_EQ(sqlite3_exec(other, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
    }
    // Gives an empty text both for a chat without a last message and for one that is not listed.
    const auto textOf = [&recorder](const QString& id) {
        for (const Chat& chat : recorder.emissions.last().chats)
            if (chat.id == id)
                return chat.lastMessageText.value_or(QString());
        return QString();
    };
    qsizetype seen = recorder.emissions.size();
    // Writes a different chat from the one changed outside, so the list is refreshed without a
    // reason to read ids[2] again.
    await(db().transaction(set(ids[0], [](ChatsCompanion& r) { r.unreadCount = 5; })));
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() > seen; }));
    EXPECT_NE(textOf(ids[2]), QStringLiteral("from elsewhere")) << "only the written chat was read";
    seen = recorder.emissions.size();
    // Emitted by hand in place of the real notice. It names the table but no chats, so there is
    // nothing to narrow the read down to.
    emit db().tablesChanged({QStringLiteral("chats")});
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() > seen; }));
    EXPECT_EQ(textOf(ids[2]), QStringLiteral("from elsewhere"));
    EXPECT_EQ(recorder.emissions.last().chats, await(db().watchAllChats().first()).chats);
}

namespace {

// What a refreshed list must say of itself: the chats read again that are
// listed stand at placedAt, and the others keep the earlier list's order.
QString deltaFault(const ChatListChange& before, const ChatListChange& after)
{
    // Positions make sense only against the list they were worked out from, so the delta has to
    // carry that list's serial.
    if (!after.delta || after.delta->since != before.serial)
        return QStringLiteral("no delta from the list before");
    const ChatListDelta& delta = *after.delta;
    const QSet<QString> readAgain(delta.readAgain.cbegin(), delta.readAgain.cend());
    QList<qsizetype> expected;
    QStringList kept;
    for (qsizetype i = 0; i < after.chats.size(); ++i) {
        if (readAgain.contains(after.chats.at(i).id))
            expected.append(i);
        else
            kept.append(after.chats.at(i).id);
    }
    // Chats read again are left out on both sides, so new, moved and dropped ones do not disturb
    // the comparison. A chat that vanished without being read again does show up as a difference.
    QStringList keptBefore;
    for (const Chat& chat : before.chats)
        if (!readAgain.contains(chat.id))
            keptBefore.append(chat.id);
    // Compared as lists, so the positions have to be in ascending order as well as complete.
    if (delta.placedAt != expected)
        return QStringLiteral("placed at the wrong rows");
    if (kept != keptBefore)
        return QStringLiteral("the chats not read again changed order");
    return {};
}

// Shortens a list for failure messages: the first eight characters of the id, a star if pinned,
// then the time after an @, as in "3f2b6c1e*@none".
QString idsOf(const QList<Chat>& chats)
{
    QStringList ids;
    for (const Chat& chat : chats)
        ids.append(chat.id.left(8) + (chat.isPinned ? QStringLiteral("*") : QString()) + QLatin1Char('@')
                   + (chat.lastMessageAt ? chat.lastMessageAt->toSqlText() : QStringLiteral("none")));
    return ids.join(QStringLiteral(", "));
}

} // namespace

// The conversation list brought up to date from the chats written answers
// what a full read answers after any writes: ties in the time, no time,
// pinned and archived chats, times whose stored texts do not sort as their
// instants. Whether the list before is still held elsewhere (its rows are
// copied) or not (they move) makes no difference.
TEST_F(WatchTest, TheRefreshedConversationListEqualsAFullRead)
{
    // Local times are written with the zone's offset: one in whole minutes.
    const QByteArray zoneBefore = qgetenv("TZ");
    // qgetenv gives an empty value both for an unset variable and for an empty one, so whether it
    // was set is remembered separately.
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    // A guard instead of code at the end, so the zone is put back however the test is left. The C
    // library takes over a changed TZ reliably only once tzset is called.
    const auto restoreZone = qScopeGuard([&] {
        if (hadZone)
            qputenv("TZ", zoneBefore);
        else
            qunsetenv("TZ");
        tzset();
    });
    // POSIX counts this offset westwards, so the minus sign means five and a half hours ahead of
    // UTC.
    qputenv("TZ", "IST-05:30");
    tzset();
    const DateTime noon = DateTime::utc(2024, 5, 1, 12);
    // Noon stands here twice so that half of the draws give it and ties are frequent; the next
    // list yields no time in three draws of four in the same way.
    const QList<std::optional<DateTime>> tied = {noon, noon, DateTime::utc(2024, 5, 1, 13), std::nullopt};
    const QList<std::optional<DateTime>> mostlyNone = {std::nullopt, std::nullopt, std::nullopt, noon};
    const QList<std::optional<DateTime>> awkward = {
        DateTime::utc(2024, 5, 1, 12, 0, 0, 123),
        DateTime::utc(2024, 5, 1, 12, 0, 0, 123, 5), // the same millisecond, sorting before it
        DateTime::utc(1960, 1, 1, 0, 0, 0, 0, 7),   // before 1970, microseconds
        DateTime::utc(10001, 1, 1),                 // a six-digit year sorts first
        DateTime::utc(2024, 5, 1, 12).toLocal(),    // a local time, with its offset
        std::nullopt,
    };
    const struct {
        const char* what;
        QList<std::optional<DateTime>> times;
        int pinnedPercent;
        int archivedPercent;
        bool holdsBefore; // the list before is still held, as a recorder would
    } cases[] = {
        {"ties in the time", tied, 10, 10, false},
        {"no time", mostlyNone, 10, 10, false},
        {"pinned", tied, 50, 0, false},
        {"archived and back", tied, 10, 45, false},
        {"times whose texts sort apart from their instants", awkward, 20, 10, false},
        {"the list before held elsewhere", awkward, 20, 20, true},
    };
    // Fixed seeds, one for each case, so a failing case draws the same sequence of random numbers
    // when run again.
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto times = c.times;
        const int pinned = c.pinnedPercent, archived = c.archivedPercent;
        const bool holds = c.holdsBefore;
        const ChatsTable& table = db().chats;
        // Faults are gathered in the job and expected by the test afterwards, because a
        // SCOPED_TRACE covers only the thread that set it.
        const QStringList faults = await(db().run([&table, times, pinned, archived, holds, seed](DatabaseSession& s) {
            s.customStatement(QStringLiteral("DELETE FROM chats"));
            std::mt19937 random(seed);
            // The remainder runs from 0 to 99, so 10 is met by the ten values 0 to 9, and 0
            // percent is never met.
            const auto chance = [&random](int percent) { return int(random() % 100) < percent; };
            const auto anyTime = [&] { return times.at(qsizetype(random() % std::size_t(times.size()))); };
            QStringList ids;
            const auto write = [&](const QString& id, bool fresh) {
                ChatsCompanion row = fresh ? directChat(id, uuid()) : ChatsCompanion{};
                // A new chat gets time, pin and archive flag together. An existing one draws one
                // of four kinds of write, so a time or a flag often changes alone; the pin changes
                // only in the first kind.
                switch (fresh ? 0 : random() % 4) {
                case 0:
                    row.lastMessageAt = anyTime();
                    row.isPinned = chance(pinned);
                    row.isArchived = chance(archived);
                    break;
                case 1: row.lastMessageAt = anyTime(); break;
                case 2: row.isArchived = chance(archived); break;
                default: row.unreadCount = qint64(random() % 3); // often the same: a write that changes nothing listed
                }
                if (fresh)
                    s.createChat(row);
                else
                    s.update(table, row, table.id.equals(id));
            };
            for (int i = 0; i < 12; ++i) {
                ids.append(uuid());
                write(ids.last(), true);
            }
            QStringList found;
            // One refresh object goes through all forty steps, so whatever it carries from one
            // call to the next is tested too.
            ChatListRefresh refresh;
            ChatListChange last = ChatListChange::whole(s.getAllChats());
            ChatListChange held;
            for (int step = 0; step < 40; ++step) {
                QList<qint64> written;
                // One to four writes a step, a quarter of them new chats. The same chat may be
                // drawn twice, so written can hold a row number more than once.
                for (int n = 1 + int(random() % 4); n > 0; --n) {
                    const bool fresh = chance(25);
                    if (fresh)
                        ids.append(uuid());
                    const QString id = fresh ? ids.last() : ids.at(qsizetype(random() % std::size_t(ids.size())));
                    write(id, fresh);
                    // The refresh is told of rows by rowid, not by chat id, so the number is
                    // looked up in the same session right after the write.
                    written.append(s.customSelect(QStringLiteral("SELECT rowid AS r FROM chats WHERE id = ?"), {SqlValue(id)})
                                       .first()
                                       .read<qint64>(QStringLiteral("r")));
                }
                ChatListChange next = s.refreshAllChats(refresh, last, written);
                // Read in the same job as the refresh, so both answers describe the same state of
                // the table.
                const QList<Chat> full = s.getAllChats();
                // The delta is examined only when the chats themselves are right, so a step
                // reports one fault at most.
                if (next.chats != full)
                    found.append(QStringLiteral("step %1: %2\n  instead of %3").arg(step).arg(idsOf(next.chats), idsOf(full)));
                else if (const QString fault = deltaFault(last, next); !fault.isEmpty())
                    found.append(QStringLiteral("step %1: %2").arg(step).arg(fault));
                // Has to come before last is overwritten: held then keeps the outgoing list
                // through the next step, or is emptied so that the loop holds no second copy.
                held = holds ? last : ChatListChange{};
                last = std::move(next);
            }
            return found;
        }));
        EXPECT_EQ(faults, QStringList{}) << faults.join(QLatin1Char('\n')).toStdString();
        ++seed;
    }
}

TEST_F(WatchTest, NoCallbacksAfterContextOrSubscriptionIsGone)
{
    Recorder<QList<Message>> withContext;
    Recorder<QList<Message>> withSubscription;
    auto context = std::make_unique<QObject>();
    // Each listener can end in one way only: this one through its context, since the subscription
    // is kept, and the next through cancel, since it has no context.
    auto keep = db().watchMessagesForChat(chat).listen(context.get(), withContext.sink());
    auto sub = db().watchMessagesForChat(chat).listen(nullptr, withSubscription.sink());
    ASSERT_TRUE(waitUntil([&] { return withContext.emissions.size() == 1 && withSubscription.emissions.size() == 1; }));

    context.reset();
    sub.cancel();
    EXPECT_FALSE(sub.isActive());
    // Both listeners watch this chat, so either would get a second emission if it were still
    // connected.
    await(db().sendMessage(textMessage(uuid(), chat, peer, 1)));
    flushNotices();
    EXPECT_EQ(withContext.emissions.size(), 1);
    EXPECT_EQ(withSubscription.emissions.size(), 1);
}

TEST_F(WatchTest, DatabaseDestroyedBeforeListenersEnd)
{
    Recorder<QList<Message>> recorder;
    auto sub = db().watchMessagesForChat(chat).listen(nullptr, recorder.sink());
    ASSERT_TRUE(waitUntil([&] { return recorder.emissions.size() == 1; }));
    // The subscription outlives its database here, so the cancel below runs when there is no
    // longer anything to unsubscribe from.
    m_db.reset();
    // Plain turns of the event loop, as flushNotices would need the database that has just been
    // destroyed.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    sub.cancel();
    EXPECT_EQ(recorder.emissions.size(), 1);
}

TEST_F(WatchTest, FirstGivesOneResult)
{
    await(db().sendMessage(textMessage(uuid(), chat, peer, 1)));
    // The message was stored beforehand, so the single result is the list as it stands and no
    // later change is needed to complete it.
    EXPECT_EQ(await(db().watchMessagesForChat(chat).first()).size(), 1);
}

// A job that is done before the caller returns to the event loop still
// hands its outcome over from the event loop, as one still running does: a
// caller is never called back from inside its own call.
TEST_F(WatchTest, JobOutcomeAlwaysArrivesFromTheEventLoop)
{
    const struct {
        const char* name;
        bool failing;
    } cases[] = {{"succeeds", false}, {"throws", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool failing = c.failing;
        QSemaphore ran;
        QObject context;
        // Three states are told apart: no value means the callback has not run, an empty text
        // means success, and any other text is the failure.
        std::optional<QString> outcome;
        db().postJob(
            [failing, &ran](DatabaseSession&) {
                // Released before the throw, so the failing job lets the test go on as well.
                ran.release();
                if (failing)
                    throw std::runtime_error("no such table: nowhere");
            },
            JobMode::statements, &context,
            [&](const JobOutcome& done) { outcome = done.error ? failureText(done.error) : QString(); });
        // Blocks the thread without turning its event loop. The job has begun by then, yet its
        // outcome cannot have been handed over, which the next line checks.
        ran.acquire();
        EXPECT_FALSE(outcome);
        ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
        EXPECT_EQ(*outcome, failing ? QStringLiteral("no such table: nowhere") : QString());
    }

    // Gone before the event loop turns: nothing is called.
    bool called = false;
    {
        // The inner scope ends the context right after the job has begun and before any event is
        // processed. The flag lives outside it, so it can still be read afterwards.
        QSemaphore ran;
        QObject context;
        db().postJob([&ran](DatabaseSession&) { ran.release(); }, JobMode::statements, &context,
                     [&](const JobOutcome&) { called = true; });
        ran.acquire();
    }
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

// The turn of the event loop that hands a job's outcome over has already
// announced what the job changed: whoever awaited a write finds the watched
// queries told of it.
TEST_F(WatchTest, AWritesAnnouncementComesBeforeItsOutcome)
{
    QStringList announced;
    // Collects table names as they are announced, so the outcome callback can look at what had
    // arrived by then.
    QObject::connect(&db(), &AppDatabase::tablesChanged, [&](const QStringList& tables) { announced += tables; });
    QStringList announcedAtOutcome;
    bool done = false;
    QObject context;
    const MessagesCompanion row = textMessage(uuid(), chat, peer, 1);
    db().postJob([row](DatabaseSession& s) { s.sendMessage(row); }, JobMode::transaction, &context, [&](const JobOutcome&) {
        // The copy is taken inside the callback. Looking at announced after the wait would also
        // pass if the announcement came second.
        announcedAtOutcome = announced;
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(announcedAtOutcome.contains(QStringLiteral("messages")));
}
