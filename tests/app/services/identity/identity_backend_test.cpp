#include "backend/supabase_client.h"
#include "services/identity/crypto_primitives.h"
#include "services/identity/encryption_service.h"
#include "services/identity/profile_service.h"
#include "services/identity/secure_session_store.h"
#include "services/identity/secure_token_manager.h"
#include "services/identity/token_refresh_service.h"
#include "utils/logger.h"
#include "yorv_login/core/yorv_auth_service.h"

#include "tests/app/services/identity/identity_fixture.h"
#include "tests/plugins/run_task.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/test_client.h"

#include "plugins/secure_storage/vault_secure_storage.h"
#include "tests/plugins/fixed_master_key.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QMutex>
#include <QUuid>

#include <functional>

using yorv::backend::SupabaseClient;
using yorv::backend::SupabaseOptions;
using yorv::test::runThrowing;

namespace {

QString uniqueName(const char* prefix)
{
    return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

class IdentityBackendTest : public yorv::test::IdentityFixture {
protected:
    void SetUp() override
    {
        IdentityFixture::SetUp();
        if (!QFileInfo::exists(yorv::test::LocalBackendProcess::programPath())) {
            GTEST_SKIP() << "yorv_local_backend is not built";
        }
        ASSERT_TRUE(backend.start({QStringLiteral("--access-token-lifetime"), QStringLiteral("100")}))
            << backend.errorText().toStdString();
        SupabaseOptions options;
        options.url = QUrl(backend.url());
        options.anonKey = backend.anonKey();
        options.sessionStore = std::make_shared<SecureSessionStore>();
        runThrowing(SupabaseClient::initialize(options));
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) {
            QMutexLocker lock(&logMutex);
            log += entry.message + QLatin1Char('\n') + entry.error.value_or(QString()) + QLatin1Char('\n');
        });
        Logger::setConsoleSink([this](const QString& line) {
            QMutexLocker lock(&logMutex);
            log += line + QLatin1Char('\n');
        });
    }
    void TearDown() override
    {
        Logger::setDeveloperLogSink({});
        Logger::setConsoleSink({});
        if (SupabaseClient::isInitialized())
            SupabaseClient::shutdown();
        IdentityFixture::TearDown();
    }

    AuthUser registerUser(YorvAuthService& auth, const QString& name)
    {
        const AuthResult result = runThrowing(auth.registerWithUsername(name, QStringLiteral("secret-pw-1")));
        EXPECT_TRUE(result.success) << result.toString().toStdString();
        return result.user.value_or(AuthUser{});
    }

    AuthUser signIn(YorvAuthService& auth, const QString& name)
    {
        const AuthResult result = runThrowing(auth.signInWithUsername(name, QStringLiteral("secret-pw-1")));
        EXPECT_TRUE(result.success) << result.toString().toStdString();
        return result.user.value_or(AuthUser{});
    }

    // A conversation of the signed-in user with the peer, so each may read
    // the other's published key.
    QString createConversationWith(const QString& me, const QString& peer)
    {
        const QString id = yorv::test::createDirectConversation(SupabaseClient::instance(), me, peer);
        EXPECT_FALSE(id.isEmpty());
        return id;
    }

    QJsonArray ownKeyRows(const QString& userId)
    {
        const auto rows = runThrowing(SupabaseClient::instance()
                                          .from(QStringLiteral("user_public_keys"))
                                          .select(QStringLiteral("key_version,is_active,public_key"))
                                          .eq(QStringLiteral("user_id"), userId)
                                          .order(QStringLiteral("key_version"))
                                          .execute());
        EXPECT_TRUE(rows.ok());
        return rows.ok() ? rows->rows() : QJsonArray{};
    }

    yorv::test::LocalBackendProcess backend;
    QMutex logMutex;
    QString log;
};

TEST_F(IdentityBackendTest, SignUpSignInRefreshAndSignOutLeaveNoSecretInTheLog)
{
    YorvAuthService auth;
    const QString name = uniqueName("al");
    const AuthUser user = registerUser(auth, name);
    EXPECT_EQ(user.username, name);
    EXPECT_EQ(user.email, name + auth.domainSuffix());

    const AuthUser again = signIn(auth, name);
    EXPECT_EQ(again.id, user.id);
    EXPECT_EQ(again.username, name);
    const auto wrong = runThrowing(auth.signInWithUsername(name, QStringLiteral("wrong-pw")));
    EXPECT_FALSE(wrong.success);
    EXPECT_EQ(wrong.error, QStringLiteral("Invalid login credentials"));
    // A new account's name is checked before the backend is asked.
    const auto shortName = runThrowing(auth.registerWithUsername(QStringLiteral("abc"), QStringLiteral("secret-pw-1")));
    EXPECT_FALSE(shortName.success);
    EXPECT_EQ(shortName.error, QStringLiteral("Username must be at least 4 characters"));

    const auto session = SupabaseClient::instance().auth().currentSession();
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(runThrowing(SecureTokenManager::writeTokens(session->accessToken, session->refreshToken, user.id)));
    // Make the stored pair look older than 30 s; the token lives 100 s, so it is expiring.
    runThrowing(storage->write(SecureTokenManager::kLastRefreshKey,
                               QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODateWithMs)));
    const TokenRefreshResult refreshed = runThrowing(TokenRefreshService::refreshTokens(user.id));
    ASSERT_TRUE(refreshed.success) << refreshed.error.value_or(QString()).toStdString();
    const auto stored = runThrowing(SecureTokenManager::readTokens());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->version, 2);
    EXPECT_NE(stored->refreshToken, session->refreshToken);
    EXPECT_EQ(stored->accessToken, refreshed.accessToken);

    // The consumed refresh token again: the renewal recovers or signs out cleanly.
    runThrowing(SecureTokenManager::writeTokens(stored->accessToken, session->refreshToken, user.id));
    runThrowing(storage->write(SecureTokenManager::kLastRefreshKey,
                               QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODateWithMs)));
    TokenRefreshService::setPollIntervalForTesting(10);
    const TokenRefreshResult reused = runThrowing(TokenRefreshService::refreshTokens(user.id));
    TokenRefreshService::setPollIntervalForTesting(100);
    if (!reused.success) {
        EXPECT_FALSE(runThrowing(SecureTokenManager::hasTokens()));
    }

    const auto profileUser = signIn(auth, name);
    ProfileService profiles;
    EXPECT_TRUE(runThrowing(profiles.createUserProfile(profileUser.id, name, name)));
    EXPECT_TRUE(runThrowing(profiles.createUserProfile(profileUser.id, name, name)));  // duplicate is fine
    EXPECT_TRUE(runThrowing(profiles.profileExists(profileUser.id)));
    EXPECT_TRUE(runThrowing(profiles.ensureCurrentUserProfile()));
    EXPECT_TRUE(runThrowing(profiles.updateUserProfile(std::nullopt, profileUser.id)));

    const auto last = SupabaseClient::instance().auth().currentSession();
    runThrowing(auth.signOut());
    EXPECT_FALSE(auth.getCurrentUser().has_value());

    QMutexLocker lock(&logMutex);
    ASSERT_TRUE(last.has_value());
    for (const QString& secret : {session->accessToken, session->refreshToken, stored->accessToken,
                                  stored->refreshToken, last->accessToken, last->refreshToken,
                                  QStringLiteral("secret-pw-1")}) {
        EXPECT_FALSE(log.contains(secret.left(24))) << "a secret reached the log";
    }
}

// The backend ties a user name to its account, so the one way left for a
// name to be taken is a row from before that rule (here written with the
// server's own key). The sign-up's profile step then fails, saying why,
// instead of taking the other account's row for its own.
TEST_F(IdentityBackendTest, AProfileWhoseUserNameAnotherAccountHoldsIsNotTakenForTheOwnRow)
{
    YorvAuthService auth;
    const AuthUser squatter = registerUser(auth, uniqueName("squat"));
    const QString name = uniqueName("dave");
    SupabaseOptions serverOptions;
    serverOptions.url = QUrl(backend.url());
    serverOptions.anonKey = backend.serviceKey();
    SupabaseClient server(serverOptions);
    const auto squatted = runThrowing(server.from(QStringLiteral("profiles"))
                                          .insert(QJsonObject{{QStringLiteral("id"), squatter.id},
                                                              {QStringLiteral("username"), name}})
                                          .execute());
    ASSERT_TRUE(squatted.ok()) << squatted.error().toString().toStdString();

    const AuthUser dave = registerUser(auth, name);
    ProfileService profiles;
    EXPECT_FALSE(runThrowing(profiles.createUserProfile(dave.id, name, name)));
    EXPECT_FALSE(runThrowing(profiles.profileExists(dave.id)));
    EXPECT_FALSE(runThrowing(profiles.ensureCurrentUserProfile()));
    QMutexLocker lock(&logMutex);
    EXPECT_TRUE(log.contains(QStringLiteral("❌ Error creating profile: the user name \"") + name
                             + QStringLiteral("\" is held by another account's profile")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Profile already exists for user: ") + name)) << log.toStdString();
}

// The account's own name, typed in another case, is still its own.
TEST_F(IdentityBackendTest, TheOwnUserNameInAnotherCaseMakesTheProfile)
{
    YorvAuthService auth;
    const QString name = uniqueName("Case");
    const AuthUser user = registerUser(auth, name);
    ProfileService profiles;
    EXPECT_TRUE(runThrowing(profiles.createUserProfile(user.id, name.toUpper(), name)));
    EXPECT_TRUE(runThrowing(profiles.profileExists(user.id)));
    // Another account's name is refused by the backend, and reported so.
    EXPECT_FALSE(runThrowing(profiles.createUserProfile(user.id, uniqueName("other"), name)));
}

TEST_F(IdentityBackendTest, KeysArePublishedVersionedAndUsedBothWays)
{
    YorvAuthService auth;
    const QString nameA = uniqueName("ka");
    const QString nameB = uniqueName("kb");
    const AuthUser b = registerUser(auth, nameB);
    EncryptionService keysB;
    runThrowing(keysB.generateUserKeys(b.id));
    const AuthUser a = registerUser(auth, nameA);
    EncryptionService keysA;
    runThrowing(keysA.generateUserKeys(a.id));
    runThrowing(keysA.generateUserKeys(a.id));
    const QJsonArray rows = ownKeyRows(a.id);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0).toObject().value(QStringLiteral("is_active")).toBool(), false);
    EXPECT_EQ(rows.at(1).toObject().value(QStringLiteral("key_version")).toInt(), 2);
    EXPECT_EQ(rows.at(1).toObject().value(QStringLiteral("is_active")).toBool(), true);
    EXPECT_EQ(rows.at(1).toObject().value(QStringLiteral("public_key")).toString().size(), 88);
    EXPECT_EQ(runThrowing(storage->read(EncryptionService::kPrivateKeyPrefix + a.id))->size(), 44);
    EXPECT_TRUE(runThrowing(keysA.validateKeysExist(a.id)));

    const QString conversation = createConversationWith(a.id, b.id);
    EncryptionService sender;
    const EncryptedData sealed =
        runThrowing(sender.encryptMessage(QStringLiteral("hello 👋"), a.id, b.id, conversation));
    EXPECT_EQ(CryptoPrimitives::fromBase64Strict(sealed.iv).size(), 12);
    EXPECT_EQ(CryptoPrimitives::fromBase64Strict(sealed.encrypted).size(), QByteArray("hello 👋").size() + 16);
    const QByteArray file(1048577, 'f');
    const EncryptedData sealedFile = runThrowing(sender.encryptFileData(file, a.id, b.id, conversation));

    // The receiver derives the same key from the other side.
    signIn(auth, nameB);
    EncryptionService receiver;
    EXPECT_EQ(runThrowing(receiver.decryptMessage(sealed, b.id, a.id, conversation + QStringLiteral("x"))),
              QStringLiteral("hello 👋"));
    EXPECT_EQ(runThrowing(receiver.decryptFileData(sealedFile, b.id, a.id, conversation + QStringLiteral("y"))),
              file);
    EncryptedData tampered = sealed;
    tampered.iv = CryptoPrimitives::toBase64(CryptoPrimitives::randomBytes(12));
    EXPECT_THROW(runThrowing(receiver.decryptMessage(tampered, b.id, a.id, conversation + QStringLiteral("z"))),
                 std::exception);

    // A stored private key that does not belong to the published key is found out.
    signIn(auth, nameA);
    runThrowing(storage->write(EncryptionService::kPrivateKeyPrefix + a.id,
                               CryptoPrimitives::toBase64(CryptoPrimitives::generatePrivateKey())));
    EncryptionService checker;
    EXPECT_FALSE(runThrowing(checker.validateKeysExist(a.id)));
}

// The peer's key as the backend serves it, changed as the peer (B, signed
// in) could change it, its private key kept where B's device keeps it.
struct PeerKeyChange {
    const char* what;
    // Makes the change; false with a test failure when the backend refused.
    std::function<bool(const QString& b, yorv::platform::SecureStorage&)> apply;
};

bool patchOwnKeys(const QString& userId, const QString& filterColumn, const QVariant& filterValue,
                  const QJsonObject& values)
{
    const auto answer = runThrowing(SupabaseClient::instance()
                                        .from(QStringLiteral("user_public_keys"))
                                        .update(values)
                                        .eq(QStringLiteral("user_id"), userId)
                                        .eq(filterColumn, filterValue)
                                        .execute());
    EXPECT_TRUE(answer.ok()) << answer.error().toString().toStdString();
    return answer.ok();
}

// A new private key for B's device; its public key in base64.
QString newPrivateKeyFor(const QString& userId, yorv::platform::SecureStorage& storage)
{
    const QByteArray privateKey = CryptoPrimitives::generatePrivateKey();
    runThrowing(storage.write(EncryptionService::kPrivateKeyPrefix + userId, CryptoPrimitives::toBase64(privateKey)));
    return CryptoPrimitives::toBase64(CryptoPrimitives::publicKeyFromPrivate(privateKey));
}

// Stored shared keys by name; their values only ever compared.
QMap<QString, QString> storedSharedSecrets(yorv::platform::SecureStorage& storage)
{
    QMap<QString, QString> secrets;
    const QMap<QString, QString> all = runThrowing(storage.readAll());
    for (auto it = all.begin(); it != all.end(); ++it)
        if (it.key().startsWith(EncryptionService::kSharedSecretPrefix))
            secrets.insert(it.key().mid(EncryptionService::kSharedSecretPrefix.size()), it.value());
    return secrets;
}

TEST_F(IdentityBackendTest, SharedKeysStayWhileAPeersKeyIsTheSameAndGoWhenItChanges)
{
    YorvAuthService auth;
    const QString nameA = uniqueName("sa");
    const QString nameB = uniqueName("sb");
    const AuthUser b = registerUser(auth, nameB);
    runThrowing(EncryptionService().generateUserKeys(b.id));
    const QString firstKeyOfB = *runThrowing(storage->read(EncryptionService::kPrivateKeyPrefix + b.id));
    const AuthUser a = registerUser(auth, nameA);
    runThrowing(EncryptionService().generateUserKeys(a.id));
    createConversationWith(a.id, b.id);
    const auto logCount = [this](const QString& line) {
        QMutexLocker lock(&logMutex);
        return log.count(line);
    };
    const QString clearedAll = QStringLiteral("🧹 ENCRYPTION: Cleared ALL shared secrets");
    const QString clearedB = QStringLiteral("🧹 ENCRYPTION: Cleared the shared secrets of ") + b.id;
    const QString derivedHeld = QStringLiteral("🔑 ENCRYPTION: Shared secret ready for conversation conv-held\n");

    // One instance kept for the whole test, as a screen keeps one; a second
    // conversation's key is made by another instance.
    const qsizetype ownKeysMade = logCount(clearedAll);
    EncryptionService held;
    runThrowing(held.encryptMessage(QStringLiteral("first"), a.id, b.id, QStringLiteral("conv-held")));
    runThrowing(encryptionService()->encryptMessage(QStringLiteral("other"), a.id, b.id, QStringLiteral("conv-other")));
    // B's first key met is no rotation: nothing is cleared.
    EXPECT_EQ(logCount(clearedAll), ownKeysMade);
    EXPECT_EQ(logCount(clearedB), 0);
    const QMap<QString, QString> before = storedSharedSecrets(*storage);
    ASSERT_EQ(before.keys(), (QStringList{QStringLiteral("conv-held"), QStringLiteral("conv-other")}));

    // Every kind of fetch of B's unchanged key keeps every shared key.
    const struct {
        const char* fetch;
        std::function<void()> run;
    } fetches[] = {
        {"a new instance's send",
         [&] { runThrowing(encryptionService()->encryptMessage(QStringLiteral("x"), a.id, b.id, QStringLiteral("conv-third"))); }},
        {"a new instance's key check",
         [&] { runThrowing(encryptionService()->checkAndRefreshMultiplePublicKeys(QStringList{b.id})); }},
        {"the forced refresh after a tag that fails",
         [&] {
             auto service = encryptionService();
             EncryptedData bad = runThrowing(service->encryptMessage(QStringLiteral("y"), a.id, b.id, QStringLiteral("conv-third")));
             bad.iv = CryptoPrimitives::toBase64(CryptoPrimitives::randomBytes(12));
             EXPECT_THROW(runThrowing(service->decryptMessage(bad, a.id, b.id, QStringLiteral("conv-third"))), std::exception);
         }},
        {"the kept instance's version check",
         [&] { runThrowing(held.encryptMessage(QStringLiteral("z"), a.id, b.id, QStringLiteral("conv-held"))); }},
    };
    QString third;
    for (const auto& fetch : fetches) {
        SCOPED_TRACE(fetch.fetch);
        fetch.run();
        EXPECT_EQ(logCount(clearedAll), ownKeysMade);
        EXPECT_EQ(logCount(clearedB), 0);
        EXPECT_EQ(logCount(derivedHeld), 1) << "the kept instance's key stays in memory";
        QMap<QString, QString> now = storedSharedSecrets(*storage);
        // A failed tag derives its conversation's key again, to the same value.
        if (!third.isEmpty()) {
            EXPECT_EQ(now.value(QStringLiteral("conv-third")), third);
        }
        third = now.take(QStringLiteral("conv-third"));
        EXPECT_EQ(now, before);
    }

    // A change of B's key, whatever its form, drops every shared key with B
    // (here all of them), also from the kept instance's memory; the texts
    // sent next are B's to read.
    const PeerKeyChange changes[] = {
        {"a new version",
         [](const QString& user, yorv::platform::SecureStorage& keys) {
             const QJsonObject row{{QStringLiteral("key_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                   {QStringLiteral("user_id"), user},
                                   {QStringLiteral("public_key"), newPrivateKeyFor(user, keys)},
                                   {QStringLiteral("key_version"), 2},
                                   {QStringLiteral("is_active"), true}};
             const auto inserted = runThrowing(
                 SupabaseClient::instance().from(QStringLiteral("user_public_keys")).insert(row).execute());
             EXPECT_TRUE(inserted.ok()) << inserted.error().toString().toStdString();
             return inserted.ok()
                    && patchOwnKeys(user, QStringLiteral("key_version"), 1, QJsonObject{{QStringLiteral("is_active"), false}});
         }},
        {"other bytes under the same version",
         [](const QString& user, yorv::platform::SecureStorage& keys) {
             return patchOwnKeys(user, QStringLiteral("key_version"), 2,
                                 QJsonObject{{QStringLiteral("public_key"), newPrivateKeyFor(user, keys)}});
         }},
        {"an older version active again",
         [&firstKeyOfB](const QString& user, yorv::platform::SecureStorage& keys) {
             runThrowing(keys.write(EncryptionService::kPrivateKeyPrefix + user, firstKeyOfB));
             return patchOwnKeys(user, QStringLiteral("key_version"), 2, QJsonObject{{QStringLiteral("is_active"), false}})
                    && patchOwnKeys(user, QStringLiteral("key_version"), 1, QJsonObject{{QStringLiteral("is_active"), true}});
         }},
    };
    int round = 0;
    for (const PeerKeyChange& change : changes) {
        SCOPED_TRACE(change.what);
        ++round;
        signIn(auth, nameB);
        ASSERT_TRUE(change.apply(b.id, *storage));
        signIn(auth, nameA);
        const qsizetype cleared = logCount(clearedB);
        const qsizetype derived = logCount(derivedHeld);
        const QMap<QString, QString> stale = storedSharedSecrets(*storage);
        // B's own device shares this store: its conversations' keys, made
        // with A's key, are no keys with B.
        QStringList kept{QStringLiteral("conv-other")};
        for (const QString& conversation : stale.keys())
            if (runThrowing(storage->read(EncryptionService::kConversationPeerPrefix + conversation)) == a.id)
                kept.append(conversation);
        kept.sort();

        runThrowing(encryptionService()->encryptMessage(QStringLiteral("new"), a.id, b.id, QStringLiteral("conv-other")));
        EXPECT_EQ(logCount(clearedB), cleared + 1);
        EXPECT_EQ(logCount(clearedAll), ownKeysMade);
        const QMap<QString, QString> fresh = storedSharedSecrets(*storage);
        EXPECT_EQ(fresh.keys(), kept) << "only what was written afterwards, and the keys with another peer";
        EXPECT_NE(fresh.value(QStringLiteral("conv-other")), stale.value(QStringLiteral("conv-other")));

        const EncryptedData sealed =
            runThrowing(held.encryptMessage(QStringLiteral("after the change"), a.id, b.id, QStringLiteral("conv-held")));
        EXPECT_GT(logCount(derivedHeld), derived) << "the kept instance derived its key again";
        EXPECT_EQ(logCount(clearedB), cleared + 1);
        signIn(auth, nameB);
        // A conversation id of B's own each round: B's key changed behind its service's back.
        EXPECT_EQ(runThrowing(encryptionService()->decryptMessage(sealed, b.id, a.id, QStringLiteral("conv-at-b-%1").arg(round))),
                  QStringLiteral("after the change"));
    }
}

// Many contacts, each met for the first time, then one of them with a new
// key: the first keys clear nothing, the new one drops the shared keys with
// that contact only, in storage and in every instance's memory.
TEST_F(IdentityBackendTest, APeersNewKeyDropsThePeersSharedKeysOnly)
{
    YorvAuthService auth;
    const QString nameA = uniqueName("pa");
    struct Peer {
        QString name;
        AuthUser user;
        QString conversation;
    };
    QList<Peer> peers;
    for (const char* prefix : {"pb", "pc", "pd"}) {
        Peer peer{uniqueName(prefix), {}, {}};
        peer.user = registerUser(auth, peer.name);
        runThrowing(EncryptionService().generateUserKeys(peer.user.id));
        peers.append(peer);
    }
    const AuthUser a = registerUser(auth, nameA);
    runThrowing(EncryptionService().generateUserKeys(a.id));
    for (Peer& peer : peers)
        peer.conversation = createConversationWith(a.id, peer.user.id);
    const auto logCount = [this](const QString& line) {
        QMutexLocker lock(&logMutex);
        return log.count(line);
    };
    const QString anyClearing = QStringLiteral("🧹 ENCRYPTION: Cleared");
    const qsizetype clearingsBefore = logCount(anyClearing);

    // One instance kept for all, as the engine keeps one through a burst.
    EncryptionService held;
    for (const Peer& peer : peers)
        runThrowing(held.encryptMessage(QStringLiteral("hello"), a.id, peer.user.id, peer.conversation));
    EXPECT_EQ(logCount(anyClearing), clearingsBefore) << "first keys are no rotation";
    const QMap<QString, QString> before = storedSharedSecrets(*storage);
    ASSERT_EQ(before.size(), 3);
    // Each stored key names the peer it was derived with.
    for (const Peer& peer : peers)
        EXPECT_EQ(runThrowing(storage->read(EncryptionService::kConversationPeerPrefix + peer.conversation)),
                  peer.user.id);

    // The second peer publishes a new key, as from a new device.
    const Peer& changed = peers.at(1);
    signIn(auth, changed.name);
    const QJsonObject row{{QStringLiteral("key_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                          {QStringLiteral("user_id"), changed.user.id},
                          {QStringLiteral("public_key"), newPrivateKeyFor(changed.user.id, *storage)},
                          {QStringLiteral("key_version"), 2},
                          {QStringLiteral("is_active"), true}};
    const auto inserted =
        runThrowing(SupabaseClient::instance().from(QStringLiteral("user_public_keys")).insert(row).execute());
    ASSERT_TRUE(inserted.ok()) << inserted.error().toString().toStdString();
    ASSERT_TRUE(patchOwnKeys(changed.user.id, QStringLiteral("key_version"), 1, QJsonObject{{QStringLiteral("is_active"), false}}));
    signIn(auth, nameA);
    // Another instance meets the new key first.
    runThrowing(encryptionService()->checkAndRefreshMultiplePublicKeys(QStringList{changed.user.id}));
    EXPECT_EQ(logCount(QStringLiteral("🧹 ENCRYPTION: Cleared the shared secrets of ") + changed.user.id), 1);
    QMap<QString, QString> after = storedSharedSecrets(*storage);
    EXPECT_FALSE(after.contains(changed.conversation));
    EXPECT_FALSE(runThrowing(storage->read(EncryptionService::kConversationPeerPrefix + changed.conversation)));
    for (const Peer& peer : peers)
        if (peer.conversation != changed.conversation)
            EXPECT_EQ(after.value(peer.conversation), before.value(peer.conversation)) << "kept for " << peer.name.toStdString();

    // The kept instance derives again for the changed peer only.
    const auto derived = [&](const Peer& peer) {
        return logCount(QStringLiteral("🔑 ENCRYPTION: Shared secret ready for conversation ") + peer.conversation + u'\n');
    };
    QList<qsizetype> derivedBefore;
    for (const Peer& peer : peers)
        derivedBefore.append(derived(peer));
    QList<EncryptedData> sealed;
    for (const Peer& peer : peers)
        sealed.append(runThrowing(held.encryptMessage(QStringLiteral("after"), a.id, peer.user.id, peer.conversation)));
    for (qsizetype i = 0; i < peers.size(); ++i)
        EXPECT_EQ(derived(peers.at(i)), derivedBefore.at(i) + (peers.at(i).conversation == changed.conversation ? 1 : 0))
            << peers.at(i).name.toStdString();
    EXPECT_NE(storedSharedSecrets(*storage).value(changed.conversation), before.value(changed.conversation));
    // And the changed peer reads what was sent under its new key.
    signIn(auth, changed.name);
    EXPECT_EQ(runThrowing(encryptionService()->decryptMessage(sealed.at(1), changed.user.id, a.id,
                                                              QStringLiteral("conv-at-the-peer"))),
              QStringLiteral("after"));
}

TEST_F(IdentityBackendTest, TwoProcessesRacingRefreshOnce)
{
    // Both processes share one vault on disk, as the application's contexts do.
    auto vault = std::make_shared<yorv::plugins::VaultSecureStorage>(
        QDir(dir.path()).filePath(QStringLiteral("vault.bin")),
        std::make_shared<yorv::test::FixedMasterKey>(QByteArray(32, '\x5a')));
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(vault);
    YorvAuthService auth;
    const AuthUser user = registerUser(auth, uniqueName("rc"));
    const auto session = SupabaseClient::instance().auth().currentSession();
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(runThrowing(SecureTokenManager::writeTokens(session->accessToken, session->refreshToken, user.id)));
    runThrowing(vault->write(SecureTokenManager::kLastRefreshKey,
                             QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODateWithMs)));

    const QStringList args{dir.path(), backend.url(), backend.anonKey(), user.id};
    QProcess first;
    QProcess second;
    first.start(QStringLiteral(YORV_REFRESH_HELPER), args);
    second.start(QStringLiteral(YORV_REFRESH_HELPER), args);
    ASSERT_TRUE(first.waitForFinished(30000));
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardOutput().toStdString();
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardOutput().toStdString();

    // One renewal wrote version 2; the other found it fresh and wrote nothing.
    const auto stored = runThrowing(SecureTokenManager::readTokens());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->version, 2);
    EXPECT_NE(stored->refreshToken, session->refreshToken);
}

} // namespace
