/*
 * Checks how cached state holders follow a real store, how long they live, and what a change of
 * user does to both. Store tests write through the fixture's service, then poll holders obtained
 * from a scope whose database provider is overridden with that service. Results arrive through the
 * event loop, so a state is either checked straight after the call or awaited. The active chat
 * tests use a process-wide manager instead, and therefore have to leave it without a mark and
 * without queued announcements.
 */
#include "providers/database_initializer.h"
#include "providers/database_provider.h"
#include "services/messaging/sync_marks.h"
#include "utils/iso_time.h"

#include "tests/app/services/store/store_fixture.h"

#include <QCoreApplication>
#include <QSignalSpy>

using yorv::test::runTask;
using yorv::test::StoreFixture;
using yorv::test::waitUntil;

namespace {

// State holders of a scope of their own, over the fixture's store.
class DatabaseProviderTest : public StoreFixture {
protected:
    // The base set-up runs first because the override hands out the fixture's service. The lambda
    // reads that pointer when the provider is created, not here, so the service has to exist
    // before a test watches anything.
    void SetUp() override
    {
        StoreFixture::SetUp();
        scope = std::make_unique<ProviderScope>();
        scope->overrideWith(databaseProvider, [this](ProviderScope&) {
            return std::make_unique<DatabaseServiceHolder>(*service);
        });
    }

    // The reverse order of SetUp: the scope and its holders go while the service they were built
    // on still exists.
    void TearDown() override
    {
        scope.reset();
        StoreFixture::TearDown();
    }

    // Written as a condition for waitUntil: it is false while the holder is loading, so a test can
    // poll it before calling value().
    template <typename Holder>
    static bool hasValue(const std::shared_ptr<Holder>& holder)
    {
        return holder->state().hasValue();
    }

    std::unique_ptr<ProviderScope> scope;
};

TEST_F(DatabaseProviderTest, ChatsStreamFollowsTheStore)
{
    const auto chats = scope->watch(chatsStreamProvider);
    // Holds only because the event loop has not run since watch(); the first result comes during
    // the wait below.
    EXPECT_TRUE(chats->state().isLoading());
    ASSERT_TRUE(waitUntil([&] { return hasValue(chats); }));
    EXPECT_TRUE(chats->state().value().chats.isEmpty());

    // Attached after the first, empty list has arrived, so that the initial load does not count as
    // the change caused by makeChat().
    QSignalSpy changed(chats.get(), &StateHolder::changed);
    makeChat(newId());
    ASSERT_TRUE(waitUntil([&] { return hasValue(chats) && chats->state().value().chats.size() == 1; }));
    // A lower bound, since the test does not fix how many announcements a single write causes.
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(scope->watch(chatsStreamProvider), chats); // one holder for the scope
}

TEST_F(DatabaseProviderTest, MessagesFamilyIsKeptAndInvalidationResubscribes)
{
    const QString chatId = newId();
    makeChat(chatId);
    const QString me = newId();
    makeCurrentUser(me);
    // A QPointer does not own its object. Once the block ends, the test itself no longer keeps the
    // holder alive.
    QPointer<MessagesStreamHolder> watched;
    {
        const auto messages = scope->watch(messagesStreamProvider, chatId);
        watched = messages.get();
        ASSERT_TRUE(waitUntil([&] { return hasValue(messages); }));
        runTask(service->sendTextMessage(chatId, QStringLiteral("one"), newId(), me));
        ASSERT_TRUE(waitUntil([&] { return messages->state().hasValue() && messages->state().value().size() == 1; }));
    }
    // Nobody watches it now, but the family keeps it while the scope lives.
    EXPECT_EQ(scope->peek(messagesStreamProvider, chatId).get(), watched.data());

    const auto again = scope->watch(messagesStreamProvider, chatId);
    // Given without a key, so it reaches the member for chatId through the whole family. The
    // holder already in hand goes back to loading and then reads the stored message again; no new
    // watch() is needed.
    scope->invalidate(messagesStreamProvider);
    EXPECT_TRUE(again->state().isLoading());
    ASSERT_TRUE(waitUntil([&] { return hasValue(again); }));
    EXPECT_EQ(again->state().value().size(), 1);
}

TEST_F(DatabaseProviderTest, ChatAndUserHoldersAreReleasedWhenNobodyWatches)
{
    const QString chatId = newId();
    QPointer<ChatHolder> released;
    {
        const auto chat = scope->watch(chatProvider, chatId);
        released = chat.get();
        ASSERT_TRUE(waitUntil([&] { return hasValue(chat); }));
        EXPECT_FALSE(chat->state().value()); // no chat yet: none, not an error
        EXPECT_EQ(scope->watch(chatProvider, chatId), chat);
    }
    // The scope gives up the holder as soon as the last shared pointer goes, but the object may be
    // deleted on a later turn of the loop. That is why the QPointer is awaited on the next line.
    EXPECT_FALSE(scope->peek(chatProvider, chatId));
    ASSERT_TRUE(waitUntil([&] { return released.isNull(); }));

    makeChat(chatId);
    // A new holder, created after the chat was written, so its first value already contains the
    // row.
    const auto chat = scope->watch(chatProvider, chatId);
    ASSERT_TRUE(waitUntil([&] { return hasValue(chat); }));
    ASSERT_TRUE(chat->state().value());
    EXPECT_EQ(chat->state().value()->id, chatId);

    const QString userId = newId();
    const auto user = scope->watch(userProvider, userId);
    ASSERT_TRUE(waitUntil([&] { return hasValue(user); }));
    EXPECT_FALSE(user->state().value());
    runTask(service->upsertUser(QStringLiteral("Bob"), userId, QStringLiteral("bob")));
    scope->invalidate(userProvider, userId); // computed once until invalidated
    // Both conditions are needed: a finished lookup that found no user also has a value, namely an
    // empty optional.
    ASSERT_TRUE(waitUntil([&] { return hasValue(user) && user->state().value().has_value(); }));
    EXPECT_EQ(user->state().value()->displayName, QStringLiteral("Bob"));
}

TEST_F(DatabaseProviderTest, UserSwitchEmptiesTheStoreAndKeepsSideTables)
{
    const QString oldUser = newId();
    const QString chatId = newId();
    makeCurrentUser(oldUser, QStringLiteral("olduser"));
    makeChat(chatId);
    runTask(service->sendTextMessage(chatId, QStringLiteral("old"), newId(), oldUser));
    // A row in a side table, with a message id that belongs to no stored message. It has to
    // outlive the removal of the old user's chats and messages.
    runTask(database->customStatement(
        QStringLiteral("INSERT INTO status_retry_queue (id, message_id, target_status, target_timestamp, "
                       "next_retry_at, source) VALUES (?, ?, 'read', '1', '1', 'test')"),
        {SqlValue(newId()), SqlValue(newId())}));
    const QString newUser = newId();
    // Both users get old preferences, with different values. The switch has to replace or remove
    // the new user's entries and leave the old user's keys in place.
    preferences->setInt(QStringLiteral("first_login_time_") + newUser, 1);
    preferences->setInt(QStringLiteral("first_login_time_") + oldUser, 2);
    // Messages held back for an earlier sign-in of the new user.
    preferences->setStringList(SyncMarks::holdsKey(newUser), {newId() + QStringLiteral(" 2026-01-01T10:00:00.000Z")});
    preferences->setStringList(SyncMarks::holdsKey(oldUser), {newId() + QStringLiteral(" 2026-01-01T10:00:00.000Z")});
    const QDateTime signedIn = QDateTime::currentDateTimeUtc();

    // Watched before the switch and filled with one row each, so the empty lists later show that
    // live holders were refreshed, not that new ones started empty.
    const auto chats = scope->watch(chatsStreamProvider);
    const auto messages = scope->watch(messagesStreamProvider, chatId);
    ASSERT_TRUE(waitUntil([&] { return hasValue(chats) && chats->state().value().chats.size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return hasValue(messages) && messages->state().value().size() == 1; }));

    // The initializer keeps this pointer in static state, beyond the test's scope. It is set back
    // to null at the end because the service belongs to the fixture.
    DatabaseInitializer::setDatabaseService(service.get());
    // The account signed in before its profile and key checks ran.
    const QDateTime signInStarted = signedIn.addSecs(-90);
    runTask(DatabaseInitializer::initializeWithUser(QStringLiteral("New"), QStringLiteral("new@example.test"),
                                                    ProviderRef(*scope), newUser, QStringLiteral("newuser"),
                                                    signInStarted));

    ASSERT_TRUE(waitUntil([&] { return hasValue(chats) && chats->state().value().chats.isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return hasValue(messages) && messages->state().value().isEmpty(); }));
    // One row means that the old user was removed as well as the new one added.
    EXPECT_EQ(countRows(QStringLiteral("users")), 1);
    EXPECT_EQ(runTask(service->getCurrentUser())->id, newUser);
    EXPECT_EQ(countRows(QStringLiteral("status_retry_queue")), 1);
    EXPECT_EQ(countRows(QStringLiteral("settings")), 0);
    // The new user's history here begins with this sign-in: nothing from
    // before it is fetched, whenever the first synchronisation runs.
    const std::optional<QString> firstLogin = preferences->getString(QStringLiteral("first_login_time_") + newUser);
    // The key held the integer 1 before the switch. Reading it as text succeeds only if the
    // initializer has replaced it with a time.
    ASSERT_TRUE(firstLogin);
    const std::optional<QDateTime> firstLoginTime = IsoTime::parse(*firstLogin);
    ASSERT_TRUE(firstLoginTime) << firstLogin->toStdString();
    EXPECT_EQ(*firstLoginTime, signInStarted) << "messages sent during the checks are fetched too";
    EXPECT_FALSE(preferences->containsKey(SyncMarks::holdsKey(newUser)));
    // No conversation has a mark: each starts from the sign-in.
    EXPECT_EQ(preferences->getStringList(SyncMarks::marksKey(newUser)), std::optional<QStringList>(QStringList()));
    EXPECT_TRUE(preferences->containsKey(QStringLiteral("first_login_time_") + oldUser));
    EXPECT_TRUE(preferences->containsKey(SyncMarks::holdsKey(oldUser)));
    EXPECT_EQ(DatabaseInitializer::initializedUserId(), newUser);

    // The new user's rows reach the same holders.
    makeChat(chatId);
    ASSERT_TRUE(waitUntil([&] { return hasValue(chats) && chats->state().value().chats.size() == 1; }));

    // Signing in again as the same user removes nothing.
    preferences->setInt(QStringLiteral("first_login_time_") + newUser, 3);
    // No start time is passed this time. The user is already the initialized one, so the chat made
    // above stays and the login key is kept.
    runTask(DatabaseInitializer::initializeWithUser(QStringLiteral("New"), std::nullopt, ProviderRef(*scope),
                                                    newUser, QStringLiteral("newuser")));
    EXPECT_EQ(countRows(QStringLiteral("chats")), 1);
    EXPECT_TRUE(preferences->containsKey(QStringLiteral("first_login_time_") + newUser));
    EXPECT_TRUE(logged(QStringLiteral("ℹ️ Database already initialized for user: newuser")));
    runTask(DatabaseInitializer::whenInitialized(newUser)); // completes at once
    DatabaseInitializer::setDatabaseService(nullptr);
}

TEST_F(DatabaseProviderTest, InitializationGoesOnWhenTheCallingScreenIsGone)
{
    auto screen = std::make_unique<QObject>();
    // Built while the screen is alive and used after its deletion, as when a screen closes during
    // a sign-in. The store must still get its user; only the refresh of the holders is given up,
    // with a single log line.
    const ProviderRef ref(*scope, screen.get());
    screen.reset();
    DatabaseInitializer::setDatabaseService(service.get());
    const QString userId = newId();
    runTask(DatabaseInitializer::initializeWithUser(QStringLiteral("Solo"), std::nullopt, ref, userId,
                                                    QStringLiteral("solo")));
    EXPECT_EQ(runTask(service->getCurrentUser())->id, userId);
    EXPECT_EQ(loggedCount(QStringLiteral("ℹ️ Could not refresh the store's state holders")), 1);
    DatabaseInitializer::setDatabaseService(nullptr);
}

TEST(ActiveChatManagerTest, ClosingScreenClearsOnlyItsOwnMark)
{
    ActiveChatManager& manager = ActiveChatManager::instance();
    // Announcements of earlier tests are still queued: deliver them first.
    QCoreApplication::sendPostedEvents();
    QStringList logged;
    // The sink captures a local list by reference, so it has to be removed before the test
    // returns.
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { logged.append(entry.message); });
    QSignalSpy changed(&manager, &ActiveChatManager::activeChatIdChanged);

    manager.setActiveChatId(QStringLiteral("A"));
    manager.setActiveChatId(QStringLiteral("B"));
    EXPECT_EQ(manager.activeChatId(), QStringLiteral("B"));
    // Screen A closes after B opened: B keeps its mark.
    EXPECT_FALSE(manager.clearActiveChatIdIf(QStringLiteral("A")));
    EXPECT_EQ(manager.activeChatId(), QStringLiteral("B"));
    EXPECT_TRUE(manager.clearActiveChatIdIf(QStringLiteral("B")));
    EXPECT_FALSE(manager.activeChatId());
    manager.setActiveChatId(QStringLiteral("B"));
    manager.setActiveChatId(QStringLiteral("B"));
    manager.setActiveChatId(std::nullopt);

    // The refused clear for A leaves no line between the second and third entries: the third is
    // already the successful clear of B.
    EXPECT_EQ(logged.mid(0, 3), (QStringList{"🎯 ACTIVE CHAT CHANGED: null -> A",
                                             "🎯 ACTIVE CHAT CHANGED: A -> B",
                                             "🎯 ACTIVE CHAT CHANGED: B -> null"}));
    EXPECT_EQ(logged.count(QStringLiteral("🎯 ACTIVE CHAT CHANGED: B -> B")), 1);
    EXPECT_EQ(changed.count(), 0); // listeners hear of it on the next turn of the loop
    // Six calls took effect: A, B, the clear of B, B, B again and null. Setting the same chat
    // twice is announced twice, and the refused clear is not announced.
    ASSERT_TRUE(waitUntil([&] { return changed.count() == 6; }));
    EXPECT_EQ(changed.at(1).at(0).toString(), QStringLiteral("B"));
    Logger::setDeveloperLogSink(nullptr);
}

// A screen replaced by another of the same conversation: only the screen
// that set the mark last takes it back.
TEST(ActiveChatManagerTest, AnOwnedMarkIsClearedOnlyByItsOwner)
{
    ActiveChatManager& manager = ActiveChatManager::instance();
    QObject older;
    QObject newer;
    manager.setActiveChatId(QStringLiteral("C"), &older);
    manager.setActiveChatId(QStringLiteral("C"), &newer);
    // The conversation id matches, but the mark now belongs to the newer screen. With an owner
    // given, both have to match.
    EXPECT_FALSE(manager.clearActiveChatIdIf(QStringLiteral("C"), &older));
    EXPECT_EQ(manager.activeChatId(), QStringLiteral("C"));
    EXPECT_TRUE(manager.clearActiveChatIdIf(QStringLiteral("C"), &newer));
    EXPECT_FALSE(manager.activeChatId());
    // Set again by the older one (a resume): it owns the mark once more.
    manager.setActiveChatId(QStringLiteral("C"), &newer);
    manager.setActiveChatId(QStringLiteral("C"), &older);
    EXPECT_FALSE(manager.clearActiveChatIdIf(QStringLiteral("C"), &newer));
    EXPECT_TRUE(manager.clearActiveChatIdIf(QStringLiteral("C"), &older));
    // Delivers the announcements queued by this test, so that a later test's spy on the shared
    // manager does not count them.
    QCoreApplication::sendPostedEvents();
}

} // namespace
