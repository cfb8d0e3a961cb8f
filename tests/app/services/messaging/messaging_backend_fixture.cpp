/*
 * Sets up a running backend with two signed-up accounts, a and b, who share a direct conversation,
 * so that messaging code can be tested against real requests. Account b is the side under test: it
 * uses the process-wide client, is the current user of the local store and holds its private key
 * in the storage. Account a plays the other side through a client of its own, inserting, changing
 * and acknowledging messages. The fixtures build on each other: store, backend and keys first,
 * then the context and the engine acting as b. Teardown runs the other way, so that the engine is
 * gone before the clients and the clients before the backend.
 */
#include "messaging_backend_fixture.h"

#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/secure_storage/in_memory_secure_storage.h"
#include "services/identity/crypto_primitives.h"
#include "services/identity/supabase_query_service.h"
#include "services/messaging/sync_marks.h"
#include "utils/iso_time.h"
#include "tests/support/wait.h"
#include "utils/uuid.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QJsonArray>

namespace yorv::test {

using yorv::backend::SupabaseClient;
using yorv::backend::SupabaseOptions;

// Stops at the first step that fails and returns false, with the reason in m_error. Both sign-ups
// come before the conversation, which needs the ids they fill in.
bool TwoAccountBackend::start()
{
    if (!backend.start(backendArguments)) {
        m_error = backend.errorText();
        return false;
    }
    // Eight random characters keep the usernames apart from those of other runs against the same
    // data.
    const QString suffix = Uuid::generateV4().left(8);
    if (!signUp(b, QStringLiteral("bob") + suffix, true) || !signUp(a, QStringLiteral("ann") + suffix, false))
        return false;
    conversationId = openDirectConversation(a, b.id);
    return !conversationId.isEmpty();
}

// Makes two separate inserts, the conversation and then its participants; if the second fails, the
// first row stays behind. The creator is not added by itself, so members must name it too. Returns
// an empty id on failure and puts the reason in m_error.
QString TwoAccountBackend::openConversation(BackendAccount& creator, const QStringList& members)
{
    const QJsonObject conversation{{QStringLiteral("is_group"), false}, {QStringLiteral("name"), QJsonValue::Null}};
    auto created = runTask(creator.client->from(QStringLiteral("conversations"))
                               .insert(conversation)
                               .select(QStringLiteral("id"))
                               .single()
                               .execute());
    if (!created.ok()) {
        m_error = created.error().toString();
        return {};
    }
    const QString id = created->object().value(QStringLiteral("id")).toString();
    QJsonArray rows;
    for (const QString& member : members)
        rows.append(QJsonObject{{QStringLiteral("conversation_id"), id}, {QStringLiteral("user_id"), member}});
    auto joined = runTask(creator.client->from(QStringLiteral("participants")).insert(rows).execute());
    if (!joined.ok()) {
        m_error = joined.error().toString();
        return {};
    }
    return id;
}

QString TwoAccountBackend::openDirectConversation(BackendAccount& creator, const QString& otherId)
{
    return openConversation(creator, {creator.id, otherId});
}

// Signs the contact up with a client of its own, held by the caller's account object; stop() does
// not release it. Returns the id of the new conversation with b, or an empty string if either step
// fails.
QString TwoAccountBackend::addContactOfB(BackendAccount& contact)
{
    if (!signUp(contact, QStringLiteral("cal") + Uuid::generateV4().left(8), false))
        return {};
    return openDirectConversation(contact, b.id);
}

void TwoAccountBackend::stop()
{
    // Both clients go before the backend they talk to. The check lets stop() run after a start
    // that failed before the process-wide client existed. The accounts' client pointers must not
    // be used afterwards.
    a.ownClient.reset();
    if (SupabaseClient::isInitialized())
        SupabaseClient::shutdown();
    backend.stop();
}

// Registers the user, then inserts the profile row. The account's id and username are set between
// the two, so a failed profile insert returns false with them already filled in.
bool TwoAccountBackend::signUp(BackendAccount& account, const QString& username, bool processClient)
{
    SupabaseOptions options;
    // When routeClients is set, the clients connect to the address it returns for the backend's
    // own, which lets a test put something in between.
    options.url = QUrl(routeClients ? routeClients(backend.url()) : backend.url());
    options.anonKey = backend.anonKey();
    if (processClient) {
        // The process-wide client is owned elsewhere and ended by shutdown(), while the other kind
        // belongs to the account through ownClient. That is why stop() treats the two differently.
        account.client = runTask(SupabaseClient::initialize(options));
    } else {
        account.ownClient = std::make_unique<SupabaseClient>(options);
        account.client = account.ownClient.get();
    }
    const QJsonObject metadata{{QStringLiteral("username"), username}};
    auto session = runTask(account.client->auth().signUp(username + QStringLiteral("@yorv.chat"),
                                                         QStringLiteral("secret-pass"), metadata));
    if (!session.ok()) {
        m_error = session.error().toString();
        return false;
    }
    account.id = session->user.id;
    account.username = username;
    // The display name is the first three letters in capitals: a username beginning with "bob"
    // gives "BOB", whatever its suffix.
    const QJsonObject profile{{QStringLiteral("id"), account.id},
                              {QStringLiteral("username"), username},
                              {QStringLiteral("display_name"), username.left(3).toUpper()}};
    auto stored = runTask(account.client->from(QStringLiteral("profiles")).insert(profile).execute());
    if (!stored.ok()) {
        m_error = stored.error().toString();
        return false;
    }
    return true;
}

// Takes the row by value and completes it: the shared conversation is filled in if the row names
// none, while the sender is overwritten with a in any case. Returns the row as the backend stored
// it, or an empty object after recording a test failure.
QJsonObject TwoAccountBackend::insertAsA(QJsonObject row)
{
    row.insert(QStringLiteral("conversation_id"), row.value(QStringLiteral("conversation_id")).toString(conversationId));
    row.insert(QStringLiteral("sender_id"), a.id);
    auto stored = runTask(a.client->from(QStringLiteral("messages")).insert(row).select(QStringLiteral("*")).single().execute());
    if (!stored.ok()) {
        ADD_FAILURE() << stored.error().toString().toStdString();
        return {};
    }
    return stored->object();
}

// The result tells whether the request succeeded; how many rows matched the id is not looked at.
bool TwoAccountBackend::updateAsA(const QString& messageId, const QJsonObject& changes)
{
    auto updated = runTask(a.client->from(QStringLiteral("messages"))
                               .update(changes)
                               .eq(QStringLiteral("id"), messageId)
                               .execute());
    if (!updated.ok()) {
        ADD_FAILURE() << updated.error().toString().toStdString();
    }
    return updated.ok();
}

// Marks the message as delivered through the backend function, not by writing to the table as
// updateAsA() does. The function takes a list of updates, so the single one is wrapped in an
// array.
bool TwoAccountBackend::acknowledgeAsA(const QString& messageId)
{
    const QJsonObject body{{QStringLiteral("updates"),
                            QJsonArray{QJsonObject{{QStringLiteral("message_id"), messageId},
                                                   {QStringLiteral("status"), QStringLiteral("delivered")},
                                                   {QStringLiteral("delivered_at"), IsoTime::nowUtcText()}}}}};
    auto answered = runTask(a.client->functions().invoke(QStringLiteral("update-message-status"), body));
    if (!answered.ok())
        ADD_FAILURE() << answered.error().toString().toStdString();
    return answered.ok();
}

QString TwoAccountBackend::backendStatus(const QString& messageId)
{
    return backendStatusAs(a, messageId);
}

// Gives an empty string both when the query fails and when the reader gets no such row, and
// records no failure, so a test can call it repeatedly while it waits for a status.
QString TwoAccountBackend::backendStatusAs(const BackendAccount& reader, const QString& messageId)
{
    auto rows = runTask(reader.client->from(QStringLiteral("messages"))
                            .select(QStringLiteral("status"))
                            .eq(QStringLiteral("id"), messageId)
                            .execute());
    if (!rows.ok() || rows->rows().isEmpty())
        return {};
    return rows->rows().first().toObject().value(QStringLiteral("status")).toString();
}

// Sends just the public half, derived here from the private key. Each call inserts a new row with
// a fresh key id, marked active and as version 1.
bool TwoAccountBackend::publishKey(const BackendAccount& account, const QByteArray& privateKey)
{
    const QJsonObject key{{QStringLiteral("key_id"), Uuid::generateV4()},
                          {QStringLiteral("user_id"), account.id},
                          {QStringLiteral("public_key"),
                           CryptoPrimitives::toBase64(CryptoPrimitives::publicKeyFromPrivate(privateKey))},
                          {QStringLiteral("key_version"), 1},
                          {QStringLiteral("algorithm"), QStringLiteral("ECDH_P256")},
                          {QStringLiteral("is_active"), true},
                          {QStringLiteral("key_type"), QStringLiteral("master")}};
    auto stored = runTask(account.client->from(QStringLiteral("user_public_keys")).insert(key).execute());
    if (!stored.ok()) {
        ADD_FAILURE() << stored.error().toString().toStdString();
    }
    return stored.ok();
}

// Needs started accounts, since the keys are filed under their ids. To open a message, b needs its
// own private key, which goes into its storage, and a's public key, which goes to the backend. The
// public key of b is not published, because sealFromA() derives it locally.
bool TwoAccountKeys::publish(TwoAccountBackend& accounts, yorv::platform::SecureStorage& bStorage)
{
    m_aPrivate = CryptoPrimitives::generatePrivateKey();
    m_bPrivate = CryptoPrimitives::generatePrivateKey();
    runTask(bStorage.write(QStringLiteral("private_key_") + accounts.b.id, CryptoPrimitives::toBase64(m_bPrivate)));
    return accounts.publishKey(accounts.a, m_aPrivate);
}

// Must follow publish(), which creates both keys. The secret computed from a's private and b's
// public key equals the one b gets from its private and a's public key, so b can decrypt the text.
QJsonObject TwoAccountKeys::sealFromA(const QString& text) const
{
    const QByteArray shared = CryptoPrimitives::ecdhSharedX(m_aPrivate, CryptoPrimitives::publicKeyFromPrivate(m_bPrivate));
    // A new nonce for each message: the shared secret stays the same for the pair, and AES-GCM
    // must not see one nonce twice under one key.
    const QByteArray nonce = CryptoPrimitives::randomBytes(CryptoPrimitives::kNonceSize);
    const QString sealed = CryptoPrimitives::toBase64(CryptoPrimitives::aesGcmEncrypt(shared, nonce, text.toUtf8()));
    // The same ciphertext goes into the content column and into the metadata, where the nonce
    // stands beside it. Sender and conversation are missing here; insertAsA() adds them when given
    // this object.
    return QJsonObject{{QStringLiteral("encrypted_content"), sealed},
                       {QStringLiteral("encryption_metadata"),
                        QJsonObject{{QStringLiteral("encrypted"), sealed}, {QStringLiteral("iv"), CryptoPrimitives::toBase64(nonce)}}}};
}

void TwoAccountStoreFixture::SetUp()
{
    MessagingStoreFixture::SetUp();
    ASSERT_TRUE(m_home.isValid());
    yorv::platform::AppFolders::setOverride(m_home.path());
    // Shrinks the unit of the query service's delays to 1 ms so that retries do not slow the
    // tests; TearDown() sets it to 1000 ms.
    SupabaseQueryService::setDelayFactorForTesting(std::chrono::milliseconds(1));
    m_storage = std::make_shared<yorv::plugins::InMemorySecureStorage>();
    // The same storage object is registered for the process and passed to publish() below, so code
    // that asks the registry finds the key written there.
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(m_storage);
    ASSERT_TRUE(accounts.start()) << accounts.error().toStdString();
    runTask(service->initializeCurrentUser(QStringLiteral("Bob"), std::nullopt, accounts.b.id, accounts.b.username));
    ASSERT_TRUE(keys.publish(accounts, *m_storage));
}

void TwoAccountStoreFixture::TearDown()
{
    // Runs even when SetUp() stopped at a failed ASSERT, so every step has to cope with a partial
    // setup. The overrides are process-wide and would otherwise carry over into the next test.
    accounts.stop();
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::SecureStorage>();
    SupabaseQueryService::setDelayFactorForTesting(std::chrono::milliseconds(1000));
    yorv::platform::AppFolders::setOverride(QString());
    MessagingStoreFixture::TearDown();
}

void TwoAccountEngineFixture::SetUp()
{
    TwoAccountStoreFixture::SetUp();
    // A failed ASSERT in the base SetUp() returns from that function alone; without this check the
    // engine would be built on accounts that may not exist.
    if (HasFatalFailure())
        return;
    actAs(*context, accounts.b);
    // Takes the decryption hook of the process default, so messages from sealFromA() go through
    // the real decryption with b's stored key.
    context->decryptMessage = MessagingContext::processDefault()->decryptMessage;
    signedInSince(*context, accounts.b.id, std::chrono::minutes(1));
    retryQueue = std::make_shared<StatusRetryQueueService>(service.get(), context);
    engine = std::make_unique<MessageService>(*service, context, retryQueue);
}

void TwoAccountEngineFixture::TearDown()
{
    // The engine works through b's client, which the base TearDown() shuts down, so it has to be
    // destroyed first.
    engine.reset();
    TwoAccountStoreFixture::TearDown();
}

void actAs(MessagingContext& context, const BackendAccount& account)
{
    // Work of the engine that outlives the account's client (a debounced
    // acknowledgement) finds no client rather than a destroyed one.
    context.client = [client = QPointer<SupabaseClient>(account.client)]() -> SupabaseClient* { return client.data(); };
    // The id is copied now, so later changes to the account object are not seen; another call of
    // actAs() replaces the user.
    context.currentUserId = [id = account.id]() { return std::optional<QString>(id); };
    context.guardedQuery = runGuardedQuery;
}

// Records the user's first login as lying the given time in the past: one minute stores the
// present UTC time minus 60 s. The key contains the user's id, so each account has its own mark.
void signedInSince(MessagingContext& context, const QString& userId, std::chrono::seconds ago)
{
    context.preferences()->setString(SyncMarks::firstLoginKey(userId),
                                     IsoTime::toUtcText(QDateTime::currentDateTimeUtc().addSecs(-ago.count())));
}

} // namespace yorv::test
