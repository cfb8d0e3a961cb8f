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
#include "tests/support/failing_secure_storage.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/test_client.h"

#include "plugins/secure_storage/vault_secure_storage.h"
#include "tests/plugins/fixed_master_key.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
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
        backend.setLogRequests(true);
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

// The user publishes a new key under the version, as from a new device,
// and the earlier version stops being active; its private key goes to the
// store. False with a test failure when the backend refused.
bool publishNewKeyVersion(const QString& userId, int version, yorv::platform::SecureStorage& storage)
{
    const QJsonObject row{{QStringLiteral("key_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                          {QStringLiteral("user_id"), userId},
                          {QStringLiteral("public_key"), newPrivateKeyFor(userId, storage)},
                          {QStringLiteral("key_version"), version},
                          {QStringLiteral("is_active"), true}};
    const auto inserted =
        runThrowing(SupabaseClient::instance().from(QStringLiteral("user_public_keys")).insert(row).execute());
    EXPECT_TRUE(inserted.ok()) << inserted.error().toString().toStdString();
    return inserted.ok()
           && patchOwnKeys(userId, QStringLiteral("key_version"), version - 1,
                           QJsonObject{{QStringLiteral("is_active"), false}});
}

struct StoredSharedSecret {
    QString peer;
    QString value; // only ever compared
};

// Stored shared keys by conversation, with the peer their name gives.
QMap<QString, StoredSharedSecret> storedSharedSecretsWithPeers(yorv::platform::SecureStorage& storage)
{
    QMap<QString, StoredSharedSecret> secrets;
    const QMap<QString, QString> all = runThrowing(storage.readAll());
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (!it.key().startsWith(EncryptionService::kSharedSecretPrefix))
            continue;
        EXPECT_TRUE(it.key().startsWith(EncryptionService::kPeerSharedSecretPrefix)) << it.key().toStdString();
        const QString name = it.key().mid(EncryptionService::kPeerSharedSecretPrefix.size());
        const qsizetype slash = name.indexOf(u'/');
        EXPECT_GT(slash, 0) << it.key().toStdString();
        secrets.insert(name.mid(slash + 1), {name.left(slash), it.value()});
    }
    return secrets;
}

QMap<QString, QString> storedSharedSecrets(yorv::platform::SecureStorage& storage)
{
    QMap<QString, QString> secrets;
    const QMap<QString, StoredSharedSecret> all = storedSharedSecretsWithPeers(storage);
    for (auto it = all.begin(); it != all.end(); ++it)
        secrets.insert(it.key(), it->value);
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
         [](const QString& user, yorv::platform::SecureStorage& keys) { return publishNewKeyVersion(user, 2, keys); }},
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
        const QMap<QString, StoredSharedSecret> withPeers = storedSharedSecretsWithPeers(*storage);
        for (auto it = withPeers.begin(); it != withPeers.end(); ++it)
            if (it->peer == a.id)
                kept.append(it.key());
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
    const QMap<QString, StoredSharedSecret> withPeers = storedSharedSecretsWithPeers(*storage);
    for (const Peer& peer : peers)
        EXPECT_EQ(withPeers.value(peer.conversation).peer, peer.user.id);

    // The second peer publishes a new key, as from a new device.
    const Peer& changed = peers.at(1);
    signIn(auth, changed.name);
    ASSERT_TRUE(publishNewKeyVersion(changed.user.id, 2, *storage));
    signIn(auth, nameA);
    // Another instance meets the new key first.
    runThrowing(encryptionService()->checkAndRefreshMultiplePublicKeys(QStringList{changed.user.id}));
    EXPECT_EQ(logCount(QStringLiteral("🧹 ENCRYPTION: Cleared the shared secrets of ") + changed.user.id), 1);
    QMap<QString, QString> after = storedSharedSecrets(*storage);
    EXPECT_FALSE(after.contains(changed.conversation));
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

// A store as an earlier version left it, its shared keys named by
// conversation with their peer beside them: the first use renames them by
// peer and reads them back (nothing is derived again), drops those without
// a peer, and keeps everything else.
TEST_F(IdentityBackendTest, SharedKeysAnEarlierVersionKeptByConversationAreKeptByPeer)
{
    YorvAuthService auth;
    const QString nameB = uniqueName("mb");
    const AuthUser b = registerUser(auth, nameB);
    runThrowing(EncryptionService().generateUserKeys(b.id));
    const AuthUser a = registerUser(auth, uniqueName("ma"));
    runThrowing(EncryptionService().generateUserKeys(a.id));
    const QString conversation = createConversationWith(a.id, b.id);
    runThrowing(EncryptionService().encryptMessage(QStringLiteral("first"), a.id, b.id, conversation));

    // What the earlier version stored for the same key.
    QMap<QString, QString> earlier = runThrowing(storage->readAll());
    const QString secret = earlier.take(EncryptionService::sharedSecretKey(b.id, conversation));
    ASSERT_FALSE(secret.isEmpty());
    earlier.insert(EncryptionService::kSharedSecretPrefix + conversation, secret);
    earlier.insert(EncryptionService::kConversationPeerPrefix + conversation, b.id);
    earlier.insert(EncryptionService::kSharedSecretPrefix + QStringLiteral("conv-without-peer"),
                   CryptoPrimitives::toBase64(CryptoPrimitives::randomBytes(32)));
    earlier.insert(EncryptionService::kConversationPeerPrefix + QStringLiteral("conv-gone"), b.id);
    // The upgraded program starts on that store.
    auto upgraded = std::make_shared<yorv::plugins::InMemorySecureStorage>();
    runThrowing(upgraded->writeAll(earlier));
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(upgraded);

    const auto logCount = [this](const QString& line) {
        QMutexLocker lock(&logMutex);
        return log.count(line);
    };
    const QString derived = QStringLiteral("🔑 ENCRYPTION: Shared secret ready for conversation ") + conversation;
    const qsizetype derivedBefore = logCount(derived);
    const EncryptedData sealed =
        runThrowing(EncryptionService().encryptMessage(QStringLiteral("after the upgrade"), a.id, b.id, conversation));
    EXPECT_EQ(logCount(derived), derivedBefore) << "the kept key was read back";
    EXPECT_EQ(logCount(QStringLiteral("Kept 1 stored shared secret(s) by peer; 1 without a peer dropped")), 1);

    QMap<QString, QString> expected = earlier;
    expected.remove(EncryptionService::kSharedSecretPrefix + conversation);
    expected.remove(EncryptionService::kConversationPeerPrefix + conversation);
    expected.remove(EncryptionService::kSharedSecretPrefix + QStringLiteral("conv-without-peer"));
    expected.remove(EncryptionService::kConversationPeerPrefix + QStringLiteral("conv-gone"));
    expected.insert(EncryptionService::sharedSecretKey(b.id, conversation), secret);
    EXPECT_EQ(runThrowing(upgraded->readAll()), expected) << "private keys and the rest kept as they were";

    signIn(auth, nameB);
    EXPECT_EQ(runThrowing(EncryptionService().decryptMessage(sealed, b.id, a.id, QStringLiteral("conv-at-b"))),
              QStringLiteral("after the upgrade"));
}

// The peer's key changed while the store takes no change (a full disk): the
// shared key derived with the old key cannot be removed. It is never read
// back: the retry after a failed tag, a fresh instance's decryption and a
// send all use the key derived with the peer's new key, and once the store
// takes changes again the next fetch of the key clears the stale one.
TEST_F(IdentityBackendTest, AStaleSharedKeyThatCouldNotBeRemovedIsNeverReadBack)
{
    YorvAuthService auth;
    const QString nameA = uniqueName("ka");
    const QString nameB = uniqueName("kb");
    const AuthUser b = registerUser(auth, nameB);
    runThrowing(EncryptionService().generateUserKeys(b.id));
    const AuthUser a = registerUser(auth, nameA);
    runThrowing(EncryptionService().generateUserKeys(a.id));
    const QString conversation = createConversationWith(a.id, b.id);
    const QString staleName = EncryptionService::sharedSecretKey(b.id, conversation);

    // The kept instance has the key with B in memory and B's key checked.
    EncryptionService held;
    runThrowing(held.encryptMessage(QStringLiteral("first"), a.id, b.id, conversation));
    const std::optional<QString> stale = runThrowing(storage->read(staleName));
    ASSERT_TRUE(stale);

    signIn(auth, nameB);
    ASSERT_TRUE(publishNewKeyVersion(b.id, 2, *storage));
    const EncryptedData fromB =
        runThrowing(EncryptionService().encryptMessage(QStringLiteral("from the new key"), b.id, a.id, conversation));
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    const QByteArray fileText("a file from the new key");
    {
        QFile plain(files.filePath(QStringLiteral("plain")));
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        plain.write(fileText);
    }
    const QString sealedFile = files.filePath(QStringLiteral("sealed"));
    const EncryptedData fileFromB = runThrowing(
        EncryptionService().encryptFileToPath(files.filePath(QStringLiteral("plain")), sealedFile, b.id, a.id, conversation));
    signIn(auth, nameA);

    const auto failing = yorv::test::FailingSecureStorage::install();
    failing->refusingChanges = true;
    const struct {
        const char* reader;
        EncryptionService* service;
    } readers[] = {{"the kept instance's retry", &held}, {"a fresh instance", nullptr}};
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.reader);
        EncryptionService fresh;
        EncryptionService& service = reader.service ? *reader.service : fresh;
        // A file first: its retry after a failed tag is its own.
        const QString opened = files.filePath(QStringLiteral("opened-") + QString::number(&reader - readers));
        runThrowing(service.decryptFileToPath(sealedFile, opened, fileFromB.iv, a.id, b.id, conversation));
        QFile openedFile(opened);
        ASSERT_TRUE(openedFile.open(QIODevice::ReadOnly));
        EXPECT_EQ(openedFile.readAll(), fileText);
        EXPECT_EQ(runThrowing(service.decryptMessage(fromB, a.id, b.id, conversation)), QStringLiteral("from the new key"));
        EXPECT_EQ(runThrowing(storage->read(staleName)), stale) << "the store took no removal";
    }
    const EncryptedData toB =
        runThrowing(EncryptionService().encryptMessage(QStringLiteral("to the new key"), a.id, b.id, conversation));
    EXPECT_GT(failing->refused.load(), 0);

    failing->refusingChanges = false;
    runThrowing(EncryptionService().checkAndRefreshMultiplePublicKeys(QStringList{b.id}));
    EXPECT_FALSE(runThrowing(storage->read(staleName))) << "cleared once the store takes changes";

    signIn(auth, nameB);
    EXPECT_EQ(runThrowing(EncryptionService().decryptMessage(toB, b.id, a.id, conversation)),
              QStringLiteral("to the new key"));
}

// The keys of many senders are read a hundred users a request, the active
// key of highest version for each; the decryptions that follow ask nothing
// more, and users without a key are answered as such.
TEST_F(IdentityBackendTest, KeysOfManyPeersAreReadAHundredAtATime)
{
    YorvAuthService auth;
    const QString nameA = uniqueName("ha");
    const QString nameB = uniqueName("hb");
    const QString nameC = uniqueName("hc");
    const AuthUser b = registerUser(auth, nameB);
    runThrowing(EncryptionService().generateUserKeys(b.id));
    const AuthUser c = registerUser(auth, nameC);
    runThrowing(EncryptionService().generateUserKeys(c.id));
    const AuthUser a = registerUser(auth, nameA);
    runThrowing(EncryptionService().generateUserKeys(a.id));
    const QString withB = createConversationWith(a.id, b.id);
    const QString withC = createConversationWith(a.id, c.id);

    signIn(auth, nameB);
    const EncryptedData fromB = runThrowing(EncryptionService().encryptMessage(QStringLiteral("from b"), b.id, a.id, withB));
    // C publishes a second key and leaves the first one active too: the
    // higher version is the one C sends with.
    signIn(auth, nameC);
    const QJsonObject second{{QStringLiteral("key_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                             {QStringLiteral("user_id"), c.id},
                             {QStringLiteral("public_key"), newPrivateKeyFor(c.id, *storage)},
                             {QStringLiteral("key_version"), 2},
                             {QStringLiteral("is_active"), true}};
    ASSERT_TRUE(runThrowing(SupabaseClient::instance().from(QStringLiteral("user_public_keys")).insert(second).execute()).ok());
    const EncryptedData fromC = runThrowing(EncryptionService().encryptMessage(QStringLiteral("from c"), c.id, a.id, withC));
    signIn(auth, nameA);

    // 150 users: two with keys, the others without.
    QStringList peers{b.id};
    for (int i = 0; i < 148; ++i)
        peers.append(QUuid::createUuid().toString(QUuid::WithoutBraces));
    peers.insert(120, c.id);
    const auto keyReads = [this] { return backend.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/user_public_keys")); };

    int before = keyReads();
    const QList<QPair<QString, bool>> checked = runThrowing(EncryptionService().checkAndRefreshMultiplePublicKeys(peers));
    // Two hundreds of users, each read to its end (one page, one empty page).
    EXPECT_LE(keyReads() - before, 4);
    ASSERT_EQ(checked.size(), peers.size());
    for (qsizetype i = 0; i < peers.size(); ++i) {
        EXPECT_EQ(checked.at(i).first, peers.at(i));
        EXPECT_EQ(checked.at(i).second, peers.at(i) == b.id || peers.at(i) == c.id) << i;
    }

    EncryptionService receiving;
    before = keyReads();
    runThrowing(receiving.prepareKeysForReceiving(peers));
    EXPECT_LE(keyReads() - before, 4);
    before = keyReads();
    EXPECT_EQ(runThrowing(receiving.decryptMessage(fromB, a.id, b.id, withB)), QStringLiteral("from b"));
    EXPECT_EQ(runThrowing(receiving.decryptMessage(fromC, a.id, c.id, withC)), QStringLiteral("from c"));
    EXPECT_EQ(keyReads(), before) << "the decryptions used the keys read together";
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
