/*
 * Exercises the conversation list from stored chats to drawn rows: the model's roles and tiles,
 * the filter behind the search, taps and pulls on the view, and the empty and error states. Most
 * tests write users and chats to the database, open the screen and wait until its rows settle,
 * since lists and contacts arrive over the event loop; two feed a model by hand instead. Log lines
 * serve as counters of lists received and rows drawn, so a test notes the count first and waits
 * for it to grow. Signal spies and model testers check that updates arrive as single moves,
 * insertions, removals and changes, not as resets.
 */
#include "providers/provider_scope.h"
#include "screens/chat_list/avatar_preview.h"
#include "screens/chat_list/chat_list_filter_model.h"
#include "screens/chat_list/chat_list_model.h"
#include "screens/chat_list/chat_list_screen.h"
#include "screens/home/home_widgets.h"
#include "theme/app_theme.h"
#include "widgets/pull_to_refresh.h"

#include "tests/support/artifacts.h"

#include "tests/app/screens_home/home_fixture.h"

#include <QAbstractItemModelTester>
#include <QListView>
#include <QScrollArea>
#include <QWheelEvent>
#include <QPersistentModelIndex>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QApplication>
#include <QTest>
#include <QUuid>

#include <functional>

using yorv::test::HomeFixture;
using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

// What one onChatSelected call was given. The calls are kept in a list, so a test can also show
// that a gesture selected nothing.
struct Selection {
    QString chatId;
    QString name;
    std::optional<QString> contactId;
};

// The fixture owns the screen and records its selections. Helpers that take a chat id or a row
// count read the source model, while visibleNames() reads the filtered one the view shows.
class ChatListTest : public HomeFixture {
protected:
    void closeOwned() override { screen.reset(); }

    // Returns once the first list has been received. With waitForChats false the caller does its
    // own waiting, which the error test needs because its first read fails. A failed ASSERT in
    // here ends this helper only; the calling test goes on.
    void open(bool waitForChats = true)
    {
        ChatListScreen::Options options;
        options.isDesktop = true;
        options.onChatSelected = [this](const QString& id, const QString& name, const std::optional<QString>& contact) {
            selections.append({id, name, contact});
        };
        screen = std::make_unique<ChatListScreen>(std::move(options));
        screen->resize(350, 700);
        screen->show();
        if (waitForChats) {
            ASSERT_TRUE(waitUntil([&] { return loggedCount(QStringLiteral("✅ CHAT LIST: Received ")) > 0; }));
        }
    }

    // Waits until every row has its participant read.
    bool settled(int rows)
    {
        return waitUntil([&] {
            ChatListModel* model = screen->model();
            // The count is checked first: a model whose rows have not arrived has none that is
            // loading and would otherwise pass as settled.
            if (model->rowCount() != rows)
                return false;
            for (int i = 0; i < rows; ++i)
                if (model->index(i).data(ChatListModel::IsLoadingRole).toBool())
                    return false;
            return true;
        });
    }

    // Goes through the filter model, so order and number are those on show after a search.
    QStringList visibleNames() const
    {
        QStringList names;
        QAbstractItemModel* filter = screen->shownModel();
        for (int i = 0; i < filter->rowCount(); ++i)
            names << filter->index(i, 0).data(ChatListModel::NameRole).toString();
        return names;
    }

    // The row is looked up anew on each call, since chats change places between calls. An id that
    // is not listed gives row -1, and with it an invalid index and an invalid value.
    QVariant roleOf(const QString& chatId, int role) const
    {
        ChatListModel* model = screen->model();
        return model->index(model->rowOf(chatId)).data(role);
    }

    // A user whose stored row cannot be read back.
    void putUnreadableUser(const QString& id)
    {
        // Raw SQL, because the two time columns get text that is no time. Part of the id goes into
        // the user name to keep such users apart.
        runTask(database->customStatement(
            QStringLiteral("INSERT INTO users (id, username, display_name, preferred_theme, created_at, updated_at) "
                           "VALUES (?, ?, 'Broken', 'system', 'not a time', 'not a time')"),
            {SqlValue(id), SqlValue(QStringLiteral("broken_") + id.left(8))}));
    }

    // Turns the wheel up over the view by that many notches.
    static void wheelUp(QWidget* view, int notches)
    {
        // Qt counts wheel turns in eighths of a degree, and 120 is one notch of a common wheel. A
        // positive value turns towards the top.
        for (int i = 0; i < notches; ++i) {
            const QPointF at(view->width() / 2.0, view->height() / 2.0);
            QWheelEvent wheel(at, view->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(view, &wheel);
        }
    }

    // Presses on the view, drags down by that distance and, unless told
    // otherwise, lets go.
    static void dragDown(QWidget* view, const QPoint& from, int distance, bool release = true)
    {
        QTest::mousePress(view, Qt::LeftButton, {}, from);
        // The pull grows in steps of 10 px, so the view sees several moves as it would from a
        // hand. A distance that is no multiple of 10 ends the moves a little before the point of
        // release.
        for (int dy = 10; dy <= distance; dy += 10) {
            // A move has no button of its own; the held one goes into the second argument, without
            // which the view would take this for hovering.
            QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(0, dy)), view->mapToGlobal(QPointF(from + QPoint(0, dy))),
                             Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(view, &move);
        }
        // With release false the button stays down, and the caller has to send the release itself.
        if (release)
            QTest::mouseRelease(view, Qt::LeftButton, {}, from + QPoint(0, distance));
    }

    // One line is logged for each list received, so this number only grows and is compared with
    // one noted before the step under test.
    int reads() { return loggedCount(QStringLiteral("✅ CHAT LIST: Received ")); }

    std::unique_ptr<ChatListScreen> screen;
    QList<Selection> selections;
};

TEST_F(ChatListTest, SearchFindsDisplayAndUserNamesAndKeepsFailedLookups)
{
    const QString alice = newId(), bob = newId(), broken = newId();
    putUser(alice, QStringLiteral("Alice"), QStringLiteral("wonder"));
    putUser(bob, QStringLiteral("Bob"), QStringLiteral("alicia"));
    putUnreadableUser(broken);
    const QString missing = newId(); // no local row at all
    putChat({newId(), alice, {}, QStringLiteral("hi"), ago(10)});
    putChat({newId(), bob, {}, QStringLiteral("yo"), ago(20)});
    putChat({newId(), std::nullopt, QStringLiteral("Family"), QStringLiteral("dinner?"), ago(30)});
    putChat({newId(), broken, {}, QStringLiteral("?"), ago(40)});
    putChat({newId(), missing, {}, QStringLiteral("!"), ago(50)});
    // No participant, name, text or time at all: it is shown as "Group Chat" and stands below the
    // chats that have a time.
    putChat({newId(), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    open();
    ASSERT_TRUE(settled(6));
    EXPECT_EQ(visibleNames(), (QStringList{QStringLiteral("Alice"), QStringLiteral("Bob"), QStringLiteral("Family"),
                                            QStringLiteral("Unknown User"), QStringLiteral("Unknown User"),
                                            QStringLiteral("Group Chat")}));

    // The query is kept in lower case. Of the two rows named "Unknown User" only the failed
    // look-up stays whatever is typed; the missing user is filtered by that shown name, which does
    // not contain "ali".
    screen->setSearchText(QStringLiteral("ALI"));
    EXPECT_EQ(screen->searchQuery(), QStringLiteral("ali"));
    // Alice by her display name, Bob by his user name; the failed look-up stays.
    EXPECT_EQ(visibleNames(),
              (QStringList{QStringLiteral("Alice"), QStringLiteral("Bob"), QStringLiteral("Unknown User")}));

    screen->setSearchText(QStringLiteral("zzz"));
    EXPECT_EQ(visibleNames(), QStringList{QStringLiteral("Unknown User")});
    screen->setSearchText(QStringLiteral("unknown")); // the missing row matches by its shown name
    EXPECT_EQ(visibleNames().size(), 2);
    screen->setSearchText(QString());
    EXPECT_EQ(visibleNames().size(), 6);
}

TEST_F(ChatListTest, RowsCarryBadgeDotTimeAndAccessibleText)
{
    const QString me = newId(), peer = newId();
    putUser(peer, QStringLiteral("Dana"), QStringLiteral("dana"));
    const QString read = newId(), sent = newId(), fromPeer = newId(), busy = newId(), quiet = newId();
    // The list's clock stands still: a second of a loaded machine between the
    // writes and the look would move 59 s past the minute.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Ages and counts sit at the edges of their texts: 61 s reads "1m ago" and 59 s "Just now"; 0
    // unread gives no badge, 99 gives "99" and 100 gives "99+".
    putChat({read, peer, {}, QStringLiteral("seen it"), now.addSecs(-61), me, QStringLiteral("read"), 0});
    putChat({sent, peer, {}, QStringLiteral("on its way"), now.addSecs(-59), me, QStringLiteral("sent"), 99});
    // The status is "read", but the peer is the sender. The dot belongs to one's own messages, so
    // this row must show none.
    putChat({fromPeer, peer, {}, QStringLiteral("from them"), now.addSecs(-25 * 3600), peer, QStringLiteral("read"), 100});
    putChat({busy, peer, {}, QStringLiteral("x"), now.addSecs(-7200), me, QStringLiteral("delivered"), 1});
    putChat({quiet, peer, {}, std::nullopt, std::nullopt});
    open();
    // The same instant the writes were counted from, so the ages are exact however long opening
    // the screen took.
    screen->model()->setClock([now] { return now; });
    // The model needs this id to tell one's own messages from the peer's, and so to choose which
    // rows get a status dot.
    screen->model()->setCurrentUserId(me);
    ASSERT_TRUE(settled(5));

    const auto tile = [&](const QString& id) { return roleOf(id, ChatListModel::TileRole).value<ChatListTile>(); };
    EXPECT_EQ(tile(read).statusDot(), ChatListTile::StatusDot::Read);
    EXPECT_EQ(tile(read).time, QStringLiteral("1m ago"));
    EXPECT_EQ(tile(read).badgeText(), QString());
    EXPECT_EQ(tile(sent).statusDot(), ChatListTile::StatusDot::None);
    EXPECT_EQ(tile(sent).badgeText(), QStringLiteral("99"));
    EXPECT_EQ(tile(sent).time, QStringLiteral("Just now"));
    EXPECT_EQ(tile(fromPeer).statusDot(), ChatListTile::StatusDot::None);
    EXPECT_EQ(tile(fromPeer).badgeText(), QStringLiteral("99+"));
    EXPECT_EQ(tile(fromPeer).time, QStringLiteral("1d ago"));
    EXPECT_EQ(tile(busy).statusDot(), ChatListTile::StatusDot::Delivered);
    EXPECT_EQ(tile(quiet).lastMessage, QStringLiteral("No messages yet"));
    EXPECT_EQ(tile(quiet).time, QStringLiteral("Now"));

    // The parts are joined with commas, and one that does not apply is left out: the peer's
    // message has no status, and the read one has no unread count. Each of the two roles is
    // checked on one of these rows.
    const QString spoken = roleOf(fromPeer, Qt::AccessibleTextRole).toString();
    EXPECT_EQ(spoken, QStringLiteral("Dana, from them, 1d ago, 99+ unread messages"));
    EXPECT_EQ(roleOf(read, Qt::DisplayRole).toString(), QStringLiteral("Dana, seen it, 1m ago, read"));
    EXPECT_EQ(screen->listView()->accessibleName(), QStringLiteral("Conversations"));
}

TEST_F(ChatListTest, UpdatesMoveAndChangeRowsWithoutAReset)
{
    const QString peer = newId();
    putUser(peer, QStringLiteral("Eve"), QStringLiteral("eve"));
    QStringList ids;
    for (int i = 0; i < 5; ++i) {
        ids << newId();
        // The first chat made is the newest (100) and the last the oldest (500), so at the start
        // row i holds ids[i].
        putChat({ids.last(), peer, {}, QStringLiteral("m%1").arg(i), ago(100 + i * 100)});
    }
    open();
    ASSERT_TRUE(settled(5));
    // The testers check the rules of Qt's models at each signal. In Warning mode a breach is
    // logged and does not abort the run as Fatal would.
    QAbstractItemModelTester tester(screen->model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    QAbstractItemModelTester filterTester(screen->shownModel(), QAbstractItemModelTester::FailureReportingMode::Warning);
    QSignalSpy resets(screen->model(), &QAbstractItemModel::modelReset);
    QSignalSpy moves(screen->model(), &QAbstractItemModel::rowsMoved);
    QSignalSpy removals(screen->model(), &QAbstractItemModel::rowsRemoved);
    // Qt carries a persistent index along with its row. When the last chat goes to the top this
    // one passes from row 2 to row 3 and must still name ids[2]; the view's current index is
    // checked in the same way through the filter.
    const QPersistentModelIndex third(screen->model()->index(2));
    screen->listView()->setCurrentIndex(screen->shownModel()->index(2, 0));

    // The oldest conversation gets a new message and goes to the top.
    putChat({ids.last(), peer, {}, QStringLiteral("newest"), ago(1)});
    ASSERT_TRUE(waitUntil([&] { return screen->model()->chatIdAt(0) == ids.last(); }));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_GE(moves.count(), 1);
    EXPECT_EQ(third.data(ChatListModel::ChatIdRole).toString(), ids.at(2));
    EXPECT_EQ(screen->listView()->currentIndex().data(ChatListModel::ChatIdRole).toString(), ids.at(2));
    EXPECT_EQ(roleOf(ids.last(), ChatListModel::PreviewRole).toString(), QStringLiteral("newest"));

    // A new one is inserted, an archived one removed.
    const QString fresh = newId();
    putChat({fresh, peer, {}, QStringLiteral("fresh"), ago(0)});
    ASSERT_TRUE(waitUntil([&] { return screen->model()->rowCount() == 6 && screen->model()->chatIdAt(0) == fresh; }));
    // The archiving shows up with the next list read, and the putChat after it brings that about.
    // The expected count is the 6 rows from before less the archived one.
    runTask(database->customStatement(QStringLiteral("UPDATE chats SET is_archived = 1 WHERE id = ?"), {SqlValue(ids.at(0))}));
    putChat({fresh, peer, {}, QStringLiteral("fresher"), ago(0)}); // a write the watcher hears
    ASSERT_TRUE(waitUntil([&] { return screen->model()->rowCount() == 5; }));
    EXPECT_EQ(removals.count(), 1);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(screen->model()->rowOf(ids.at(0)), -1);
}

// A message arriving in one of many conversations changes that one tile;
// the others are neither built again nor announced as changed.
TEST_F(ChatListTest, AChangedRowUpdatesItsOwnTileOnly)
{
    // Far more rows than a view 700 px high can show, so a count of drawn rows under 20 proves
    // that rows off screen were not drawn.
    constexpr int kChats = 40;
    QList<ChatSpec> specs;
    for (int i = 0; i < kChats; ++i) {
        const QString peer = newId();
        putUser(peer, QStringLiteral("Contact %1").arg(i), QStringLiteral("contact%1").arg(i));
        specs.append({newId(), peer, {}, QStringLiteral("text %1").arg(i), ago(100 + i)});
        putChat(specs.last());
    }
    open();
    ASSERT_TRUE(settled(kChats));
    // Grabbing paints the visible rows at once, so their log lines are there to be counted.
    screen->grab();
    // A line for each row drawn, not for each of the many rows off screen.
    const int drawnLines = loggedCount(QStringLiteral("🔍 CHAT TILE DEBUG"));
    EXPECT_GT(drawnLines, 0);
    EXPECT_LT(drawnLines, kChats / 2);
    QSignalSpy changed(screen->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy resets(screen->model(), &QAbstractItemModel::modelReset);
    const int received = loggedCount(QStringLiteral("✅ CHAT LIST: Received "));

    // Cases in order: each changes one chat and expects that row alone to change.
    const struct {
        const char* what;
        // A position in specs, which is also the row at the start, as the ages rise with i.
        int chat;
        std::function<void(ChatSpec&)> change;
    } cases[] = {
        {"an unread message counted", 17, [](ChatSpec& spec) { spec.unreadCount = 1; }},
        {"a new preview in place", 3, [](ChatSpec& spec) { spec.lastMessageText = QStringLiteral("edited"); }},
        {"a newer message that moves it to the top", 30,
         [](ChatSpec& spec) {
             spec.lastMessageText = QStringLiteral("newest");
             spec.lastMessageAt = ago(1);
         }},
    };
    // Moved on after each case, so that no case can pass on a list that an earlier one brought.
    int emissions = received;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        changed.clear();
        const int built = screen->model()->tilesBuilt();
        // A reference, so the change stays in specs. The write sends the whole chat, and the
        // checks below compare with the same values.
        ChatSpec& spec = specs[c.chat];
        c.change(spec);
        putChat(spec);
        ASSERT_TRUE(waitUntil([&] { return loggedCount(QStringLiteral("✅ CHAT LIST: Received ")) > emissions; }));
        emissions = loggedCount(QStringLiteral("✅ CHAT LIST: Received "));
        EXPECT_EQ(screen->model()->tilesBuilt(), built + 1) << "the changed tile alone is built again";
        // Every changed index named this one chat.
        ASSERT_FALSE(changed.isEmpty());
        for (const QList<QVariant>& signal : std::as_const(changed)) {
            // The spy holds plain indexes, which do not follow a row. In the moving case they name
            // the right chat only if it already stood in its final place when the change was
            // announced.
            const QModelIndex from = signal.at(0).toModelIndex();
            const QModelIndex to = signal.at(1).toModelIndex();
            // A signal that spanned several rows would also announce neighbours that did not
            // change.
            EXPECT_EQ(from.row(), to.row());
            EXPECT_EQ(from.data(ChatListModel::ChatIdRole).toString(), spec.id);
        }
        EXPECT_EQ(roleOf(spec.id, ChatListModel::PreviewRole).toString(), spec.lastMessageText.value_or(QString()));
        EXPECT_EQ(roleOf(spec.id, ChatListModel::UnreadCountRole).toInt(), spec.unreadCount);
    }
    // The third case gave this chat an age of 1, while the others start at 100, so it now leads
    // the list.
    EXPECT_EQ(screen->model()->chatIdAt(0), specs.at(30).id);
    EXPECT_EQ(resets.count(), 0);
    // At most one more line for each tile built again.
    EXPECT_LE(loggedCount(QStringLiteral("🔍 CHAT TILE DEBUG")), drawnLines + 3);
}

TEST_F(ChatListTest, TimeTextsMoveOnAsTimePasses)
{
    const QString chat = newId();
    const QDateTime sent = ago(10);
    putChat({chat, std::nullopt, QStringLiteral("Club"), QStringLiteral("hi"), sent});
    open();
    ASSERT_TRUE(settled(1));
    EXPECT_EQ(roleOf(chat, ChatListModel::TimeRole).toString(), QStringLiteral("Just now"));
    QSignalSpy changed(screen->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy resets(screen->model(), &QAbstractItemModel::modelReset);
    // Two hours and five seconds after the message, which is shown in whole hours. Setting the
    // clock is enough to renew the time texts; the one row's new text gives exactly one signal.
    screen->model()->setClock([sent] { return sent.addSecs(2 * 3600 + 5); });
    EXPECT_EQ(roleOf(chat, ChatListModel::TimeRole).toString(), QStringLiteral("2h ago"));
    EXPECT_EQ(changed.count(), 1);
    screen->model()->refreshTimes(); // nothing new: no change
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(resets.count(), 0);
}

TEST_F(ChatListTest, AContactStoredLaterReplacesUnknownUser)
{
    const QString peer = newId(), chat = newId();
    putChat({chat, peer, {}, QStringLiteral("hello"), ago(5)});
    open();
    ASSERT_TRUE(settled(1));
    EXPECT_EQ(roleOf(chat, ChatListModel::NameRole).toString(), QStringLiteral("Unknown User"));
    // With no contact found the role answers an invalid value and not the participant's id.
    EXPECT_FALSE(roleOf(chat, ChatListModel::ContactIdRole).isValid());

    putUser(peer, QStringLiteral("Frank"), QStringLiteral("frank"));
    putChat({chat, peer, {}, QStringLiteral("hello again"), ago(1)});
    ASSERT_TRUE(waitUntil([&] { return roleOf(chat, ChatListModel::NameRole).toString() == QStringLiteral("Frank"); }));
    EXPECT_EQ(roleOf(chat, ChatListModel::ContactIdRole).toString(), peer);
}

// The model fed lists of chats directly: new chats side by side go in as one
// insertion, neighbours that leave go as one removal, the order follows the
// list, and a contact read rebuilds only the rows of that contact.
TEST_F(ChatListTest, RunsOfChatsComeAndGoTogetherAndAContactTouchesOnlyItsRows)
{
    const QString shared = newId();
    putUser(shared, QStringLiteral("Hana"), QStringLiteral("hana"));
    // Only the participant differs between these chats. They have no time or text, so the order
    // expected later is that of the lists handed over.
    const auto chatWith = [](const QString& participant) {
        Chat chat;
        chat.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        chat.type = QStringLiteral("direct");
        chat.participantId = participant;
        return chat;
    };
    ChatListModel model(ProviderScope::root());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    const auto ids = [&model] {
        QStringList found;
        for (int i = 0; i < model.rowCount(); ++i)
            found << model.chatIdAt(i);
        return found;
    };
    const auto idsOf = [](const QList<Chat>& chats) {
        QStringList found;
        for (const Chat& chat : chats)
            found << chat.id;
        return found;
    };

    QList<Chat> first{chatWith(newId()), chatWith(shared), chatWith(newId())};
    model.setChats(first);
    EXPECT_EQ(inserted.count(), 1);
    // Thirty new chats before the first, thirty between the others, one of
    // them the shared contact's second.
    QList<Chat> grown;
    for (int i = 0; i < 30; ++i)
        grown << chatWith(newId());
    grown << first.at(0);
    // Positions in grown: 0 to 29 are new, 30 is the first old chat, 31 to 60 are new, and 61 and
    // 62 are the other old ones. With i == 7 the shared contact's second chat lands at 31 + 7 =
    // 38.
    for (int i = 0; i < 30; ++i)
        grown << chatWith(i == 7 ? shared : newId());
    grown << first.at(1) << first.at(2);
    inserted.clear();
    model.setChats(grown);
    EXPECT_EQ(inserted.count(), 2) << "one insertion per run of new chats";
    EXPECT_EQ(ids(), idsOf(grown));
    // The look-up by id must agree with the list for each row, including the old ones that the
    // insertions pushed down.
    for (const Chat& chat : std::as_const(grown))
        EXPECT_EQ(model.rowOf(chat.id), int(idsOf(grown).indexOf(chat.id)));

    // The shared contact's two rows settle; no other row is built again.
    ASSERT_TRUE(waitUntil([&] {
        return model.index(model.rowOf(first.at(1).id)).data(ChatListModel::NameRole).toString() == QStringLiteral("Hana")
               && model.index(model.rowOf(grown.at(38).id)).data(ChatListModel::NameRole).toString() == QStringLiteral("Hana");
    }));
    // All contacts have to be done, the unknown ones too. A late look-up would build a tile after
    // the count is taken and be blamed on the renamed contact.
    ASSERT_TRUE(waitUntil([&] {
        for (int i = 0; i < model.rowCount(); ++i)
            if (model.index(i).data(ChatListModel::IsLoadingRole).toBool())
                return false;
        return true;
    }));
    putUser(shared, QStringLiteral("Hana Renamed"), QStringLiteral("hana"));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    const int built = model.tilesBuilt();
    // The new name is already stored; this makes the provider of that one contact read it again.
    ProviderScope::root().invalidate(userProvider, shared);
    ASSERT_TRUE(waitUntil([&] {
        return model.index(model.rowOf(first.at(1).id)).data(ChatListModel::NameRole).toString()
               == QStringLiteral("Hana Renamed");
    }));
    // Each of the two rows once per state the read passes (under way, read).
    EXPECT_LE(model.tilesBuilt(), built + 4);
    // A set, since a row may be announced more than once. The rows do not move here, so the
    // indexes kept by the spy still name the same chats.
    QSet<QString> announced;
    for (const QList<QVariant>& signal : std::as_const(changed))
        announced.insert(signal.at(0).toModelIndex().data(ChatListModel::ChatIdRole).toString());
    EXPECT_EQ(announced, (QSet<QString>{first.at(1).id, grown.at(38).id}));

    // Ten neighbours leave together, and one on its own.
    QList<Chat> shrunk = grown;
    // Positions 40 to 49 lie within one run of new chats, behind the shared contact's at 38. The
    // later run goes first, so that position 3 still means the same chat.
    shrunk.remove(40, 10);
    shrunk.removeAt(3);
    removed.clear();
    model.setChats(shrunk);
    EXPECT_EQ(removed.count(), 2);
    EXPECT_EQ(ids(), idsOf(shrunk));
}

// Lists that say which chats were read again touch only those rows, and
// leave the model as a fresh one given the whole list: the same rows in the
// same order with the same tiles. A row whose chat reads the same is not
// announced; a chat moving down is one move, not one of every row it passes.
TEST_F(ChatListTest, AListSayingWhatWasReadAgainEndsAsTheWholeList)
{
    // Minutes from noon UTC on 1 May 2024; at(-25) is 11:35 of that day.
    const auto at = [](int minutes) {
        return DateTime::fromMicrosecondsSinceEpoch(DateTime::utc(2024, 5, 1, 12).microsecondsSinceEpoch()
                                                    + minutes * 60'000'000LL);
    };
    // Noon on the day after, and standing still, so two models asked one after the other give the
    // same time texts.
    const auto clock = [] { return QDateTime(QDate(2024, 5, 2), QTime(12, 0), Qt::UTC); };
    QHash<QString, Chat> stored;
    QStringList ids; // in the order made
    // Name and text carry the chat's number in ids, so ids[8] is "Group 8". Both stored and ids
    // are filled, and ids keeps its order when chats change places later.
    const auto make = [&](int minutes) {
        Chat chat;
        chat.id = newId();
        chat.type = QStringLiteral("group");
        chat.name = QStringLiteral("Group %1").arg(ids.size());
        chat.lastMessageText = QStringLiteral("text %1").arg(ids.size());
        chat.lastMessageAt = at(minutes);
        stored.insert(chat.id, chat);
        ids.append(chat.id);
        return chat.id;
    };
    // The list as it should stand after a write, without the archived chats. The hash has no order
    // of its own, so the sort decides all of it.
    const auto listed = [&stored] {
        QList<Chat> chats;
        for (const Chat& chat : std::as_const(stored))
            if (!chat.isArchived)
                chats.append(chat);
        std::sort(chats.begin(), chats.end(), listedBefore);
        return chats;
    };
    for (int i = 0; i < 8; ++i)
        make(-10 * i);

    ChatListModel model(ProviderScope::root());
    model.setClock(clock);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    ChatListChange last = ChatListChange::whole(listed());
    model.setChats(last);
    // The chats announced as changed, named as the signal goes out.
    QSet<QString> announced;
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &model, [&announced](const QModelIndex& from, const QModelIndex& to) {
        for (int row = from.row(); row <= to.row(); ++row)
            announced.insert(from.model()->index(row, 0).data(ChatListModel::ChatIdRole).toString());
    });
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

    const struct {
        const char* what;
        // Writes the stored chats; answers the ids written and those whose
        // row shows something new.
        std::function<std::pair<QStringList, QSet<QString>>()> write;
        // Counted in signals and not in rows: two new chats side by side are one insertion.
        int moves, insertions, removals;
    } steps[] = {
        {"a new message moves a chat up",
         [&] {
             stored[ids[5]].lastMessageAt = at(5);
             stored[ids[5]].lastMessageText = QStringLiteral("newest");
             return std::pair{QStringList{ids[5]}, QSet<QString>{ids[5]}};
         },
         1, 0, 0},
        {"a new chat at the top", [&] { const QString id = make(10); return std::pair{QStringList{id}, QSet<QString>{}}; }, 0, 1, 0},
        {"two new chats side by side in the middle",
         [&] {
             // They fall between ids[2] at -20 and ids[3] at -30, with a above b. The ids are
             // answered in the other order, which must not split the run or turn it round.
             const QString a = make(-25), b = make(-26);
             return std::pair{QStringList{b, a}, QSet<QString>{}};
         },
         0, 1, 0},
        {"a chat archived", [&] { stored[ids[2]].isArchived = true; return std::pair{QStringList{ids[2]}, QSet<QString>{}}; }, 0, 0, 1},
        {"a chat written but reading the same", [&] { return std::pair{QStringList{ids[3]}, QSet<QString>{}}; }, 0, 0, 0},
        {"a pinned chat goes first",
         [&] {
             // The row moves but its tile reads as before, so no chat is expected among those
             // announced.
             stored[ids[7]].isPinned = true;
             return std::pair{QStringList{ids[7]}, QSet<QString>{}};
         },
         1, 0, 0},
        {"a chat moves down past others while another moves up",
         [&] {
             // At -65 the chat falls behind ids[6], until now the last at -60. That one rises to
             // 7, between ids[8] at 10 and ids[5] at 5. Two moves do for both, although ids[0]
             // passes most of the list.
             stored[ids[0]].lastMessageAt = at(-65);
             stored[ids[0]].unreadCount = 2;
             stored[ids[6]].lastMessageAt = at(7);
             return std::pair{QStringList{ids[0], ids[6]}, QSet<QString>{ids[0], ids[6]}};
         },
         2, 0, 0},
        {"neighbours moving down together, one archived, one back from the archive",
         [&] {
             // Both go below ids[0] at -65 and end the list, one move each. ids[2] comes back with
             // its old time of -20 as an insertion, so it is not among the rows announced as
             // changed.
             stored[ids[8]].lastMessageAt = at(-80);
             stored[ids[5]].lastMessageAt = at(-81);
             stored[ids[4]].isArchived = true;
             stored[ids[2]].isArchived = false;
             return std::pair{QStringList{ids[8], ids[5], ids[4], ids[2]}, QSet<QString>{ids[8], ids[5]}};
         },
         2, 1, 1},
        {"the time of a chat with no message yet",
         [&] {
             // Losing its time gives the chat another place and another time text, so it moves
             // once and is announced, though its message stays the same.
             stored[ids[1]].lastMessageAt.reset();
             return std::pair{QStringList{ids[1]}, QSet<QString>{ids[1]}};
         },
         1, 0, 0},
    };
    // Writes each row as one line from the id and the parts of its tile, so a failed comparison
    // prints the rows that differ.
    const auto rowsOf = [](const ChatListModel& m) {
        QStringList rows;
        for (int i = 0; i < m.rowCount(); ++i) {
            const QModelIndex index = m.index(i);
            const auto tile = index.data(ChatListModel::TileRole).value<ChatListTile>();
            rows << index.data(ChatListModel::ChatIdRole).toString() + QLatin1Char(' ') + tile.name + QLatin1Char(' ')
                        + tile.lastMessage + QLatin1Char(' ') + tile.time + QLatin1Char(' ')
                        + QString::number(tile.unreadCount) + QLatin1Char(' ') + tile.avatarId;
        }
        return rows;
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The write has to come before listed() is called below, since it changes the stored chats
        // that listed() reads.
        const auto [written, shown] = step.write();
        announced.clear();
        for (auto* spy : {&moved, &inserted, &removed})
            spy->clear();
        // The change carries the full new list as well as the delta; the delta only says which
        // part of it was read again.
        ChatListChange next{.chats = listed(), .serial = ChatListChange::nextSerial(), .delta = ChatListDelta{}};
        // Names the list the model holds at this moment, from which the delta is counted. This is
        // why last is replaced at the end of each step.
        next.delta->since = last.serial;
        next.delta->readAgain = written;
        // The places of the written chats in the new list, in rising order. An archived chat is no
        // longer listed, so it is named in readAgain but has no place here.
        for (qsizetype i = 0; i < next.chats.size(); ++i)
            if (written.contains(next.chats.at(i).id))
                next.delta->placedAt.append(i);
        model.setChats(next);

        // A new model given the same list without a delta shows what the updated one must look
        // like. It needs the same clock, or the time texts could differ.
        ChatListModel whole(ProviderScope::root());
        whole.setClock(clock);
        whole.setChats(next.chats);
        EXPECT_EQ(rowsOf(model).join(QLatin1Char('\n')).toStdString(), rowsOf(whole).join(QLatin1Char('\n')).toStdString());
        EXPECT_EQ(announced, shown);
        EXPECT_EQ(moved.count(), step.moves);
        EXPECT_EQ(inserted.count(), step.insertions);
        EXPECT_EQ(removed.count(), step.removals);
        last = next;
    }
    // Spied on from before the first step and never cleared, so it speaks for all of them.
    EXPECT_EQ(resets.count(), 0);
}

TEST_F(ChatListTest, TapSelectsAndAvatarTapPreviews)
{
    const QString peer = newId(), chat = newId();
    putUser(peer, QStringLiteral("Gina"), QStringLiteral("gina"));
    putChat({chat, peer, {}, QStringLiteral("hey"), ago(5)});
    open();
    ASSERT_TRUE(settled(1));
    QListView* list = screen->listView();
    const QRect row = list->visualRect(screen->shownModel()->index(0, 0));

    // The click goes to the middle of the rectangle the tile works out for its avatar within the
    // row. It must open the preview and leave the conversation unselected.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, ChatListTile::avatarRect(row).center());
    EXPECT_TRUE(selections.isEmpty());
    auto* preview = screen->window()->findChild<AvatarPreview*>();
    ASSERT_NE(preview, nullptr);
    QTest::mouseClick(preview, Qt::LeftButton);

    // Sixty pixels right of the middle of the row, well away from the avatar.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center() + QPoint(60, 0));
    ASSERT_EQ(selections.size(), 1);
    EXPECT_EQ(selections.first().chatId, chat);
    EXPECT_EQ(selections.first().name, QStringLiteral("Gina"));
    EXPECT_EQ(selections.first().contactId, peer);

    screen->setSelectedChatId(chat);
    EXPECT_TRUE(roleOf(chat, ChatListModel::TileRole).value<ChatListTile>().isSelected);
}

TEST_F(ChatListTest, EmptyStateRefreshReadsTheChatsAgain)
{
    open();
    auto* states = screen->findChild<QStackedWidget*>(QStringLiteral("chat_list_states"));
    ASSERT_TRUE(waitUntil([&] { return states->currentWidget()->objectName() == QStringLiteral("chat_list_empty"); }));
    const int before = loggedCount(QStringLiteral("✅ CHAT LIST: Received "));
    putChat({newId(), std::nullopt, QStringLiteral("Team"), QStringLiteral("standup"), ago(5)});
    // putChat is heard anyway; the button reads once more on top.
    ASSERT_TRUE(waitUntil([&] { return screen->model()->rowCount() == 1; }));
    // Noted only when the written chat is on show, so the wait below asks for a list beyond the
    // one that brought it.
    const int afterWrite = loggedCount(QStringLiteral("✅ CHAT LIST: Received "));
    EXPECT_GT(afterWrite, before);
    // Calls the refresh itself, without a click on the button.
    screen->_refreshChats();
    ASSERT_TRUE(waitUntil([&] { return loggedCount(QStringLiteral("✅ CHAT LIST: Received ")) > afterWrite; }));
    EXPECT_EQ(states->currentWidget(), screen->listView());
}

// The empty state is a box of the window's height less 200 that a turn of
// the wheel past its top pulls down: the indicator spins until the chats
// are read again. The list is pulled by a drag; a short drag refreshes
// nothing, and the release of a pull opens no conversation.
TEST_F(ChatListTest, PullingTheEmptyStateOrTheListDownReadsTheChatsAgain)
{
    open();
    auto* states = screen->findChild<QStackedWidget*>(QStringLiteral("chat_list_states"));
    auto* empty = screen->findChild<QScrollArea*>(QStringLiteral("chat_list_empty"));
    ASSERT_NE(empty, nullptr);
    ASSERT_TRUE(waitUntil([&] { return states->currentWidget() == empty; }));
    // Compared with the height of the window and not of the list, as the box takes its size from
    // there.
    EXPECT_EQ(empty->widget()->height(), screen->window()->height() - 200);
    EXPECT_EQ(empty->widget()->findChild<EmptyStateView*>()->textLabel()->text(),
              QStringLiteral("Pull down to refresh or tap the message button"));

    PullToRefresh* emptyPull = screen->emptyPull();
    QSignalSpy emptyStarts(emptyPull, &PullToRefresh::refreshStarted);
    // One notch is not far enough; the indicator shows and goes again.
    wheelUp(empty->viewport(), 1);
    EXPECT_TRUE(emptyPull->indicator()->isVisible());
    EXPECT_EQ(emptyStarts.size(), 0);
    // The short pull has to be over first, or its distance could count towards the next one.
    ASSERT_TRUE(waitUntil([&] { return !emptyPull->indicator()->isVisible(); }));
    const int beforeWheel = reads();
    // Three notches pass the trigger that one fell short of, and start a single refresh.
    wheelUp(empty->viewport(), 3);
    EXPECT_EQ(emptyStarts.size(), 1);
    EXPECT_TRUE(emptyPull->isRefreshing());
    EXPECT_TRUE(emptyPull->indicator()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return reads() > beforeWheel; }));
    // There is no separate wait: once the new list has been seen, the refresh must be over and the
    // indicator gone.
    EXPECT_FALSE(emptyPull->isRefreshing());
    EXPECT_FALSE(emptyPull->indicator()->isVisible());

    const QString peer = newId(), chat = newId();
    putUser(peer, QStringLiteral("Gina"), QStringLiteral("gina"));
    putChat({chat, peer, {}, QStringLiteral("hey"), ago(5)});
    ASSERT_TRUE(settled(1));
    ASSERT_EQ(states->currentWidget(), screen->listView());
    QWidget* rows = screen->listView()->viewport();
    const QPoint onRow = screen->listView()->visualRect(screen->shownModel()->index(0, 0)).center() + QPoint(60, 0);
    PullToRefresh* listPull = screen->listPull();
    QSignalSpy listStarts(listPull, &PullToRefresh::refreshStarted);

    // The 60 px of the drag count as 30 px of pull, which is below the trigger.
    dragDown(rows, onRow, 60);
    EXPECT_EQ(listStarts.size(), 0) << "30 px of pull is short of the trigger";
    EXPECT_TRUE(selections.isEmpty()) << "the release of a pull is no tap";

    // The button stays down, so the indicator remains in view while the pictures are taken in both
    // themes.
    dragDown(rows, onRow, 200, false);
    EXPECT_TRUE(listPull->indicator()->isVisible());
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        ASSERT_TRUE(settled(1));
        screen->grab().save(yorv::test::artifactsDir()
                            + (dark ? QStringLiteral("/chat_list_pull_dark.png") : QStringLiteral("/chat_list_pull_light.png")));
    }
    // The theme holds for the whole application; left dark, it would carry over into later tests.
    AppTheme::apply(AppTheme::lightTheme());
    // Noted just before the release, so lists received while the themes changed do not count as
    // the refresh.
    const int beforeDrag = reads();
    QTest::mouseRelease(rows, Qt::LeftButton, {}, onRow + QPoint(0, 200));
    EXPECT_EQ(listStarts.size(), 1);
    // Both conditions are needed: a list must have arrived, and the pull must have ended before
    // its indicator is looked at.
    ASSERT_TRUE(waitUntil([&] { return reads() > beforeDrag && !listPull->isRefreshing(); }));
    EXPECT_FALSE(listPull->indicator()->isVisible());
    EXPECT_TRUE(selections.isEmpty());

    // A plain tap still opens the row.
    ASSERT_TRUE(settled(1));
    QTest::mouseClick(rows, Qt::LeftButton, {}, onRow);
    ASSERT_EQ(selections.size(), 1);
    EXPECT_EQ(selections.first().chatId, chat);
}

// Each loaded row logs its name and unread count at debug level when drawn.
TEST_F(ChatListTest, EachLoadedRowLogsItsUnreadCount)
{
    const QString peer = newId();
    putUser(peer, QStringLiteral("Hana"), QStringLiteral("hana"));
    // The last two values are the status and the unread count; the 4 has to turn up in the logged
    // line.
    putChat({newId(), peer, {}, QStringLiteral("hi"), ago(5), peer, QStringLiteral("delivered"), 4});
    open();
    ASSERT_TRUE(settled(1));
    screen->grab(); // draws the row
    EXPECT_TRUE(waitUntil([&] { return logged(QStringLiteral("🔍 CHAT TILE DEBUG: Hana - unreadCount: 4")); }));
}

// The chats are read again when the window comes back: un-minimised, or
// shown again after being hidden; hiding it reads nothing.
TEST_F(ChatListTest, TheWindowComingBackReadsTheChatsAgain)
{
    open();
    const auto resumed = [&] { return loggedCount(QStringLiteral("📱 Chat list resumed - refreshing chats")); };
    const int before = reads();
    screen->hide();
    // Two rounds, so that events posted while the first is handled get their turn too before the
    // test concludes that hiding refreshed nothing.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(resumed(), 0);
    screen->show();
    // Exactly one more line is expected for each return of the window, here after hiding and below
    // after minimising.
    ASSERT_TRUE(waitUntil([&] { return resumed() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return reads() > before; }));

    screen->showMinimized();
    QCoreApplication::processEvents();
    screen->showNormal();
    ASSERT_TRUE(waitUntil([&] { return resumed() == 2; }));
}

TEST_F(ChatListTest, AFailingReadShowsTheErrorAndRetries)
{
    putChat({newId(), std::nullopt, QStringLiteral("Team"), QStringLiteral("hi"), ago(5)});
    // With the table under another name each read of the chats fails, while the stored chat is
    // kept for the retry.
    runTask(database->customStatement(QStringLiteral("ALTER TABLE chats RENAME TO chats_away")));
    open(false);
    auto* states = screen->findChild<QStackedWidget*>(QStringLiteral("chat_list_states"));
    auto* error = screen->findChild<EmptyStateView*>(QStringLiteral("chat_list_error"));
    ASSERT_TRUE(waitUntil([&] { return states->currentWidget() == error; }));
    EXPECT_EQ(error->titleLabel()->text(), QStringLiteral("Error loading conversations"));
    // The title is fixed, but the text below it depends on the failure, so it is only required not
    // to be empty.
    EXPECT_FALSE(error->textLabel()->text().isEmpty());

    runTask(database->customStatement(QStringLiteral("ALTER TABLE chats_away RENAME TO chats")));
    // Renaming the table back does not have to bring the list by itself; the retry button asks for
    // the read.
    screen->findChild<QPushButton*>(QStringLiteral("chat_list_retry"))->click();
    ASSERT_TRUE(waitUntil([&] { return states->currentWidget() == screen->listView(); }));
    EXPECT_EQ(screen->model()->rowCount(), 1);
}

TEST_F(ChatListTest, HostileNamesAndHugeTextsShowSafely)
{
    const QString peer = newId(), chat = newId(), huge = newId();
    // U+202E turns the text after it from right to left, so "txt.exe" would be drawn as "exe.txt".
    // It is dropped along with the bell character U+0007, and the letters keep their stored order.
    putUser(peer, QStringLiteral("Mallory\u202Etxt.exe\u0007"), QStringLiteral("mallory"));
    putChat({chat, peer, {}, QStringLiteral("line\nbreak\u202Edesrever"), ago(5)});
    makeChat(huge);
    // 102,400 characters, used as both name and message. The name must come out of the model with
    // at most 300.
    const QString big(100 * 1024, QChar(u'w'));
    // Clearing the participant makes this a chat shown by its own name, so the long text is what
    // the name role has to deal with.
    runTask(database->customStatement(
        QStringLiteral("UPDATE chats SET participant_id = NULL, name = ?, last_message_text = ?, last_message_at = ? "
                       "WHERE id = ?"),
        {SqlValue(big), SqlValue(big), SqlValue(DateTime::nowUtc().toSqlText()), SqlValue(huge)}));
    open();
    ASSERT_TRUE(settled(2));
    EXPECT_EQ(roleOf(chat, ChatListModel::NameRole).toString(), QStringLiteral("Mallorytxt.exe"));
    // A line break becomes a space, because the preview is a single line, while the direction mark
    // goes without leaving one.
    EXPECT_EQ(roleOf(chat, ChatListModel::PreviewRole).toString(), QStringLiteral("line breakdesrever"));
    EXPECT_LE(roleOf(huge, ChatListModel::NameRole).toString().size(), 300);
    screen->setSearchText(QStringLiteral("www"));
    // The shortened name still matches, and the other chat has no "www" in its names.
    EXPECT_EQ(visibleNames().size(), 1);
    const QImage image = screen->grab().toImage(); // paints every row
    EXPECT_FALSE(image.isNull());
}

} // namespace
