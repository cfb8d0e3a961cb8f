/*
 * Runs the client's sign-up, sign-in, restore, refresh and sign-out against the fixture's server
 * and judges each by its result, the signals sent and what the session store holds. runTask drives
 * a coroutine to its end, while a task kept in a variable stays under way so that other calls can
 * come in between. Two fixtures pass server arguments that shorten time limits, so that expiry can
 * be waited out. The last tests hold a refresh or sign-in halfway, change the account, let go, and
 * check that the late session replaces nothing.
 */
#include "tests/backend/backend_fixture.h"
#include "tests/support/holding_proxy.h"
#include "tests/support/wait.h"

#include <QCoroTimer>
#include <QSignalSpy>

#include <sqlite3.h>

using namespace yorv::backend;
using namespace yorv::test;

namespace {

class ClientAuthIntegration : public BackendFixture {};

// Follows one account from sign-up to sign-out. The steps build on each other, and the spies count
// over the whole test, so each expected 1 also rules out an extra signal from the steps before it.
TEST_F(ClientAuthIntegration, SignUpSignInFetchAndSignOut)
{
    // The test keeps its own pointer to the store, so it can compare what was saved with what the
    // client reports.
    auto store = std::make_shared<InMemorySessionStore>();
    auto client = makeClient(store);
    QSignalSpy signedIn(&client->auth(), &AuthClient::signedIn);
    QSignalSpy signedOut(&client->auth(), &AuthClient::signedOut);
    const QString name = uniqueName(QStringLiteral("Alice"));
    // Lower case here, while the second sign-up below uses the name with its capital letter; the
    // two addresses differ only in case.
    const QString email = name.toLower() + QStringLiteral("@chat.example");

    const auto session = runTask(client->auth().signUp(email, QStringLiteral("secret1"),
                                                       QJsonObject{{QStringLiteral("username"), name}}));
    ASSERT_TRUE(session.ok()) << session.error().toString().toStdString();
    EXPECT_EQ(session->user.username(), name);
    EXPECT_EQ(signedIn.count(), 1);
    // Asserted, not just expected, because the next line dereferences it.
    ASSERT_TRUE(store->stored());
    EXPECT_EQ(store->stored()->refreshToken, session->refreshToken);
    EXPECT_EQ(client->auth().currentUser()->id, session->user.id);

    const auto user = runTask(client->auth().fetchUser());
    ASSERT_TRUE(user.ok()) << user.error().toString().toStdString();
    EXPECT_EQ(user->id, session->user.id);
    EXPECT_EQ(user->email, email);

    // The same address in another case is the same account.
    const auto again = runTask(makeClient()->auth().signUp(name + QStringLiteral("@chat.example"), QStringLiteral("secret1")));
    ASSERT_FALSE(again.ok());
    // The full text pins the format of an error: code, message, then the HTTP status in brackets.
    EXPECT_EQ(again.error().toString(), QStringLiteral("user_already_exists: User already registered (HTTP 422)"));

    // The temporary client lives until the end of the full expression, and runTask finishes within
    // it, so the client outlasts its request.
    const auto wrong = runTask(makeClient()->auth().signInWithPassword(email, QStringLiteral("wrong-password")));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().httpStatus, 400);
    EXPECT_EQ(wrong.error().code, QStringLiteral("invalid_credentials"));
    EXPECT_EQ(wrong.error().message, QStringLiteral("Invalid login credentials"));

    // Copied before signing out, as the client has no session to copy afterwards.
    const Session beforeSignOut = *client->auth().currentSession();
    const auto signedOutResult = runTask(client->auth().signOut());
    EXPECT_TRUE(signedOutResult.ok()) << signedOutResult.error().toString().toStdString();
    EXPECT_EQ(signedOut.count(), 1);
    EXPECT_FALSE(client->auth().isSignedIn());
    EXPECT_FALSE(store->stored());
    // The sign-out ended the session on the server too: its token is refused.
    auto stale = makeClient(std::make_shared<InMemorySessionStore>(beforeSignOut));
    // Restoring succeeds from the store although the server has ended the session; the refusal
    // shows only when the token is used, in the fetch that follows.
    ASSERT_TRUE(runTask(stale->auth().restoreSession()));
    const auto refused = runTask(stale->auth().fetchUser());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().httpStatus, 403);
    EXPECT_EQ(refused.error().code, QStringLiteral("session_not_found"));
    // Signing out of a session the server no longer has still ends it locally.
    EXPECT_TRUE(runTask(stale->auth().signOut()).ok());
    EXPECT_FALSE(stale->auth().isSignedIn());
}

// An account removed on the server: the current-user answer says so and the
// client tells its listeners; a session that merely ended does not.
TEST_F(ClientAuthIntegration, AnAccountDeletedOnTheServerIsReported)
{
    TestUser user = signUpUser(QStringLiteral("gone"));
    QSignalSpy deleted(&user.client->auth(), &AuthClient::userDeleted);
    // The baseline: the same client gets its user and reports no deletion, so the later signal can
    // only come from the removed row.
    ASSERT_TRUE(runTask(user.client->auth().fetchUser()).ok());
    EXPECT_EQ(deleted.count(), 0);

    // The account is removed straight from the server's database file, behind the client's back.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(server.databasePath().toUtf8().constData(), &db), SQLITE_OK);
    // The server uses the same file, so a lock it holds is waited out for up to 5 s instead of
    // failing the delete at once.
    sqlite3_busy_timeout(db, 5000);
    const QByteArray remove = "DELETE FROM auth_users WHERE id = '" + user.id.toUtf8() + "'";
    ASSERT_EQ(sqlite3_exec(db, remove.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    const auto refused = runTask(user.client->auth().fetchUser());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, QStringLiteral("user_not_found"));
    EXPECT_EQ(deleted.count(), 1);

    // Another account whose session ended: no deletion.
    TestUser other = signUpUser(QStringLiteral("ended"));
    QSignalSpy otherDeleted(&other.client->auth(), &AuthClient::userDeleted);
    // Copied before the sign-out, to be put into a second client that still believes it is signed
    // in.
    const Session ended = *other.client->auth().currentSession();
    ASSERT_TRUE(runTask(other.client->auth().signOut()).ok());
    auto stale = makeClient(std::make_shared<InMemorySessionStore>(ended));
    QSignalSpy staleDeleted(&stale->auth(), &AuthClient::userDeleted);
    ASSERT_TRUE(runTask(stale->auth().restoreSession()));
    // The code separates the two situations: user_not_found for a removed account,
    // session_not_found for an ended session, and only the first may raise userDeleted.
    EXPECT_EQ(runTask(stale->auth().fetchUser()).error().code, QStringLiteral("session_not_found"));
    EXPECT_EQ(staleDeleted.count(), 0);
    // The client that signed out itself must not report a deletion either.
    EXPECT_EQ(otherDeleted.count(), 0);
}

TEST_F(ClientAuthIntegration, SignUpRefusalsCarryTheServerCodes)
{
    auto client = makeClient();
    struct Case {
        QString email;
        QString password;
        int status;
        QString code;
    };
    // A five-character password is weak, an empty one is invalid input, not weak, and a space in
    // the address is refused before an account exists. The first two use fresh addresses, so they
    // cannot fail as already registered.
    const QList<Case> cases{{uniqueName(QStringLiteral("s")) + QStringLiteral("@chat.example"), QStringLiteral("12345"), 422, QStringLiteral("weak_password")},
                            {uniqueName(QStringLiteral("s")) + QStringLiteral("@chat.example"), QString(), 400, QStringLiteral("validation_failed")},
                            {QStringLiteral("bad name@chat.example"), QStringLiteral("secret1"), 400, QStringLiteral("validation_failed")}};
    for (const Case& c : cases) {
        const auto result = runTask(client->auth().signUp(c.email, c.password));
        ASSERT_FALSE(result.ok()) << c.email.toStdString();
        EXPECT_EQ(result.error().httpStatus, c.status) << c.email.toStdString();
        EXPECT_EQ(result.error().code, c.code) << c.email.toStdString();
        EXPECT_TRUE(result.error().toString().startsWith(c.code + QStringLiteral(": ")));
    }
    // One client went through all the cases, so this shows that none of the refusals left a
    // session behind.
    EXPECT_FALSE(client->auth().isSignedIn());
}

TEST_F(ClientAuthIntegration, SessionIsRestoredFromTheStore)
{
    TestUser alice = signUpUser(QStringLiteral("alice"));
    // A second client on the same store, as after a restart of the program.
    auto restored = makeClient(alice.store);
    EXPECT_TRUE(runTask(restored->auth().restoreSession()));
    EXPECT_EQ(restored->auth().currentUser()->id, alice.id);
    const auto rows = runTask(restored->from(QStringLiteral("conversations")).select().execute());
    // Success is all that counts: it shows that the restored token is accepted. A new account may
    // well have no rows.
    EXPECT_TRUE(rows.ok()) << rows.error().toString().toStdString();

    auto empty = makeClient(std::make_shared<InMemorySessionStore>());
    // An empty store is an ordinary outcome and gives false.
    EXPECT_FALSE(runTask(empty->auth().restoreSession()));
}

TEST_F(ClientAuthIntegration, ProcessWideInstanceRestoresItsSession)
{
    TestUser alice = signUpUser(QStringLiteral("alice"));
    SupabaseClient* client = runTask(SupabaseClient::initialize(options(alice.store)));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(&SupabaseClient::instance(), client);
    EXPECT_EQ(SupabaseClient::instance().auth().currentUser()->id, alice.id);
    // The pointer from initialize is not used past this point. Afterwards instance() throws
    // instead of making a new client, so callers have to ask isInitialized first.
    SupabaseClient::shutdown();
    EXPECT_FALSE(SupabaseClient::isInitialized());
    EXPECT_THROW(SupabaseClient::instance(), std::logic_error);
}

// The refresh token changes with each refresh, so five callers must join one request; separate
// requests would present the same old token again and again.
TEST_F(ClientAuthIntegration, ConcurrentRefreshesShareOneRequest)
{
    TestUser alice = signUpUser(QStringLiteral("alice"));
    QSignalSpy refreshed(&alice.api().auth(), &AuthClient::tokenRefreshed);
    const QString before = alice.api().auth().currentSession()->refreshToken;
    // Signing up has already saved, so the count is compared with this starting value, not with
    // zero.
    const int savesBefore = alice.store->saveCount();
    std::vector<QCoro::Task<Result<Session>>> tasks;
    // QCoro tasks start when called, so all five refreshes are under way before the first is
    // awaited.
    for (int i = 0; i < 5; ++i)
        tasks.push_back(alice.api().auth().refreshSession());
    EXPECT_TRUE(alice.api().auth().isRefreshing());
    QSet<QString> tokens;
    for (auto& task : tasks) {
        const auto result = runTask(std::move(task));
        ASSERT_TRUE(result.ok()) << result.error().toString().toStdString();
        tokens.insert(result->refreshToken);
    }
    // A set, so five equal tokens count as one; together with the single signal and the single
    // extra save this shows that one request served all callers.
    EXPECT_EQ(tokens.size(), 1);
    EXPECT_FALSE(tokens.contains(before));
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_EQ(alice.store->saveCount(), savesBefore + 1);
    EXPECT_EQ(alice.store->stored()->refreshToken, *tokens.begin());
}

// Runs the server with a reuse interval of one second, short enough for a test to outwait.
class ClientShortReuseAuth : public BackendFixture {
protected:
    QStringList serverArguments() const override
    {
        return {QStringLiteral("--refresh-reuse-interval"), QStringLiteral("1")};
    }
};

TEST_F(ClientShortReuseAuth, ReusedRefreshTokenOutsideTheIntervalEndsTheSession)
{
    // Two refreshes put r1 two steps behind r3, the token in use when the second client turns up.
    TestUser alice = signUpUser(QStringLiteral("alice"));
    const QString r1 = alice.api().auth().currentSession()->refreshToken;
    ASSERT_TRUE(runTask(alice.api().auth().refreshSession()).ok());
    const QString r2 = alice.api().auth().currentSession()->refreshToken;
    ASSERT_TRUE(runTask(alice.api().auth().refreshSession()).ok());
    const QString r3 = alice.api().auth().currentSession()->refreshToken;
    EXPECT_NE(r1, r2);
    EXPECT_NE(r2, r3);

    // A second client holding the old pair, as after a lost answer.
    Session stale = *alice.api().auth().currentSession();
    // Only the refresh token is set back; the rest of the copied session stays current.
    stale.refreshToken = r1;
    auto staleStore = std::make_shared<InMemorySessionStore>(stale);
    auto staleClient = makeClient(staleStore);
    ASSERT_TRUE(runTask(staleClient->auth().restoreSession()));
    // Attached after the restore, so it counts only what the refused refresh causes.
    QSignalSpy signedOut(&staleClient->auth(), &AuthClient::signedOut);
    // 1500 ms passes the one-second interval, so the old token can no longer be excused as a
    // repeat. The 5000 ms is the limit of the poll, not the time waited.
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + 1500;
    waitUntil([&] { return QDateTime::currentMSecsSinceEpoch() > deadline; }, std::chrono::milliseconds(5000));
    const auto reused = runTask(staleClient->auth().refreshSession());
    ASSERT_FALSE(reused.ok());
    EXPECT_EQ(reused.error().code, QStringLiteral("refresh_token_already_used"));
    EXPECT_TRUE(reused.error().toString().contains(QStringLiteral("already_used")));
    // A refusal of this kind ends the session locally: one signal, no current session and an
    // emptied store.
    EXPECT_EQ(signedOut.count(), 1);
    EXPECT_FALSE(staleClient->auth().isSignedIn());
    EXPECT_FALSE(staleStore->stored());

    // The whole session was revoked: the current token is refused as signed out.
    QSignalSpy aliceOut(&alice.api().auth(), &AuthClient::signedOut);
    // r3 has not been used before, yet it is refused, because the reuse of r1 ended the session
    // both tokens belong to.
    const auto current = runTask(alice.api().auth().refreshSession());
    ASSERT_FALSE(current.ok());
    // Asks for the class of error, not one code: what matters is that the client treats it as
    // being signed out.
    EXPECT_TRUE(AuthClient::isSignedOutError(current.error())) << current.error().toString().toStdString();
    EXPECT_EQ(aliceOut.count(), 1);
}

// Access tokens last two seconds here, so a test can let one expire several times.
class ClientShortLivedTokens : public BackendFixture {
protected:
    QStringList serverArguments() const override
    {
        return {QStringLiteral("--access-token-lifetime"), QStringLiteral("2")};
    }
};

// Lets the token expire three times, before a query, an insert and a function call. The caller
// does nothing about it; each call has to succeed, and the spy's running count of 1, 2 and 3 shows
// one refresh for each.
TEST_F(ClientShortLivedTokens, ExpiredTokenIsRefreshedOnceAndTheCallRepeated)
{
    TestUser alice = signUpUser(QStringLiteral("alice"));
    TestUser bob = signUpUser(QStringLiteral("bob"));
    const QString conversation = createConversation(alice, bob);
    ASSERT_FALSE(conversation.isEmpty());
    QSignalSpy refreshed(&alice.api().auth(), &AuthClient::tokenRefreshed);
    const qint64 expiresAt = alice.api().auth().currentSession()->expiresAt;
    // Both sides are whole seconds, so this waits clearly past the limit: with an expiry at 100 it
    // passes at 102. The refresh is then due to an expired token and not to a borderline one.
    ASSERT_TRUE(waitUntil([&] { return QDateTime::currentSecsSinceEpoch() > expiresAt + 1; }, std::chrono::milliseconds(10000)));

    const auto rows = runTask(alice.api().from(QStringLiteral("conversations")).select(QStringLiteral("id"))
                                  .eq(QStringLiteral("id"), conversation).execute());
    ASSERT_TRUE(rows.ok()) << rows.error().toString().toStdString();
    EXPECT_EQ(rows->rows().size(), 1);
    EXPECT_EQ(refreshed.count(), 1);
    // Ties the refresh to the expired token, as the count alone would not tell why it happened.
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(),
                            [](const QString& line) { return line.contains(QStringLiteral("access token expired")); }));

    // Functions take the same path.
    const qint64 second = alice.api().auth().currentSession()->expiresAt;
    // The refresh moved the expiry, so it is read again before each wait.
    ASSERT_TRUE(waitUntil([&] { return QDateTime::currentSecsSinceEpoch() > second + 1; }, std::chrono::milliseconds(10000)));
    const QJsonObject message = insertTextMessage(alice, conversation);
    ASSERT_FALSE(message.isEmpty());
    EXPECT_EQ(refreshed.count(), 2);
    const qint64 third = alice.api().auth().currentSession()->expiresAt;
    ASSERT_TRUE(waitUntil([&] { return QDateTime::currentSecsSinceEpoch() > third + 1; }, std::chrono::milliseconds(10000)));
    // Uses the id of the message just inserted, so the function has a real row to update.
    const auto invoked = runTask(alice.api().functions().invoke(
        QStringLiteral("update-message-status"),
        QJsonObject{{QStringLiteral("updates"),
                     QJsonArray{QJsonObject{{QStringLiteral("message_id"), message.value(QStringLiteral("id"))},
                                            {QStringLiteral("status"), QStringLiteral("read")}}}}}));
    ASSERT_TRUE(invoked.ok()) << invoked.error().toString().toStdString();
    EXPECT_EQ(refreshed.count(), 3);
}

// A session store whose one chosen save waits until the test lets it
// finish, so that the account can change while a refreshed session is being
// stored.
class HeldSessionStore final : public SessionStore {
public:
    QCoro::Task<std::optional<Session>> load() override { co_return m_session; }
    // Only the save numbered heldSave waits, and only while holdSaves is set. With one save done
    // and heldSave at 2, the refresh's save waits while the other account's, number 3, goes
    // through.
    QCoro::Task<Result<void>> save(Session session) override
    {
        // Each save takes its number before it first suspends, so a save started meanwhile cannot
        // change which one is held.
        const int number = ++savesStarted;
        while (holdSaves && number == heldSave)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        // Once let go, the held save writes over whatever a later save or clear left. The client
        // has to notice this and put the store right, or the final check fails.
        m_session = std::move(session);
        co_return Result<void>{};
    }
    // Does not wait, so a sign-out can finish while a save is held.
    QCoro::Task<Result<void>> clear() override
    {
        m_session.reset();
        co_return Result<void>{};
    }
    bool holdSaves = false;
    int heldSave = 0; // the number of the save that waits
    // Counted when a save begins, not when it ends, so a test can see that the held one has
    // reached the store.
    int savesStarted = 0;
    const std::optional<Session>& stored() const { return m_session; }

private:
    std::optional<Session> m_session;
};

// After a late session was refused: the client and its store hold what the
// change left, no session after a sign-out, else the other account's.
void expectWhatTheChangeLeft(SupabaseClient& client, const HeldSessionStore& store, bool signedOut,
                             const TestUser& other)
{
    if (signedOut) {
        EXPECT_FALSE(client.auth().isSignedIn());
        EXPECT_FALSE(store.stored().has_value());
        return;
    }
    // A failed assertion leaves only this function, not the calling test; it guards the
    // dereference that follows.
    ASSERT_TRUE(client.auth().currentUser().has_value());
    EXPECT_EQ(client.auth().currentUser()->id, other.id);
    ASSERT_TRUE(store.stored().has_value());
    EXPECT_EQ(store.stored()->user.id, other.id);
}

// A refresh whose new pair comes back after the account changed, held
// either on the wire or while its session is stored: the client keeps what
// the change left (no session, or the other account's), and the late pair
// fails, so that no caller stores it.
TEST_F(ClientAuthIntegration, ARefreshOutlivedByASignOutOrAnotherSignInIsNotTakenUp)
{
    // With answer the server has already issued the new pair but the client has not seen it; with
    // save the client has the pair and is storing it.
    enum class Hold { answer, save };
    enum class Change { signOut, otherSignIn };
    struct Case {
        const char* name;
        Hold hold;
        Change change;
    };
    const Case cases[] = {
        {"answer held, signed out", Hold::answer, Change::signOut},
        {"answer held, other account signed in", Hold::answer, Change::otherSignIn},
        {"save held, signed out", Hold::save, Change::signOut},
        {"save held, other account signed in", Hold::save, Change::otherSignIn},
    };
    // Signed up once through the fixture and shared by the cases, whereas each case builds its own
    // proxy, store, client and first account, so nothing carries over.
    const TestUser other = signUpUser(QStringLiteral("Omar"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the client and thus destroyed after it, so the client does not lose its
        // server while it still exists.
        HoldingProxy proxy(quint16(QUrl(server.url()).port()));
        auto store = std::make_shared<HeldSessionStore>();
        SupabaseOptions held = options(store);
        held.url = QUrl(proxy.url());
        auto client = std::make_unique<SupabaseClient>(held);
        watchSecrets(*client);
        const QString name = uniqueName(QStringLiteral("Rita"));
        const auto session = runTask(client->auth().signUp(name.toLower() + QStringLiteral("@chat.example"),
                                                           QStringLiteral("secret1"),
                                                           QJsonObject{{QStringLiteral("username"), name}}));
        ASSERT_TRUE(session.ok()) << session.error().toString().toStdString();

        // Read after the sign-up, which has saved already, so that before + 1 names the refresh's
        // save.
        const int before = store->savesStarted;
        if (c.hold == Hold::answer) {
            // Names the refresh request alone, so the sign-out or password sign-in below still
            // gets its answer through the same proxy.
            proxy.holdAnswersTo("POST /auth/v1/token?grant_type=refresh_token", 0);
        } else {
            // Set before the refresh starts, since the task begins to run as soon as it is called.
            store->heldSave = before + 1;
            store->holdSaves = true;
        }
        // Kept without awaiting it, so that the account can change while it is under way.
        QCoro::Task<Result<Session>> refresh = client->auth().refreshSession();
        // The change may come only once the refresh is really stuck at the chosen point; earlier
        // it would be a different order of events.
        if (c.hold == Hold::answer)
            ASSERT_TRUE(waitUntil([&] { return proxy.heldConnections() > 0; }));
        else
            ASSERT_TRUE(waitUntil([&] { return store->savesStarted > before; }));

        if (c.change == Change::signOut)
            EXPECT_TRUE(runTask(client->auth().signOut()).ok());
        else
            ASSERT_TRUE(runTask(client->auth().signInWithPassword(other.email, other.password)).ok());
        // Both holds are lifted whichever was used, and only then is the refresh awaited; awaiting
        // it first would wait on a hold nobody lifts.
        store->holdSaves = false;
        proxy.release();
        const auto late = runTask(std::move(refresh));

        ASSERT_FALSE(late.ok());
        // The caller gets an error instead of the pair, so it has nothing to store.
        EXPECT_EQ(late.error().code, QStringLiteral("session_superseded"));
        expectWhatTheChangeLeft(*client, *store, c.change == Change::signOut, other);
    }
}

// A sign-in whose session is still being stored when the account changes
// (a sign-out of the session before it, or another account's sign-in on the
// same client): the late
// sign-in fails as superseded, announces no one, and the client and its
// store keep what the change left.
TEST_F(ClientAuthIntegration, ASignInOutlivedByASignOutOrAnotherSignInIsNotTakenUp)
{
    enum class Change { signOut, otherSignIn };
    struct Case {
        const char* name;
        Change change;
    };
    const Case cases[] = {
        {"signed out", Change::signOut},
        {"other account signed in", Change::otherSignIn},
    };
    const TestUser late = signUpUser(QStringLiteral("Lena"));
    const TestUser other = signUpUser(QStringLiteral("Omar"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<HeldSessionStore>();
        auto client = std::make_unique<SupabaseClient>(options(store));
        watchSecrets(*client);
        // Collects the account ids, not a count, because the other account's sign-in may rightly
        // be announced.
        QStringList announced;
        QObject::connect(&client->auth(), &AuthClient::signedIn,
                         [&announced](const Session& session) { announced.append(session.user.id); });

        // Signed in already, so that there is a session for the sign-out to end.
        if (c.change == Change::signOut)
            ASSERT_TRUE(runTask(client->auth().signInWithPassword(other.email, other.password)).ok());
        // Read after the optional first sign-in, so the held save is the late sign-in's in both
        // cases.
        const int before = store->savesStarted;
        store->heldSave = before + 1;
        store->holdSaves = true;
        QCoro::Task<Result<Session>> signingIn = client->auth().signInWithPassword(late.email, late.password);
        // From here the late sign-in has its answer from the server and hangs in the store, so the
        // change below overtakes it.
        ASSERT_TRUE(waitUntil([&] { return store->savesStarted > before; }));
        if (c.change == Change::signOut)
            EXPECT_TRUE(runTask(client->auth().signOut()).ok());
        else
            ASSERT_TRUE(runTask(client->auth().signInWithPassword(other.email, other.password)).ok());
        store->holdSaves = false;
        const auto result = runTask(std::move(signingIn));

        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, QStringLiteral("session_superseded"));
        // Listeners must not hear of an account that did not become the current one.
        EXPECT_FALSE(announced.contains(late.id));
        expectWhatTheChangeLeft(*client, *store, c.change == Change::signOut, other);
    }
}

} // namespace
