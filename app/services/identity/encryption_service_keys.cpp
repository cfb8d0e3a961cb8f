/*
 * Creates, publishes and checks the user's own key pair, and keeps the cached peer keys in step
 * with the backend's active rows. A new private key first lies under a pending name;
 * generateUserKeys moves it to its final name once its public half is published, and
 * promotePendingPrivateKey finishes or drops that step after an interruption, which is why
 * checkUserKeys runs it first. For peers, readActiveKeyRows reads many users' rows at once, and
 * refreshIfNewer or prepareKeysForReceiving decides per user whether the row goes to
 * acceptFetchedKey. The peer side shares m_publicKeyCache and m_keyCheckedAt, while the own pair
 * lives in secure storage.
 */
#include "services/identity/encryption_service.h"

#include "backend/supabase_client.h"
#include "services/identity/crypto_primitives.h"
#include "services/identity/identity_platform.h"
#include "services/identity/encryption_service_support.h"
#include "services/identity/supabase_query_service.h"
#include "utils/id_chunks.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QCoroTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <stdexcept>

using yorv::backend::RestResponse;
using yorv::backend::Result;
using yorv::backend::SupabaseClient;
using namespace std::chrono_literals;
using namespace encryption_support;

namespace {

// A failed query, a null body, no rows and a first element that is no object all come back as the
// same empty object. Callers therefore test ok() first wherever a failure must not pass for "no
// such row".
QJsonObject firstRow(const Result<RestResponse>& result)
{
    if (!result.ok() || result->isNull() || result->rows().isEmpty())
        return {};
    return result->rows().first().toObject();
}

const QString kValidationText = QStringLiteral("VALIDATION_TEST_MESSAGE_12345");

} // namespace

// Proves a fresh pair usable without touching storage or the backend. generateUserKeys calls it
// before its first write, so a pair that fails here leaves nothing behind. Failures are logged and
// thrown on, never returned.
void EncryptionService::validateKeysInMemory(const QByteArray& privateKey, const QByteArray& publicKey)
{
    try {
        if (CryptoPrimitives::publicKeyFromPrivate(privateKey) != publicKey)
            fail(QStringLiteral("Key pair mismatch - public key does not match private key"));
        Logger::info(QStringLiteral("✅ ENCRYPTION: Key pair check passed"));
        QByteArray shared;
        try {
            // The pair is agreed with itself, the private key against its own public point, so the
            // whole path from ECDH to AES key is exercised with no peer needed.
            shared = CryptoPrimitives::ecdhSharedX(privateKey, publicKey);
        } catch (const std::exception&) {
            fail(QStringLiteral("ECDH key derivation failed"));
        }
        Logger::info(QStringLiteral("✅ ENCRYPTION: ECDH check passed"));
        const QByteArray nonce = CryptoPrimitives::randomBytes(CryptoPrimitives::kNonceSize);
        const QByteArray sealed = CryptoPrimitives::aesGcmEncrypt(shared, nonce, kValidationText.toUtf8());
        // A wrong key or damaged data would already make the GCM tag check throw; the comparison
        // also covers the UTF-8 round trip of the text.
        if (QString::fromUtf8(CryptoPrimitives::aesGcmDecrypt(shared, nonce, sealed)) != kValidationText)
            fail(QStringLiteral("Encryption/decryption cycle failed - messages do not match"));
        Logger::info(QStringLiteral("✅ ENCRYPTION: Encryption cycle check passed"));
        // An uncompressed P-256 point is the byte 4 followed by two 32-byte coordinates, 1 + 32 +
        // 32 = 65 bytes. The size is tested first so that at(0) is never reached on an empty
        // array.
        if (publicKey.size() != CryptoPrimitives::kPublicKeySize || static_cast<unsigned char>(publicKey.at(0)) != 4)
            fail(QStringLiteral("Invalid public key format after conversion"));
        try {
            // publicKeyFromBase64 puts a peer's key through this same check, so a key that passes
            // here unchanged will also be accepted when it is read back from its published row.
            if (bytesToPublicKey(publicKey) != publicKey)
                fail(QStringLiteral("Public key format conversion failed"));
        } catch (const CryptoError&) {
            fail(QStringLiteral("Public key format conversion failed"));
        }
        Logger::info(QStringLiteral("✅ ENCRYPTION: Public key format check passed"));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ ENCRYPTION: In-memory key validation failed: ") + what(error));
        throw;
    }
}

// Switches off all rows of the user except keepVersion, in up to kDeactivationRounds attempts.
// False is only a report: promotePendingPrivateKey and generateUserKeys carry on without looking
// at it, because by then the new key is published and stored.
QCoro::Task<bool> EncryptionService::deactivateOldKeys(QString userId, int keepVersion)
{
    // Peers look up the newest active row, so a row left active is never
    // used; still, it is retried so that only one stays active.
    for (int round = 1; round <= kDeactivationRounds; ++round) {
        RestFn deactivateFn = [userId, keepVersion]() {
            return SupabaseClient::instance()
                .from(QStringLiteral("user_public_keys"))
                .update(QJsonObject{{QStringLiteral("is_active"), false}})
                .eq(QStringLiteral("user_id"), userId)
                .neq(QStringLiteral("key_version"), keepVersion)
                .execute();
        };
        const auto deactivated = co_await runQuery(QStringLiteral("deactivate_old_keys"), std::move(deactivateFn), 10s);
        if (deactivated.ok()) {
            Logger::info(QStringLiteral("🧹 ENCRYPTION: Deactivated old keys for user ") + userId
                         + QStringLiteral(" (keeping version %1 active)").arg(keepVersion));
            co_return true;
        }
        Logger::warning(QStringLiteral("⚠️ ENCRYPTION: Failed to deactivate old keys (attempt %1/%2): ")
                            .arg(round)
                            .arg(kDeactivationRounds)
                        + deactivated.error().message);
        // No wait follows the last attempt: with three rounds it sleeps after the first and the
        // second, then returns false straight after the third fails.
        if (round < kDeactivationRounds)
            co_await QCoro::sleepFor(SupabaseQueryService::backoffDelay(round));
    }
    co_return false;
}

// Settles a pending private key by deriving its public point and comparing that with the published
// active row. The entry is removed only after the backend has answered; an unanswered query or an
// exception before that point leaves it for a later run. Exceptions are logged and not passed on,
// so checkUserKeys continues with whatever key is stored.
QCoro::Task<void> EncryptionService::promotePendingPrivateKey(QString userId)
{
    try {
        auto storage = IdentityPlatform::secureStorage();
        const std::optional<QString> pending = co_await storage->read(kPendingPrivateKeyPrefix + userId);
        if (!pending)
            co_return;
        // The comparison needs only the public half, which can always be derived again from the
        // private key, so no public key has to be stored beside the pending entry.
        const QByteArray pendingPublic = CryptoPrimitives::publicKeyFromPrivate(
            CryptoPrimitives::fromBase64Strict(*pending, "Invalid pending private key encoding"));
        RestFn fn = [userId]() {
            return activeKeyRowQuery(userId, QStringLiteral("public_key,key_version")).execute();
        };
        const auto published = co_await runQuery(QStringLiteral("check_pending_key"), std::move(fn), 10s);
        if (!published.ok())
            co_return; // offline: decide at the next start
        const QJsonObject row = firstRow(published);
        // An empty row short-circuits before any parsing. A row whose key does not parse throws
        // instead, which ends in the catch below and keeps the pending entry, since such a row
        // does not prove that the pending key was never published.
        if (row.isEmpty() || publicKeyFromBase64(row.value(QStringLiteral("public_key")).toString()) != pendingPublic) {
            // Its publication never landed: the stored pair stays the one in use.
            co_await storage->remove(kPendingPrivateKeyPrefix + userId);
            Logger::info(QStringLiteral("🧹 ENCRYPTION: Dropped an unpublished pending key for user ") + userId);
            co_return;
        }
        // Written under its final name before the pending entry goes: a stop between the two
        // leaves both entries with the same key, and the next run simply repeats the step. The
        // other order could lose the only copy of a published key.
        co_await storage->write(kPrivateKeyPrefix + userId, *pending);
        co_await storage->remove(kPendingPrivateKeyPrefix + userId);
        // The stored shared keys came from the private key just replaced, so they no longer match
        // what peers derive from the published one.
        co_await clearSharedSecretsForUser(userId);
        Logger::info(QStringLiteral("✅ ENCRYPTION: Promoted the published pending key for user ") + userId);
        co_await deactivateOldKeys(userId, versionOf(row));
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ ENCRYPTION: Could not check the pending key for user ") + userId
                        + QStringLiteral(": ") + what(error));
    }
}

// Makes a new pair in a fixed order: check in memory, store as pending, find the next version,
// publish, store under the final name, drop the shared keys, deactivate older rows. Up to a
// successful publication the previous private key stays untouched. An error is logged and
// rethrown, and the pending entry may then remain for promotePendingPrivateKey to settle.
QCoro::Task<void> EncryptionService::generateUserKeys(QString userId)
{
    try {
        const QByteArray privateKey = CryptoPrimitives::generatePrivateKey();
        Logger::info(QStringLiteral("🔑 ENCRYPTION: Private key generated (32 bytes)"));
        const QByteArray publicKey = CryptoPrimitives::publicKeyFromPrivate(privateKey);
        Logger::info(QStringLiteral("🔑 ENCRYPTION: Public key encoded (%1 bytes)").arg(publicKey.size()));
        validateKeysInMemory(privateKey, publicKey);
        const QString keyId = Uuid::generateV4();

        // The new private key waits under a temporary entry until its public
        // key is published, so a failed publication never replaces a working pair.
        auto storage = IdentityPlatform::secureStorage();
        const QString privateText = CryptoPrimitives::toBase64(privateKey);
        co_await storage->write(kPendingPrivateKeyPrefix + userId, privateText);

        // Reads the highest version among all the user's rows, not just the active ones, so that a
        // number used by a deactivated row is not given out again.
        RestFn versionFn = [userId]() {
            return SupabaseClient::instance()
                .from(QStringLiteral("user_public_keys"))
                .select(QStringLiteral("key_version"))
                .eq(QStringLiteral("user_id"), userId)
                .order(QStringLiteral("key_version"), yorv::backend::SortOrder::Descending)
                .limit(1)
                .execute();
        };
        const auto versionResult = co_await runQuery(QStringLiteral("get_current_key_version"), std::move(versionFn), 10s);
        // firstRow would turn a failed query into an empty row, and the new key would then be
        // published as version 1. Peers holding a higher version would ignore it, because
        // refreshIfNewer takes only a higher number.
        if (!versionResult.ok())
            fail(QStringLiteral("Could not get current key version: ") + versionResult.error().message);
        const QJsonObject latest = firstRow(versionResult);
        // With no row the first key gets version 1; with versions 1 and 2 present the query
        // returns 2 and the new key becomes 3.
        const int version = latest.isEmpty() ? 1 : versionOf(latest) + 1;

        const QJsonObject row{
            {QStringLiteral("key_id"), keyId},
            {QStringLiteral("user_id"), userId},
            {QStringLiteral("public_key"), CryptoPrimitives::toBase64(publicKey)},
            {QStringLiteral("key_version"), version},
            {QStringLiteral("algorithm"), QStringLiteral("ECDH_P256")},
            {QStringLiteral("created_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
            {QStringLiteral("is_active"), true},
            {QStringLiteral("key_type"), QStringLiteral("master")},
        };
        Logger::info(QStringLiteral("📤 ENCRYPTION: Publishing key version %1: ").arg(version)
                     + QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact)));
        // The row, with its key_id, is built once outside the lambda, so sending the request again
        // addresses the same row instead of adding a second one.
        RestFn upsertFn = [row]() {
            return SupabaseClient::instance()
                .from(QStringLiteral("user_public_keys"))
                .upsert(row, QStringLiteral("key_id"))
                .execute();
        };
        const auto upsert = co_await runQuery(QStringLiteral("upsert_public_key"), std::move(upsertFn), 15s);
        // A failure here does not prove that the row was not written, since an answer can be lost
        // after the backend stored it. The pending entry is therefore left in place, and
        // promotePendingPrivateKey later compares it with what is really published.
        if (!upsert.ok())
            fail(QStringLiteral("Failed to upload public key: ") + upsert.error().message);

        // From here the published key and the stored one must agree again. A stop before this
        // write leaves the key in the pending entry, from which the next checkUserKeys recovers
        // it.
        co_await storage->write(kPrivateKeyPrefix + userId, privateText);
        co_await storage->remove(kPendingPrivateKeyPrefix + userId);
        // Every shared key was derived with the old private key; peers now
        // derive theirs with the new public key.
        co_await clearSharedSecretsForUser(userId);

        co_await deactivateOldKeys(userId, version);
        Logger::info(QStringLiteral("✅ ENCRYPTION: ECDH key pair validated, saved, and uploaded!"));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to generate ECDH keys for user ") + userId
                      + QStringLiteral(": ") + what(error));
        throw;
    }
}

// Only the final entry counts: a key still pending gives false. The placeholder text is a stored
// value but no key, so it gives false too.
QCoro::Task<bool> EncryptionService::hasUserKeys(QString userId)
{
    auto storage = IdentityPlatform::secureStorage();
    const auto stored = co_await storage->read(kPrivateKeyPrefix + userId);
    co_return stored.has_value() && *stored != kPlaceholderKey;
}

// Compares the stored private key with the published row, after any pending key has been settled.
// Errors derived from std::exception end as missing, so callers get an answer and not an
// exception; only a query that fails after the private key has loaded gives validOffline.
QCoro::Task<EncryptionService::KeyCheck> EncryptionService::checkUserKeys(QString userId)
{
    try {
        // A crash between publishing a new key and keeping it may have left
        // it pending; the published one is the one to use.
        co_await promotePendingPrivateKey(userId);
        if (!co_await hasUserKeys(userId)) {
            Logger::info(QStringLiteral("❌ VALIDATION: No private key for user: ") + userId);
            co_return KeyCheck::missing;
        }
        QByteArray ownPublic;
        // The entry may exist and still not decode to a usable key, so it is loaded and its public
        // point derived here. That also means validOffline further down is given only for a
        // private key that really works.
        try {
            const QByteArray privateKey = co_await getUserPrivateKey(userId);
            ownPublic = CryptoPrimitives::publicKeyFromPrivate(privateKey);
        } catch (const std::exception& error) {
            Logger::info(QStringLiteral("❌ VALIDATION: Private key exists but cannot be loaded for user ") + userId
                         + QStringLiteral(": ") + what(error));
            co_return KeyCheck::missing;
        }
        RestFn fn = [userId]() {
            return activeKeyRowQuery(userId, QStringLiteral("public_key")).execute();
        };
        const auto result = co_await runQuery(QStringLiteral("validate_keys_exist"), std::move(fn), 10s);
        // Only the local half has been proven at this point. Without an answer the published row
        // can be neither confirmed nor refuted, so the result stays distinct from valid.
        if (!result.ok()) {
            Logger::warning(QStringLiteral("⚠️ VALIDATION: Network check failed for user ") + userId
                            + QStringLiteral(" (possibly offline): ") + result.error().message);
            Logger::info(QStringLiteral("✅ VALIDATION: Offline mode - private key valid, assuming setup complete for user: ")
                         + userId);
            co_return KeyCheck::validOffline;
        }
        const QJsonObject row = firstRow(result);
        if (row.isEmpty()) {
            Logger::info(QStringLiteral("❌ VALIDATION: No public key in database for user: ") + userId);
            co_return KeyCheck::missing;
        }
        const QString text = row.value(QStringLiteral("public_key")).toString();
        // Tested before the parse so that the log tells a placeholder from a damaged key; the
        // underscores in it are not standard base64.
        if (text == kPlaceholderKey) {
            Logger::info(QStringLiteral("❌ VALIDATION: Placeholder public key found for user: ") + userId);
            co_return KeyCheck::missing;
        }
        QByteArray published;
        try {
            published = publicKeyFromBase64(text);
        } catch (const std::exception& error) {
            Logger::info(QStringLiteral("❌ VALIDATION: Public key parse error for user: ") + userId
                         + QStringLiteral(" - ") + what(error));
            co_return KeyCheck::missing;
        }
        // The published key must be the one that belongs to the stored private key.
        if (published != ownPublic) {
            Logger::info(QStringLiteral("❌ VALIDATION: Published public key does not match the stored private key "
                                        "for user: ")
                         + userId);
            co_return KeyCheck::missing;
        }
        Logger::info(QStringLiteral("✅ VALIDATION: Both keys exist and are valid for user: ") + userId);
        co_return KeyCheck::valid;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ VALIDATION: Key validation failed for user ") + userId + QStringLiteral(": ")
                      + what(error));
        co_return KeyCheck::missing;
    }
}

// Accepts validOffline as well as valid, so a user with a loadable private key is not turned away
// for lack of a connection.
QCoro::Task<bool> EncryptionService::validateKeysExist(QString userId)
{
    const KeyCheck check = co_await checkUserKeys(userId);
    co_return check != KeyCheck::missing;
}

// True means that a row was taken in, which includes the first key of a user with none cached.
// False covers an unchanged version, no active row and a failed check alike; only the log tells
// them apart.
QCoro::Task<bool> EncryptionService::checkAndRefreshPublicKeyIfChanged(QString userId)
{
    try {
        // The version and the key in one read: a newer key needs no second request.
        RestFn fn = [userId]() {
            return activeKeyRowQuery(userId, QStringLiteral("public_key,key_version")).execute();
        };
        const auto result = co_await runQuery(QStringLiteral("check_public_key_version"), std::move(fn), 10s);
        if (!result.ok()) {
            Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to check public key version: ")
                          + result.error().message);
            co_return false;
        }
        co_return co_await refreshIfNewer(userId, firstRow(result));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to check key version for ") + userId + QStringLiteral(": ")
                      + what(error));
        co_return false;
    }
}

// Drops empty and repeated ids, then reads chunk by chunk and keeps one row per user. It is all or
// nothing: if any chunk fails, the error is returned and the rows already collected are discarded,
// so a user absent from a successful result really had no active row.
QCoro::Task<Result<QHash<QString, QJsonObject>>> EncryptionService::readActiveKeyRows(QString label,
                                                                                   QStringList userIds)
{
    QHash<QString, QJsonObject> found;
    QStringList unique;
    QSet<QString> seen;
    for (const QString& id : std::as_const(userIds))
        if (!id.isEmpty() && !seen.contains(id)) {
            seen.insert(id);
            unique.append(id);
        }
    for (const QStringList& chunk : IdChunks::of(unique)) {
        yorv::backend::QueryBuilder query = SupabaseClient::instance().from(QStringLiteral("user_public_keys"));
        query.select(QStringLiteral("key_id,user_id,public_key,key_version"))
            .in(QStringLiteral("user_id"), chunk)
            .eq(QStringLiteral("is_active"), true);
        // A user may have more than one active row: paged by the rows' own key.
        const Result<QJsonArray> rows =
            co_await SupabaseQueryService::readAllPages(label, std::move(query), QStringLiteral("key_id"), 3, 10s);
        if (!rows.ok())
            co_return rows.error();
        // Each user's active row with the highest version, as a single read takes it.
        for (const QJsonValue& value : rows.value()) {
            const QJsonObject row = value.toObject();
            const QString user = row.value(QStringLiteral("user_id")).toString();
            if (!seen.contains(user))
                continue;
            const auto known = found.constFind(user);
            // Rows arrive paged by key_id, not by version, so the highest has to be picked here.
            // Versions 2, 3 and 3 leave the first 3, because an equal version does not replace the
            // one held.
            if (known == found.cend() || versionOf(row) > versionOf(*known))
                found.insert(user, row);
        }
    }
    co_return found;
}

// Gives one entry per requested id, repeats included, even when the shared read failed and all of
// them are false. For an uncached user listed twice the result is true, then false, because the
// first pass has cached the version that the second one compares with.
QCoro::Task<QList<QPair<QString, bool>>> EncryptionService::checkAndRefreshMultiplePublicKeys(QStringList userIds)
{
    QList<QPair<QString, bool>> results;
    int refreshed = 0;
    const Result<QHash<QString, QJsonObject>> rows =
        co_await readActiveKeyRows(QStringLiteral("check_public_key_versions"), userIds);
    if (!rows.ok())
        Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to check public key version: ") + rows.error().message);
    for (const QString& id : std::as_const(userIds)) {
        bool changed = false;
        try {
            // An id without an active row yields an empty object here, which refreshIfNewer logs
            // and answers with false. An exception for one user is caught inside the loop, so the
            // remaining ids are still handled.
            if (rows.ok())
                changed = co_await refreshIfNewer(id, rows->value(id));
        } catch (const std::exception& error) {
            Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to check key for ") + id + QStringLiteral(": ")
                          + what(error));
        }
        refreshed += changed ? 1 : 0;
        results.append({id, changed});
    }
    Logger::info(QStringLiteral("🔄 ENCRYPTION: Bulk check complete: %1/%2 keys refreshed")
                     .arg(refreshed)
                     .arg(userIds.size()));
    co_return results;
}

// Decides by version number alone. With version 2 cached, a row of version 3 is taken in, while 2
// or 1 changes nothing and leaves the recorded check time as it was. Exceptions from
// acceptFetchedKey pass to the caller.
QCoro::Task<bool> EncryptionService::refreshIfNewer(QString userId, QJsonObject row)
{
    if (row.isEmpty()) {
        Logger::error(QStringLiteral("❌ ENCRYPTION: No active public key found for user: ") + userId);
        co_return false;
    }
    const std::optional<int> cached = cachedKeyVersion(userId);
    const int version = versionOf(row);
    if (!cached) {
        Logger::info(QStringLiteral("🔄 ENCRYPTION: No cached key for ") + userId
                     + QStringLiteral(", fetching version %1").arg(version));
        co_await acceptFetchedKey(userId, row);
        co_return true;
    }
    if (*cached < version) {
        Logger::info(QStringLiteral("🔄 ENCRYPTION: Key version changed for ") + userId
                     + QStringLiteral(": %1 → %2").arg(*cached).arg(version));
        // Removed before the new row is examined: if acceptFetchedKey throws, the outdated key is
        // no longer in the cache to be used.
        m_publicKeyCache.remove(userId);
        co_await acceptFetchedKey(userId, row);
        co_return true;
    }
    Logger::info(QStringLiteral("✅ ENCRYPTION: Key version unchanged for ") + userId
                 + QStringLiteral(" (v%1)").arg(*cached));
    co_return false;
}

// Collects the distinct senders without a fresh key, reads their rows together and updates the
// caches that the later decryptions consult. It has to finish before those decryptions start, or
// they would ask for themselves. Failures are only logged, per sender where possible.
QCoro::Task<void> EncryptionService::prepareKeysForReceiving(QStringList senderIds)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList wanted;
    QSet<QString> seen;
    for (const QString& id : std::as_const(senderIds)) {
        const auto cached = m_publicKeyCache.constFind(id);
        const QDateTime checkedAt = m_keyCheckedAt.value(id);
        // Fresh needs both a cached key that has not expired and a recent check. A check 4999 ms
        // old still counts; at 5000 ms the sender is asked for again.
        const bool fresh = cached != m_publicKeyCache.constEnd() && !cached->isExpired() && checkedAt.isValid()
                           && checkedAt.msecsTo(now) < kKeyRecheckMs;
        if (!fresh && !seen.contains(id)) {
            seen.insert(id);
            wanted.append(id);
        }
    }
    // One sender's key is asked for by its decryption, in one request.
    if (wanted.size() < 2)
        co_return;
    const Result<QHash<QString, QJsonObject>> rows =
        co_await readActiveKeyRows(QStringLiteral("fetch_recipient_public_keys"), wanted);
    if (!rows.ok()) {
        Logger::warning(QStringLiteral("⚠️ ENCRYPTION: Could not read the keys of %1 sender(s) at once: ").arg(wanted.size())
                        + rows.error().message);
        co_return;
    }
    for (const QString& id : std::as_const(wanted)) {
        const QJsonObject row = rows->value(id);
        // No key: the sender's own decryption asks, and fails as a fetch does.
        if (row.isEmpty())
            continue;
        try {
            // Looked up anew and not carried over from the first loop, because the cache may have
            // changed while this coroutine was suspended, which would also invalidate an iterator.
            const auto cached = m_publicKeyCache.constFind(id);
            // Unlike refreshIfNewer, this compares the key text as well as the version, so other
            // bytes under the same number go through acceptFetchedKey and its handling of a
            // changed key.
            const bool same = cached != m_publicKeyCache.constEnd() && !cached->isExpired()
                              && cached->keyVersion == versionOf(row)
                              && CryptoPrimitives::toBase64(cached->publicKey)
                                     == row.value(QStringLiteral("public_key")).toString();
            // An unchanged key needs only a new check time; that is what lets the following
            // decryptions use it without a request.
            if (same)
                m_keyCheckedAt.insert(id, QDateTime::currentDateTimeUtc());
            else
                co_await acceptFetchedKey(id, row);
        } catch (const std::exception& error) {
            Logger::warning(QStringLiteral("⚠️ ENCRYPTION: The published key of ") + id
                            + QStringLiteral(" was not taken in: ") + what(error));
        }
    }
}

// Empties this instance's in-memory keys so that nothing derived for the previous user is reused.
// Secure storage and the backend are not touched, and userId serves only the log. The check times
// in m_keyCheckedAt stay, but prepareKeysForReceiving counts one only beside a cached key, so it
// reads those senders again.
QCoro::Task<void> EncryptionService::switchToUser(QString userId)
{
    Logger::info(QStringLiteral("🔄 ENCRYPTION: Switching to user: ") + userId);
    m_sharedSecretCache.clear();
    m_publicKeyCache.clear();
    Logger::info(QStringLiteral("✅ ENCRYPTION: Account switched to: ") + userId);
    co_return;
}
