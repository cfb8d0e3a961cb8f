/*
 * Drives the user search screen against a real backend process: accounts are signed up through the
 * client, a query is typed into the field, and the rows, the empty state and the signals are
 * compared with what the server holds. A test creates the other accounts first and signs in its
 * own user after them, because a sign-up also replaces the session the client works under. Then
 * open() shows the screen, and type() waits for searchFinished so that results are read only once
 * a search has ended. Rows needed in bulk skip the client and go straight into the server's SQLite
 * file.
 */
#include "screens/home/home_widgets.h"
#include "screens/new_chat/new_chat_screen.h"

#include "backend/supabase_client.h"
#include "tests/app/screens_home/home_fixture.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/test_client.h"

#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

#include <sqlite3.h>

using yorv::backend::SupabaseClient;
using yorv::test::HomeFixture;
using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

// Backend work of the fixture, each a named coroutine (no temporaries in
// an awaited expression).
QCoro::Task<QString> signUp(QString username)
{
    SupabaseClient& client = SupabaseClient::instance();
    const QString email = username + QStringLiteral("@yorv.chat");
    const QString password = QStringLiteral("Secret-pass-123");
    const QJsonObject metadata{{QStringLiteral("username"), username}};
    auto session = co_await client.auth().signUp(email, password, metadata);
    // A refused sign-up ends the coroutine with an exception instead of an id, so account() never
    // builds a profile around an empty one.
    if (!session.ok())
        throw std::runtime_error(session.error().toString().toStdString());
    const QString id = session->user.id;
    co_return id;
}

QCoro::Task<void> insertProfile(QJsonObject profile)
{
    // Runs under the session the sign-up has just left in the client, so the row is inserted by
    // the account it belongs to.
    const yorv::backend::QueryBuilder insert = SupabaseClient::instance().from(QStringLiteral("profiles")).insert(profile);
    auto result = co_await insert.execute();
    if (!result.ok())
        throw std::runtime_error(result.error().toString().toStdString());
}

class NewChatScreenTest : public HomeFixture {
protected:
    // The server has to run before the client is initialised with its URL and key. If the
    // assertion fails, GoogleTest skips the test body but still calls TearDown().
    void SetUp() override
    {
        HomeFixture::SetUp();
        ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();
        yorv::test::initializeTestClient(backend.url(), backend.anonKey());
    }

    // The client is one shared instance, so it is shut down after each test and the next SetUp()
    // can point it at another server. That happens before the server stops, not after.
    void TearDown() override
    {
        HomeFixture::TearDown();
        SupabaseClient::shutdown();
        backend.stop();
    }

    // reset() on an empty pointer does nothing, so a test that never opened a screen passes
    // through here as well.
    void closeOwned() override { screen.reset(); }

    // A real account with its profile; the client is left signed in as it.
    QString account(const QString& username, std::optional<QString> displayName)
    {
        // The sign-up comes first because it yields the id that keys the profile row.
        const QString id = runTask(signUp(username));
        QJsonObject profile{{QStringLiteral("id"), id}, {QStringLiteral("username"), username}};
        // A missing display name is sent as an explicit JSON null, which is what a default
        // QJsonValue holds.
        profile.insert(QStringLiteral("display_name"), displayName ? QJsonValue(*displayName) : QJsonValue());
        runTask(insertProfile(profile));
        return id;
    }

    // Signs up the user of the screen last, so the session is theirs.
    QString signInAsMe(const QString& username = QStringLiteral("alexander"))
    {
        // The same id is used on both sides: account() leaves the backend session with it, and
        // makeCurrentUser() tells the fixture.
        me = account(username, QStringLiteral("Me Myself"));
        makeCurrentUser(me, username);
        return me;
    }

    // Profiles written straight into the server's store, for bulk rows.
    void directProfiles(const QStringList& usernames)
    {
        // These users have a profile row but no auth account, and the client's session is not
        // touched by creating them.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(backend.databasePath().toUtf8().constData(), &db), SQLITE_OK);
        for (const QString& name : usernames) {
            // The two-argument arg() fills both places in one pass, so a "%1" inside a name would
            // not be replaced a second time.
            const QString sql =
                QStringLiteral("INSERT INTO profiles (id, username, display_name, created_at, updated_at) "
                               "VALUES ('%1', '%2', NULL, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')")
                    .arg(newId(), name);
            char* error = nullptr;
            ASSERT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error), SQLITE_OK) << error;
        }
        sqlite3_close(db);
    }

    void open()
    {
        screen = std::make_unique<NewChatScreen>();
        screen->resize(480, 640);
        screen->show();
    }

    // Types like a user and waits for the one search the pause lets through.
    void type(const QString& text)
    {
        // The spy exists before the first key is sent, so even a search that ends at once is
        // counted. Clearing first makes the new text replace the previous query instead of
        // extending it.
        QSignalSpy finished(screen.get(), &NewChatScreen::searchFinished);
        screen->searchField()->clear();
        QTest::keyClicks(screen->searchField(), text);
        ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }));
    }

    QStringList usernames() const
    {
        // Sorted here, so the expectations do not depend on the order in which rows arrive.
        QStringList names;
        for (const UserSearchResult& result : screen->searchResults())
            names << result.username;
        names.sort();
        return names;
    }

    QString emptyTitle() const { return screen->findChild<EmptyStateView*>()->titleLabel()->text(); }
    QString emptyText() const { return screen->findChild<EmptyStateView*>()->textLabel()->text(); }

    // GoogleTest builds a new fixture object for each test, so each test also has its own server
    // process.
    yorv::test::LocalBackendProcess backend;
    std::unique_ptr<NewChatScreen> screen;
    // Id of the signed-in user, empty until signInAsMe() has run.
    QString me;
};

TEST_F(NewChatScreenTest, FindsUserNamesLiterallyAfterAPauseAndNeverOneself)
{
    account(QStringLiteral("alice"), QStringLiteral("Alice A."));
    account(QStringLiteral("sal"), QStringLiteral("Sal"));
    account(QStringLiteral("kale"), std::nullopt);
    account(QStringLiteral("axb"), QStringLiteral("Axb"));
    account(QStringLiteral("a_b"), QStringLiteral("Underscore"));
    account(QStringLiteral("ab50%x"), QStringLiteral("Percent"));
    signInAsMe(QStringLiteral("alexander"));
    open();
    EXPECT_EQ(emptyTitle(), QStringLiteral("Search for users"));
    EXPECT_EQ(emptyText(), QStringLiteral("Enter a username to find people to chat with"));

    type(QStringLiteral("AL"));
    // Typed quickly, the letters made one search.
    EXPECT_EQ(screen->searchCount(), 1);
    // Upper-case letters find lower-case names at any position: the start of alice, the middle of
    // kale, the end of sal. The name alexander matches too, but it is the user's own.
    EXPECT_EQ(usernames(), (QStringList{QStringLiteral("alice"), QStringLiteral("kale"), QStringLiteral("sal")}));
    for (const UserSearchResult& result : screen->searchResults()) {
        EXPECT_NE(result.id, me);
        EXPECT_FALSE(result.online);
        if (result.username == QLatin1String("kale")) {
            EXPECT_EQ(result.name, QStringLiteral("kale")); // no display name: the user name
        }
    }
    // Any row will do here, as the loop above found each of them offline.
    const QModelIndex first = screen->resultsView()->model()->index(0, 0);
    EXPECT_TRUE(first.data(Qt::AccessibleTextRole).toString().endsWith(QStringLiteral(", Offline")));

    // An unescaped underscore would match any one character and bring back axb as well.
    type(QStringLiteral("a_b"));
    EXPECT_EQ(usernames(), QStringList{QStringLiteral("a_b")});
    type(QStringLiteral("0%"));
    EXPECT_EQ(usernames(), QStringList{QStringLiteral("ab50%x")});
    // The pattern for this query is *a_b*, which both a_b and axb fit. An empty list therefore
    // shows that rows are also held against the text as typed.
    type(QStringLiteral("a*b"));
    EXPECT_TRUE(usernames().isEmpty());
    EXPECT_EQ(emptyTitle(), QStringLiteral("No users found"));
    type(QStringLiteral("alexander"));
    EXPECT_TRUE(usernames().isEmpty());

    // Moving the cursor searches again.
    const int before = screen->searchCount();
    QSignalSpy finished(screen.get(), &NewChatScreen::searchFinished);
    // Typing left the cursor behind the last letter, so position 0 is a real move although the
    // text stays the same.
    screen->searchField()->setCursorPosition(0);
    ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }));
    EXPECT_EQ(screen->searchCount(), before + 1);
}

TEST_F(NewChatScreenTest, SpacesStartNothingAndClearingResets)
{
    signInAsMe();
    open();
    // Typed without type(), which would wait for a searchFinished that does not come for blank
    // text.
    QTest::keyClicks(screen->searchField(), QStringLiteral("   "));
    EXPECT_FALSE(screen->isLoading());
    EXPECT_EQ(emptyTitle(), QStringLiteral("No users found"));
    EXPECT_EQ(emptyText(), QStringLiteral("Try searching with a different username"));
    screen->searchField()->clear();
    EXPECT_EQ(emptyTitle(), QStringLiteral("Search for users"));
    QCoreApplication::processEvents();
    EXPECT_EQ(screen->searchCount(), 0);
}

TEST_F(NewChatScreenTest, ShowsAtMostFiftyRows)
{
    // Sixty names from bulk_user_00 to bulk_user_59, each containing the query, so only the limit
    // can shorten the list.
    QStringList bulk;
    for (int i = 0; i < 60; ++i)
        bulk << QStringLiteral("bulk_user_%1").arg(i, 2, 10, QLatin1Char('0'));
    directProfiles(bulk);
    signInAsMe();
    open();
    type(QStringLiteral("bulk"));
    EXPECT_EQ(screen->searchResults().size(), NewChatScreen::kMaxResults);
}

TEST_F(NewChatScreenTest, TappingARowStoresTheContactAndOpensItWithoutMakingAConversation)
{
    const QString alice = account(QStringLiteral("alice"), QStringLiteral("Alice A."));
    signInAsMe();
    open();
    type(QStringLiteral("ali"));
    ASSERT_EQ(usernames(), QStringList{QStringLiteral("alice")});
    QSignalSpy ready(screen.get(), &NewChatScreen::conversationReady);
    // Row 0 is alice, as the assertion above left a single row. The coroutine is run to its end
    // here, so the signal can be checked right after.
    runTask(screen->openResult(0));
    ASSERT_EQ(ready.count(), 1);
    // A contact only: the first message sent makes the conversation.
    EXPECT_TRUE(ready.first().at(0).toString().isEmpty());
    EXPECT_EQ(ready.first().at(1).toString(), QStringLiteral("Alice A."));
    EXPECT_EQ(ready.first().at(2).toString(), alice);

    const std::optional<User> stored = runTask(service->getUserById(alice));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->displayName, QStringLiteral("Alice A."));
    EXPECT_EQ(stored->username, QStringLiteral("alice"));
    // Nothing for a user who was only looked at: no local chat row (no
    // "No messages yet" entry in the list), no backend conversation.
    EXPECT_FALSE(runTask(database->getDirectChatWithUser(alice)).has_value());
    auto conversations = runTask(SupabaseClient::instance()
                                     .from(QStringLiteral("participants"))
                                     .select(QStringLiteral("conversation_id"))
                                     .execute());
    // Checked first, because a failed request would not prove that there are no rows.
    ASSERT_TRUE(conversations.ok());
    EXPECT_TRUE(conversations->rows().isEmpty());
}

TEST_F(NewChatScreenTest, OpeningAContactNeedsNoBackend)
{
    const QString bruno = account(QStringLiteral("bruno"), QStringLiteral("Bruno"));
    signInAsMe();
    open();
    type(QStringLiteral("bru"));
    ASSERT_EQ(usernames(), QStringList{QStringLiteral("bruno")});

    // The server goes away between the search and the tap, so the row already held by the screen
    // must be enough to open the contact.
    backend.stop();
    QSignalSpy ready(screen.get(), &NewChatScreen::conversationReady);
    QSignalSpy failed(screen.get(), &NewChatScreen::openFailed);
    runTask(screen->openResult(0));
    ASSERT_EQ(ready.count(), 1);
    EXPECT_EQ(ready.first().at(2).toString(), bruno);
    EXPECT_EQ(failed.count(), 0);

    // A failed search still emits searchFinished, on which type() relies. The user sees the same
    // title as for an empty result, and the error shows up in the log.
    type(QStringLiteral("brun"));
    EXPECT_TRUE(screen->searchResults().isEmpty());
    EXPECT_EQ(emptyTitle(), QStringLiteral("No users found"));
    EXPECT_GE(loggedCount(QStringLiteral("Error searching users: ")), 1);
}

TEST_F(NewChatScreenTest, Screenshot)
{
    // Four names share the query and differ in how they are drawn: accented letters, plain ones,
    // right-to-left script, and no display name at all.
    account(QStringLiteral("maria_lopez"), QStringLiteral("María López"));
    account(QStringLiteral("marco"), QStringLiteral("Marco Rossi"));
    account(QStringLiteral("mariam"), QStringLiteral("مريم"));
    account(QStringLiteral("mark"), std::nullopt);
    signInAsMe();
    open();
    type(QStringLiteral("mar"));
    ASSERT_EQ(screen->searchResults().size(), 4);
    saveBothThemes(screen.get(), QStringLiteral("new_chat_search"));
}

} // namespace
