// Every way a peer's text can fail to be read, taken through the window's
// receiving and through the wake-up run's storing against the local
// backend: only a ciphertext that fails under the user's readable key and
// the sender's key fetched in this run is stored as the placeholder (and
// acknowledged). Every other failure holds the row: not stored, not
// acknowledged, its conversation's mark held, and stored, read, once the
// failure has passed.

#include "messaging_backend_fixture.h"

#include "background/background_conversation_store.h"
#include "backend/backend_error.h"
#include "models/encrypted_data.h"
#include "services/identity/crypto_primitives.h"
#include "services/identity/encryption_service.h"
#include "services/messaging/receive_steps.h"
#include "services/messaging/sync_marks.h"
#include "tests/support/failing_secure_storage.h"
#include "tests/support/holding_proxy.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

using yorv::test::HoldingProxy;
using yorv::test::runTask;
using yorv::test::waitUntil;
using namespace std::chrono_literals;

namespace {

enum class Outcome { held, placeholder };

// The place of the fault differs: the key faults lie in the proxy's reply, three are exceptions
// thrown in place of the decryption, noEncryptionService is an empty decryptMessage, the vault and
// own-key ones sit in the secure storage, and the last two in the row's ciphertext. A new value
// needs a row in kKinds and a step in a helper; the switches have a default, so the compiler will
// not point at a forgotten one.
enum class Fault {
    keyNoAnswer,
    key401,
    key403,
    key408,
    key429,
    key503,
    keyAnswerNotJson,
    notSignedIn,
    clientException,
    noEncryptionService,
    notAnException,
    vaultUnreadable,
    keychainLocked,
    noOwnKey,
    badTag,
    notACiphertext,
};

struct FailureKind {
    const char* name;
    Fault fault;
    Outcome outcome;
    bool windowOnly = false; // the run always makes its own encryption service
};

// The cases run one after another on the same accounts, store and vault, so each fault must be
// wholly undone before the next. Only the two faults that lie in the ciphertext itself end as the
// placeholder.
const FailureKind kKinds[] = {
    {"no answer for the sender's key", Fault::keyNoAnswer, Outcome::held},
    {"401 after a failed session repair", Fault::key401, Outcome::held},
    {"403 after a failed session repair", Fault::key403, Outcome::held},
    {"408", Fault::key408, Outcome::held},
    {"429", Fault::key429, Outcome::held},
    {"a server fault", Fault::key503, Outcome::held},
    {"a key answer that does not parse", Fault::keyAnswerNotJson, Outcome::held},
    {"not signed in", Fault::notSignedIn, Outcome::held},
    {"an exception of the query client", Fault::clientException, Outcome::held},
    {"no encryption service", Fault::noEncryptionService, Outcome::held, true},
    {"a failure of no known kind", Fault::notAnException, Outcome::held},
    {"the vault cannot be read", Fault::vaultUnreadable, Outcome::held},
    {"the keychain is locked", Fault::keychainLocked, Outcome::held},
    {"no private key of our own", Fault::noOwnKey, Outcome::held},
    {"a tag that fails under the fetched key", Fault::badTag, Outcome::placeholder},
    {"a ciphertext that is no ciphertext", Fault::notACiphertext, Outcome::placeholder},
};

// Matched against the start of the request, so it applies whatever query follows the path.
const QByteArray kKeyRequest = QByteArrayLiteral("GET /rest/v1/user_public_keys");

std::optional<QByteArray> keyAnswer(Fault fault)
{
    const auto error = [](int status, const char* code) {
        return HoldingProxy::httpAnswer(
            status, QByteArrayLiteral("{\"code\":\"") + code + QByteArrayLiteral("\",\"message\":\"refused\"}"));
    };
    switch (fault) {
    case Fault::key401: return error(401, "PGRST301");
    case Fault::key403: return error(403, "42501");
    case Fault::key408: return error(408, "408");
    case Fault::key429: return error(429, "429");
    case Fault::key503: return error(503, "503");
    case Fault::keyAnswerNotJson:
        // The status says success, so this fault only shows when the body is parsed.
        return HoldingProxy::httpAnswer(200, QByteArrayLiteral("<html>gateway</html>"), QByteArrayLiteral("text/html"));
    default: return std::nullopt;
    }
}

// What a decryption that never reaches the key throws for the faults that
// come from inside the client.
std::exception_ptr injectedFailure(Fault fault)
{
    using yorv::backend::BackendError;
    using yorv::backend::BackendException;
    switch (fault) {
    case Fault::notSignedIn: return std::make_exception_ptr(BackendException(BackendError::notSignedIn()));
    case Fault::clientException:
        return std::make_exception_ptr(BackendException(
            BackendError{0, QStringLiteral("client_exception"), QStringLiteral("Query failed: std::bad_alloc"), {}, {}, {}}));
    // An int is not derived from std::exception, so a handler for that type alone would let it
    // through; the number itself has no meaning.
    case Fault::notAnException: return std::make_exception_ptr(42);
    // Null means there is nothing to throw. Callers test for it before they use rethrowing(),
    // since std::rethrow_exception must not be given null.
    default: return nullptr;
    }
}

QCoro::Task<QString> rethrowing(std::exception_ptr failure)
{
    std::rethrow_exception(failure);
    // Never reached, but it makes the function a coroutine: the exception is kept in the task and
    // comes out where the task is awaited, as a failed decryption's would, and not at the call.
    co_return QString();
}

// The application's decryption with a fresh encryption service each time, so
// that every case fetches the sender's key again.
QCoro::Task<QString> freshDecrypt(QString encrypted, QJsonObject metadata, QString userId, QString senderId,
                                  QString conversationId)
{
    // Lives in this coroutine's frame, which is why the decryption is awaited here and its task
    // not simply passed on: the service must last until the text is there.
    EncryptionService keys;
    const QString text = co_await keys.decryptMessage(EncryptedData::fromMessage(encrypted, metadata), userId, senderId,
                                                      conversationId);
    co_return text;
}

// Adds two places where receiving can be made to fail: a proxy on the clients' way to the backend
// and a secure storage that fails on demand. The tests put a fault in place after the row is
// inserted, receive the row, and lift the fault before they check the result and try again.
class FailureKindsTest : public yorv::test::TwoAccountStoreFixture {
protected:
    void SetUp() override
    {
        // Needed for acknowledgements(), which counts logged requests; it and the route are set
        // before the base SetUp so that they hold for whatever that starts.
        accounts.backend.setLogRequests(true);
        // The proxy is made on the first call and shared by later ones, so a single rule on it
        // covers all routed clients. The URL must name its port, as QUrl::port() gives -1
        // otherwise.
        accounts.routeClients = [this](const QString& backendUrl) {
            if (!proxy)
                proxy = std::make_unique<HoldingProxy>(quint16(QUrl(backendUrl).port()));
            return proxy->url();
        };
        TwoAccountStoreFixture::SetUp();
        // A failed assertion in the base SetUp returns from that function only; without this check
        // the lines below would go on with accounts that are not ready.
        if (HasFatalFailure())
            return;
        yorv::test::actAs(*context, accounts.b);
        yorv::test::signedInSince(*context, accounts.b.id, std::chrono::minutes(1));
        vault = yorv::test::FailingSecureStorage::install();
        ownKey = runTask(vault->read(QStringLiteral("private_key_") + accounts.b.id)).value_or(QString());
        ASSERT_FALSE(ownKey.isEmpty());
    }

    void TearDown() override
    {
        // The engine goes first, as it was built on the service and context of the base fixture;
        // the proxy goes last, so that clients ending in between still have their route.
        engine.reset();
        vault.reset();
        TwoAccountStoreFixture::TearDown();
        proxy.reset();
    }

    // A's text to B as it stands in the backend table; for the two faults
    // of the ciphertext itself, with that ciphertext.
    QJsonObject rowFromA(const QString& text, std::optional<Fault> fault = std::nullopt)
    {
        QJsonObject row = keys.sealFromA(text);
        // Valid base64 of 40 arbitrary bytes: it decodes, so the failure comes from the
        // authentication tag and not from the form.
        if (fault == Fault::badTag)
            row.insert(QStringLiteral("encrypted_content"), CryptoPrimitives::toBase64(QByteArray(40, 'x')));
        // Spaces and the exclamation mark lie outside the base64 alphabet, so this one fails in
        // its form.
        if (fault == Fault::notACiphertext)
            row.insert(QStringLiteral("encrypted_content"), QStringLiteral("not base64 at all!"));
        row.insert(QStringLiteral("id"), Uuid::generateV4());
        row.insert(QStringLiteral("content"), QString());
        row.insert(QStringLiteral("is_encrypted"), true);
        row.insert(QStringLiteral("message_type"), QStringLiteral("text"));
        return accounts.insertAsA(row);
    }

    // The fault in place; the decryption's own fault, when it is one, for
    // the caller to throw.
    std::exception_ptr provoke(Fault fault)
    {
        if (fault == Fault::keyNoAnswer)
            proxy->refuseRequestsStartingWith(kKeyRequest);
        if (const std::optional<QByteArray> answer = keyAnswer(fault))
            proxy->answerRequestsStartingWith(kKeyRequest, *answer);
        if (fault == Fault::vaultUnreadable || fault == Fault::keychainLocked) {
            vault->kind = fault == Fault::keychainLocked ? yorv::platform::PlatformError::Kind::NoKeychain
                                                         : yorv::platform::PlatformError::Kind::General;
            vault->failing = true;
        }
        if (fault == Fault::noOwnKey)
            forgetOwnKey();
        return injectedFailure(fault);
    }

    // The private key gone, and with it every secret derived from it.
    void forgetOwnKey()
    {
        // A shared secret left behind could open the text without the private key, and the fault
        // would not show.
        QStringList derived;
        for (const QString& key : runTask(vault->readAll()).keys())
            if (key.startsWith(EncryptionService::kSharedSecretPrefix))
                derived << key;
        runTask(vault->removeAll(derived));
        runTask(vault->remove(QStringLiteral("private_key_") + accounts.b.id));
    }

    // Undoes what provoke() did to the proxy and the vault; an injected exception sits in the
    // test's own decryption, which the test must reset. The failing flag is cleared before the
    // write, which goes through the same vault. Where the key was not removed, the write stores
    // the value already there.
    void mend()
    {
        proxy->release();
        vault->failing = false;
        runTask(vault->write(QStringLiteral("private_key_") + accounts.b.id, ownKey));
    }

    std::optional<Message> stored(const QString& id) { return runTask(database->getMessageById(id)); }

    bool holdsItsMark(const QString& id)
    {
        for (const SyncMarks::Hold& hold : SyncMarks(context->preferences(), accounts.b.id).holds())
            if (hold.messageId == id)
                return true;
        return false;
    }

    int acknowledgements()
    {
        return accounts.backend.requestCount(QStringLiteral("POST"), QStringLiteral("/functions/v1/update-message-status"));
    }

    std::unique_ptr<HoldingProxy> proxy;
    std::shared_ptr<yorv::test::FailingSecureStorage> vault;
    QString ownKey;
    std::unique_ptr<MessageService> engine;
};

} // namespace

// Each row is inserted, received while its fault is in force and checked after mend(). A held row
// then gets a second chance through syncMessages(), which must store the true text, lift the hold
// and acknowledge it.
TEST_F(FailureKindsTest, TheWindowHoldsEveryFailureButTheSendersBadCiphertext)
{
    auto retryQueue = std::make_shared<StatusRetryQueueService>(service.get(), context);
    engine = std::make_unique<MessageService>(*service, context, retryQueue);
    const auto decryptNormally = [](MessagingCipherText cipher, QString userId, QString senderId,
                                    QString conversationId) -> QCoro::Task<QString> {
        return freshDecrypt(cipher.encrypted, cipher.json, userId, senderId, conversationId);
    };
    for (const FailureKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const QString text = QStringLiteral("sent while %1").arg(QString::fromLatin1(kind.name));
        const QJsonObject row = rowFromA(text, kind.fault);
        ASSERT_FALSE(row.isEmpty());
        const QString id = row.value(QStringLiteral("id")).toString();
        // The count runs up over the whole test, so it is compared with this reading and not with
        // zero. The wait for "delivered" that ends each round keeps an earlier row's
        // acknowledgement out of this one.
        const int acknowledgedBefore = acknowledgements();

        const std::exception_ptr injected = provoke(kind.fault);
        context->decryptMessage = decryptNormally;
        if (injected)
            context->decryptMessage = [injected](MessagingCipherText, QString, QString, QString) {
                return rethrowing(injected);
            };
        if (kind.fault == Fault::noEncryptionService)
            context->decryptMessage = nullptr;
        runTask(engine->handleIncomingMessage(row));
        // Mended before the checks, so that the lookups, the acknowledgement and the later
        // synchronisation run without the fault.
        mend();
        context->decryptMessage = decryptNormally;

        if (kind.outcome == Outcome::placeholder) {
            ASSERT_TRUE(stored(id));
            EXPECT_EQ(stored(id)->content.value_or(QString()), ReceiveSteps::kUndecryptableText);
            EXPECT_TRUE(waitUntil([&] { return accounts.backendStatus(id) == QLatin1String("delivered"); }, 20s));
            continue;
        }
        EXPECT_FALSE(stored(id)) << "stored although nothing is known to be wrong with it";
        EXPECT_TRUE(holdsItsMark(id)) << "its conversation's mark may pass it";
        EXPECT_EQ(acknowledgements(), acknowledgedBefore);
        EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("sent"));

        // The next synchronisation, the failure gone, reads it.
        EXPECT_TRUE(runTask(engine->syncMessages()));
        ASSERT_TRUE(stored(id));
        EXPECT_EQ(stored(id)->content.value_or(QString()), text);
        EXPECT_FALSE(holdsItsMark(id));
        EXPECT_TRUE(waitUntil([&] { return accounts.backendStatus(id) == QLatin1String("delivered"); }, 20s));
    }
}

// Works without an engine: processConversation() stores the rows and returns what is to be
// notified and acknowledged. A held row's conversation is passed in a second time, unchanged,
// after mend().
TEST_F(FailureKindsTest, TheWakeUpRunHoldsEveryFailureButTheSendersBadCiphertext)
{
    for (const FailureKind& kind : kKinds) {
        if (kind.windowOnly)
            continue;
        SCOPED_TRACE(kind.name);
        const QString text = QStringLiteral("sent while %1").arg(QString::fromLatin1(kind.name));
        const QJsonObject row = rowFromA(text, kind.fault);
        ASSERT_FALSE(row.isEmpty());
        const QString id = row.value(QStringLiteral("id")).toString();
        // The record as the "sync-messages" function lists it.
        QJsonObject record = row;
        // The conversation's id stands once, on the enclosing object, so the message must be read
        // without its own.
        record.remove(QStringLiteral("conversation_id"));
        const QJsonObject conversation{{QStringLiteral("id"), accounts.conversationId},
                                       {QStringLiteral("messages"), QJsonArray{record}}};

        const std::exception_ptr injected = provoke(kind.fault);
        BackgroundConversationStore::Decryptors decryptors;
        // Left empty for the other faults, so the store decrypts in its own way and meets them
        // itself.
        if (injected)
            decryptors = [injected](QString, QString, QString) -> ReceiveSteps::Decrypt {
                return [injected](QString, QJsonObject) { return rethrowing(injected); };
            };
        const StoredConversation outcome = runTask(
            BackgroundConversationStore(*service, BackgroundSenderProfiles(1ms), decryptors)
                .processConversation(conversation, QStringLiteral("Ann")));
        mend();

        if (kind.outcome == Outcome::placeholder) {
            EXPECT_FALSE(outcome.leftForLater);
            ASSERT_EQ(outcome.entries.size(), 1) << "handed back for its notification and acknowledgement";
            EXPECT_EQ(outcome.entries.first().content, ReceiveSteps::kUndecryptableText);
            ASSERT_TRUE(stored(id));
            EXPECT_EQ(stored(id)->content.value_or(QString()), ReceiveSteps::kUndecryptableText);
            continue;
        }
        EXPECT_TRUE(outcome.leftForLater) << "its conversation is not caught up";
        EXPECT_TRUE(outcome.entries.isEmpty()) << "nothing to acknowledge";
        EXPECT_FALSE(stored(id));

        // The next run, the failure gone, stores it read.
        const StoredConversation again = runTask(BackgroundConversationStore(*service, BackgroundSenderProfiles(1ms))
                                                     .processConversation(conversation, QStringLiteral("Ann")));
        EXPECT_FALSE(again.leftForLater);
        ASSERT_EQ(again.entries.size(), 1);
        EXPECT_EQ(again.entries.first().content, text);
        ASSERT_TRUE(stored(id));
        EXPECT_EQ(stored(id)->content.value_or(QString()), text);
    }
}

namespace {

// The record as the realtime service sends it over its size limit: only the
// short values are kept, and its "errors" says so.
QJsonObject cutAsOverTheLimit(const QJsonObject& row)
{
    // The limit is inclusive: a UUID of 36 characters stays, a value of 65 bytes goes.
    constexpr qsizetype kKeptBytes = 64;
    QJsonObject cut;
    for (auto it = row.begin(); it != row.end(); ++it) {
        // Strings are measured as UTF-8 without quotes. Other values are wrapped in an array to be
        // written as a document, and its two brackets count too: true becomes [true], 6 bytes.
        const QByteArray value = it.value().isString() ? it.value().toString().toUtf8()
                                                       : QJsonDocument(QJsonArray{it.value()}).toJson(QJsonDocument::Compact);
        if (value.size() <= kKeptBytes)
            cut.insert(it.key(), it.value());
    }
    return cut;
}

} // namespace

// A realtime row whose longer values the service left out is read whole from
// the table, never stored as the placeholder; while the table cannot be
// read, it is held like any other failure, and the next synchronisation
// stores it.
TEST_F(FailureKindsTest, ARealtimeRowCutOverTheSizeLimitIsReadWholeFromTheTable)
{
    auto retryQueue = std::make_shared<StatusRetryQueueService>(service.get(), context);
    engine = std::make_unique<MessageService>(*service, context, retryQueue);
    context->decryptMessage = [](MessagingCipherText cipher, QString userId, QString senderId,
                                 QString conversationId) -> QCoro::Task<QString> {
        return freshDecrypt(cipher.encrypted, cipher.json, userId, senderId, conversationId);
    };
    const QByteArray tableRead = QByteArrayLiteral("GET /rest/v1/messages");
    for (const bool tableAnswers : {true, false}) {
        SCOPED_TRACE(tableAnswers ? "the table answers" : "the table does not answer");
        // The 80 added characters push the ciphertext over the 64 bytes that cutAsOverTheLimit()
        // keeps; the number tells the two rounds apart, 1 with the table answering and 0 without.
        const QString text = QStringLiteral("a message longer than the service sends whole, %1: ").arg(tableAnswers)
                             + QString(80, QLatin1Char('x'));
        const QJsonObject row = rowFromA(text);
        ASSERT_FALSE(row.isEmpty());
        const QString id = row.value(QStringLiteral("id")).toString();
        const QJsonObject cut = cutAsOverTheLimit(row);
        // Guards the setup: had the ciphertext stayed in, the row could be read without the table
        // and the test would prove nothing. The id must stay, so that the whole row can be found.
        ASSERT_FALSE(cut.contains(QStringLiteral("encrypted_content")));
        ASSERT_TRUE(cut.contains(QStringLiteral("id")));

        if (!tableAnswers)
            proxy->answerRequestsStartingWith(tableRead, HoldingProxy::httpAnswer(503, QByteArrayLiteral("{}")));
        runTask(engine->handleIncomingMessage(cut, true));
        // Released before the checks, so that the synchronisation below does not meet the 503.
        proxy->release();

        if (!tableAnswers) {
            EXPECT_FALSE(stored(id));
            EXPECT_TRUE(holdsItsMark(id));
            EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("sent"));
            EXPECT_TRUE(runTask(engine->syncMessages()));
        }
        ASSERT_TRUE(stored(id));
        EXPECT_EQ(stored(id)->content.value_or(QString()), text);
        EXPECT_TRUE(waitUntil([&] { return accounts.backendStatus(id) == QLatin1String("delivered"); }, 20s));
    }
}
