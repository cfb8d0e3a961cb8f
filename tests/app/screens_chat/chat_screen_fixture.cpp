/*
 * Runs chat screen tests against a local backend process and a local store built for each test.
 * Starting the backend and registering two accounts happens once per suite, and the results are
 * kept in one shared object that the tests read. Before each test the two accounts' conversations
 * are removed from the backend, then database, service and engine are built on one another and put
 * in place of the app's providers, so that screens use these very objects. Afterwards running
 * screen tasks are awaited and the objects are taken down in the opposite order.
 */
#include "chat_screen_fixture.h"

#include "backend/supabase_client.h"
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/in_memory_secure_storage.h"
#include "providers/chat_input.h"
#include "providers/database_provider.h"
#include "providers/message_service_provider.h"
#include "services/identity/encryption_service.h"
#include "services/messaging/message_service_context.h"
#include "services/store/active_chat_manager.h"
#include "tests/support/wait.h"
#include "utils/uuid.h"
#include "widgets/composer/message_input.h"
#include "yorv_login/core/yorv_auth_service.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>

namespace yorv::test {

namespace {

// What the suite's set-up leaves for its tests. meId is assigned only after the backend has
// started and both accounts are registered, and SetUp refuses to run a test while it is empty.
struct Suite {
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<LocalBackendProcess> backend;
    std::shared_ptr<yorv::plugins::JsonPreferences> preferences;
    QString meId;
    QString meName;
    QString peerId;
    QString peerName;
    QString error;
};

Suite& suite()
{
    // Built at first use and alive until the process ends, so TearDownTestSuite has to release the
    // backend and the folder itself.
    static Suite s;
    return s;
}

const QString kPassword = QStringLiteral("secret-pass-1");

// Inserts through the process client with whatever session it holds, so the call belongs after
// that account's registration and before the next one. The display name is the first six
// characters with a capital: "peer3f2a1b" becomes "Peer3f".
bool insertProfile(const QString& id, const QString& username)
{
    const QJsonObject profile{{QStringLiteral("id"), id},
                              {QStringLiteral("username"), username},
                              {QStringLiteral("display_name"), username.left(1).toUpper() + username.mid(1, 5)}};
    auto stored = runTask(yorv::backend::SupabaseClient::instance().from(QStringLiteral("profiles")).insert(profile).execute());
    return stored.ok();
}

// Removes the suite's conversations from the backend, with their members and
// messages, so that each test meets the two accounts as a suite of its own
// would: with no conversation between them and nothing sent.
bool removeBackendConversations(const Suite& s)
{
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(s.backend->url());
    options.anonKey = s.backend->serviceKey(); // past the row rules, as the server's own key
    // A client of its own, so the process client keeps its key and its signed-in session.
    yorv::backend::SupabaseClient server(options);
    const auto members = runTask(server.from(QStringLiteral("participants"))
                                     .select(QStringLiteral("conversation_id"))
                                     .in(QStringLiteral("user_id"), {s.meId, s.peerId})
                                     .execute());
    if (!members.ok())
        return false;
    QStringList conversations;
    for (const QJsonValue& row : members->rows())
        conversations.append(row.toObject().value(QStringLiteral("conversation_id")).toString());
    // A conversation between the two accounts has a participant row for each of them, so its id
    // comes back twice.
    conversations.removeDuplicates();
    // Rows that refer to a conversation go before the conversation itself, so none is left
    // pointing at a removed one.
    const struct {
        const char* table;
        const char* column;
    } removals[] = {{"messages", "conversation_id"}, {"participants", "conversation_id"}, {"conversations", "id"}};
    // Ids go in groups of 100 to keep each filter short: 250 of them make groups of 100, 100 and
    // 50, as mid() stops at the end. With none the loop is skipped and the result is true.
    for (qsizetype at = 0; at < conversations.size(); at += 100) {
        const QStringList chunk = conversations.mid(at, 100);
        for (const auto& removal : removals) {
            const auto removed = runTask(server.from(QString::fromLatin1(removal.table))
                                             .remove()
                                             .in(QString::fromLatin1(removal.column), chunk)
                                             .execute());
            if (!removed.ok())
                return false;
        }
    }
    return true;
}

bool prepareSuite(Suite& s)
{
    // The folder comes first, since the preferences file lies in it, and the platform services are
    // registered before the client and the accounts that follow.
    s.home = std::make_unique<QTemporaryDir>();
    yorv::platform::AppFolders::setOverride(s.home->path());
    s.preferences = std::make_shared<yorv::plugins::JsonPreferences>(s.home->filePath(QStringLiteral("prefs.json")));
    auto& registry = yorv::platform::PlatformRegistry::instance();
    registry.provide<yorv::platform::Preferences>(s.preferences);
    registry.provide<yorv::platform::SecureStorage>(std::make_shared<yorv::plugins::InMemorySecureStorage>());
    s.backend = std::make_unique<LocalBackendProcess>();
    if (!s.backend->start()) {
        s.error = s.backend->errorText();
        return false;
    }
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(s.backend->url());
    options.anonKey = s.backend->anonKey();
    runTask(yorv::backend::SupabaseClient::initialize(options));

    // Six random hex digits keep the names apart from those of another run: "3f2a1b" gives
    // "peer3f2a1b" and "me3f2a1b".
    const QString suffix = Uuid::generateV4().left(6);
    s.peerName = QStringLiteral("peer") + suffix;
    s.meName = QStringLiteral("me") + suffix;
    // The peer first, on the process client, to publish its key.
    YorvAuthService peerAuth;
    const AuthResult peer = runTask(peerAuth.registerWithUsername(s.peerName, kPassword));
    if (!peer.success || !peer.user) {
        s.error = peer.error.value_or(QStringLiteral("peer registration failed"));
        return false;
    }
    s.peerId = peer.user->id;
    EncryptionService keys;
    runTask(keys.generateUserKeys(s.peerId));
    if (!insertProfile(s.peerId, s.peerName)) {
        s.error = QStringLiteral("peer profile");
        return false;
    }
    // Then "me", through the provider the screens read.
    if (!runTask(YorvAuthProvider::instance().registerWithUsername(s.meName, kPassword))) {
        s.error = YorvAuthProvider::instance().error().value_or(QStringLiteral("registration failed"));
        return false;
    }
    // currentUserProvider() is dereferenced unchecked, which relies on the registration above
    // having succeeded.
    s.meId = currentUserProvider()->id;
    runTask(keys.generateUserKeys(s.meId));
    if (!insertProfile(s.meId, s.meName)) {
        s.error = QStringLiteral("own profile");
        return false;
    }
    return true;
}

} // namespace

QString ChatScreenTest::meId() { return suite().meId; }
QString ChatScreenTest::peerId() { return suite().peerId; }
QString ChatScreenTest::peerName() { return suite().peerName; }

void ChatScreenTest::SetUpTestSuite()
{
    Suite& s = suite();
    if (!prepareSuite(s)) {
        ADD_FAILURE() << "suite set-up: " << s.error.toStdString();
    }
}

void ChatScreenTest::TearDownTestSuite()
{
    Suite& s = suite();
    // Set-up may have stopped before the client or the backend existed, hence both checks. The
    // client is shut down while its server still runs.
    if (yorv::backend::SupabaseClient::isInitialized())
        yorv::backend::SupabaseClient::shutdown();
    if (s.backend)
        s.backend->stop();
    auto& registry = yorv::platform::PlatformRegistry::instance();
    registry.remove<yorv::platform::SecureStorage>();
    registry.remove<yorv::platform::Preferences>();
    yorv::platform::AppFolders::setOverride(QString());
    s.backend.reset();
    s.home.reset();
}

void ChatScreenTest::SetUp()
{
    // Comes first because the removal below needs the running backend and both ids.
    ASSERT_FALSE(suite().meId.isEmpty()) << suite().error.toStdString();
    ASSERT_TRUE(m_dir.isValid());
    ASSERT_TRUE(removeBackendConversations(suite())) << "the conversations of earlier tests stay on the backend";
    // A storeFolder set before SetUp puts the database there instead of in this test's own
    // directory.
    database = std::make_unique<AppDatabase>(
        QDir(storeFolder.isEmpty() ? m_dir.path() : storeFolder).filePath(QStringLiteral("yorv_chat.db")));
    service = std::make_unique<DatabaseService>(*database);
    // With skipCurrentUser the store has no row for the own account, though the peer is still
    // added.
    if (!skipCurrentUser)
        runTask(service->initializeCurrentUser(QStringLiteral("Me"), std::nullopt, meId(), suite().meName));
    runTask(service->upsertUser(QStringLiteral("Peer Person"), peerId(), peerName()));

    // A copy, so the functions replaced below do not change the default that the process shares.
    auto context = std::make_shared<MessagingContext>(*MessagingContext::processDefault());
    const auto signedIn = engineSignedIn;
    const QString me = meId();
    // The pointer is captured, not its value, so a test that flips the flag signs the engine out
    // from its next call on.
    context->currentUserId = [signedIn, me]() -> std::optional<QString> {
        if (!*signedIn)
            return std::nullopt;
        return me;
    };
    // Fixed answers keep the engine independent of the window's state and the machine's network.
    context->lifecycleState = [] { return QStringLiteral("resumed"); };
    context->hasConnection = [] { return true; };
    engine = std::make_shared<MessageService>(*service, context, nullptr);

    ProviderScope& scope = ProviderScope::root();
    // Cleared before the overrides are set, so that no object built for an earlier test is served
    // to this one.
    scope.clear();
    DatabaseService* db = service.get();
    // This override holds a bare pointer to the service, so TearDown must clear the scope before
    // it destroys the service. The engine's override shares ownership instead.
    scope.overrideWith(databaseProvider,
                       [db](ProviderScope&) { return std::make_unique<DatabaseServiceHolder>(*db); });
    const std::shared_ptr<MessageService> made = engine;
    scope.overrideWith(messageServiceProvider,
                       [made](ProviderScope&) { return std::make_unique<MessageServiceHolder>(made); });
    ActiveChatManager::instance().setActiveChatId(std::nullopt);
}

void ChatScreenTest::TearDown()
{
    // Screen steps that outlive a screen finish before the store goes.
    EXPECT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    // The engine is null when SetUp stopped at one of its first checks.
    if (engine)
        engine->dispose();
    ProviderScope::root().clear();
    ActiveChatManager::instance().setActiveChatId(std::nullopt);
    // Events queued by the steps above run while the service and the database still exist.
    QApplication::processEvents();
    engine.reset();
    service.reset();
    database.reset();
}

std::unique_ptr<ChatScreen> ChatScreenTest::open(ChatScreen::Arguments arguments)
{
    auto screen = std::make_unique<ChatScreen>(std::move(arguments));
    screen->resize(420, 640);
    screen->show();
    return screen;
}

void ChatScreenTest::close(std::unique_ptr<ChatScreen>& screen)
{
    screen.reset();
}

QString ChatScreenTest::directChat()
{
    const Chat chat = runTask(service->getOrCreateDirectChat(peerId()));
    return chat.id;
}

void ChatScreenTest::typeAndSend(ChatScreen& screen, const QString& text)
{
    // Text goes in through the document, needing neither focus nor key events, and is added after
    // any draft already there.
    QTextCursor cursor(screen.composer()->findChild<QPlainTextEdit*>()->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    QToolButton* send = screen.composer()->findChild<QToolButton*>(QStringLiteral("send"));
    ASSERT_NE(send, nullptr);
    // Gives the composer time to react to the text and show its send button before the click.
    ASSERT_TRUE(waitUntil([send] { return send->isVisible(); }));
    send->click();
}

QString ChatScreenTest::draftOf(const ChatScreen& screen) const
{
    return screen.composer()->findChild<QPlainTextEdit*>()->toPlainText();
}

QJsonArray ChatScreenTest::backendMessages(const QString& conversationId)
{
    auto rows = runTask(yorv::backend::SupabaseClient::instance()
                            .from(QStringLiteral("messages"))
                            .select(QStringLiteral("id, status, sender_id"))
                            .eq(QStringLiteral("conversation_id"), conversationId)
                            .execute());
    // A failed query also gives an empty array, so an empty result alone does not prove that
    // nothing was sent.
    return rows.ok() ? rows->rows() : QJsonArray();
}

QList<Message> ChatScreenTest::storedMessages(const QString& conversationId)
{
    // Reads at most 1000 messages.
    return runTask(service->getMessagesForChat(conversationId, 1000));
}

} // namespace yorv::test
