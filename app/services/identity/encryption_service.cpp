/*
 * Derives an AES key shared with a peer and uses it to encrypt and decrypt messages and files. The
 * work starts in deriveSharedSecret, which first settles the peer's public key, then looks for a
 * shared key in this instance's memory and in secure storage, and otherwise computes one by ECDH.
 * A newly fetched public key goes through acceptFetchedKey, which clears the keys derived with
 * that peer unless its record is unchanged or is the first one. Instances have their own caches
 * but share process-wide clearing counts, so dropCachesIfStale has to run before a cached shared
 * key is used.
 */
#include "services/identity/encryption_service.h"

#include "backend/supabase_client.h"
#include "services/identity/crypto_primitives.h"
#include "services/identity/identity_platform.h"
#include "services/identity/encryption_service_support.h"
#include "platform/platform_error.h"
#include "services/identity/supabase_query_service.h"
#include "utils/completion_signal.h"
#include "utils/logger.h"

#include <QCoroFuture>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <QMutex>
#include <QSet>
#include <QMutexLocker>

#include <algorithm>
#include <exception>
#include <stdexcept>

using yorv::backend::RestResponse;
using yorv::backend::Result;
using yorv::backend::SupabaseClient;
using namespace std::chrono_literals;
using namespace encryption_support;

namespace {

// "key_version" of the user's active row, if any; 1 when the row has none.
QCoro::Task<Result<RestResponse>> activeVersionQuery(QString label, QString userId)
{
    // The id is captured by copy, so the request can be built whenever runQuery calls the
    // function, without reaching back into this coroutine's parameters.
    RestFn fn = [userId]() {
        return activeKeyRowQuery(userId, QStringLiteral("key_version")).execute();
    };
    co_return co_await runQuery(label, std::move(fn), 10s);
}

// Counted whenever shared keys are cleared from secure storage, with the
// count of the last clearing of each peer's keys and of all keys, so that
// every other instance drops what it derived before from those keys only.
struct Clearings {
    // Guards the other fields; the accessors below hold it just for one look-up or change and
    // never across a co_await.
    QMutex mutex;
    // Starts at 1, above the 0 that stands for "not cleared yet" in the two fields below, so the
    // first clearing gets number 2.
    quint64 count = 1;
    // The value of count at the last clearing of all peers, or 0 before there was one.
    quint64 all = 0;
    QHash<QString, quint64> byPeer;
    // Peers whose stored shared keys a clearing could not all remove.
    QSet<QString> staleStored;
};

// Whether the shared keys an earlier installation kept by conversation have
// been renamed by peer in this store, or a renaming is under way.
struct SecretLayout {
    // Weak, so that this record does not keep a store alive. A store that has been replaced no
    // longer matches, and the renaming then runs for the new one.
    std::weak_ptr<yorv::platform::SecureStorage> renamedIn;
    // Null when no renaming is under way; otherwise the signal that later callers wait on.
    std::shared_ptr<CompletionSignal> running;
};

// Shared by all instances and without a mutex: keepSharedSecretsByPeer reads and changes it
// unlocked, so its callers must run on one thread.
SecretLayout& secretLayout()
{
    static SecretLayout layout;
    return layout;
}

Clearings& clearings()
{
    static Clearings instance;
    return instance;
}

// Divides by 1024 × 1024 and keeps two decimals: 1572864 bytes give "1.50".
QString megabytes(qint64 bytes) { return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 2); }

} // namespace

// The division drops the remainder, so an entry lives a full 24 hours: at 86399 seconds the result
// is 23 and the entry still holds, at 86400 it is 24 and the entry has expired. A clock set back
// gives a negative age, which counts as fresh.
bool PublicKeyWithExpiry::isExpired() const
{
    return cachedAt.secsTo(QDateTime::currentDateTime()) / 3600 > 23;
}

// Each call makes a new instance with empty caches of its own; what instances have in common is
// the clearing counts and the layout record above.
std::shared_ptr<EncryptionService> encryptionService() { return std::make_shared<EncryptionService>(); }

quint64 EncryptionService::currentCacheGeneration()
{
    QMutexLocker lock(&clearings().mutex);
    return clearings().count;
}

// Numbers a clearing and notes it for one peer, or for all peers when peerId is empty. From count
// 1, clearing peer A gives 2 and sets A's entry to 2; clearing everything then gives 3 and sets
// all to 3. The caller keeps the returned number as its own generation.
quint64 EncryptionService::nextCacheGeneration(const QString& peerId)
{
    Clearings& all = clearings();
    QMutexLocker lock(&all.mutex);
    const quint64 count = ++all.count;
    if (peerId.isEmpty())
        all.all = count;
    else
        all.byPeer.insert(peerId, count);
    return count;
}

// The later of the peer's own clearing and the last clearing of everything. With all at 3 and A at
// 2, both A and a peer with no entry give 3; a peer touched by neither gives 0.
quint64 EncryptionService::peerGeneration(const QString& peerId)
{
    Clearings& all = clearings();
    QMutexLocker lock(&all.mutex);
    return std::max(all.all, all.byPeer.value(peerId));
}

// Strictly greater, so an instance that has taken over the number of its own clearing does not
// count that clearing as news.
bool EncryptionService::clearedSince(const QString& peerId, quint64 generation)
{
    return peerGeneration(peerId) > generation;
}

bool EncryptionService::storedSecretsStale(const QString& peerId)
{
    Clearings& all = clearings();
    QMutexLocker lock(&all.mutex);
    return all.staleStored.contains(peerId);
}

// Set after each attempt to clear a peer's keys following a key change. While the mark stands,
// deriveSharedSecret does not read that peer's stored keys. It lives in memory, so it ends with
// the process.
void EncryptionService::setStoredSecretsStale(const QString& peerId, bool stale)
{
    Clearings& all = clearings();
    QMutexLocker lock(&all.mutex);
    if (stale)
        all.staleStored.insert(peerId);
    else
        all.staleStored.remove(peerId);
}

// The closing slash bounds the range: without it, a prefix read or removal for peer "ab" would
// also hit the keys of peer "abc".
QString EncryptionService::peerSharedSecretsPrefix(const QString& peerId)
{
    return kPeerSharedSecretPrefix + peerId + u'/';
}

QString EncryptionService::sharedSecretKey(const QString& peerId, const QString& conversationId)
{
    return peerSharedSecretsPrefix(peerId) + conversationId;
}

// Moves shared keys stored under a conversation id alone to names that begin with the peer, so
// that one peer's keys form a single range. Concurrent callers wait for the run in progress.
// Failures are logged and not thrown, so callers go on either way.
QCoro::Task<void> EncryptionService::keepSharedSecretsByPeer()
{
    std::shared_ptr<yorv::platform::SecureStorage> storage = IdentityPlatform::secureStorage();
    SecretLayout& layout = secretLayout();
    // A loop and not a single check: after a run that failed, another waiter may resume first and
    // start a new run, which this caller must then wait for too.
    while (layout.running) {
        // This copy keeps the signal alive while waiting, since the finishing run resets the
        // shared pointer.
        const std::shared_ptr<CompletionSignal> running = layout.running;
        co_await *running;
    }
    if (layout.renamedIn.lock() == storage)
        co_return;
    const auto running = std::make_shared<CompletionSignal>();
    // Set before the first co_await below, so that no second caller can get past the loop and
    // start the same renaming.
    layout.running = running;
    try {
        // Once per process: the stored shared keys and their peers, two
        // ranges of the store.
        const QMap<QString, QString> secrets = co_await storage->readWithPrefix(kSharedSecretPrefix);
        // Maps the prefix plus a conversation id to the id of the peer; this is the only link from
        // an old name to its peer.
        const QMap<QString, QString> peers = co_await storage->readWithPrefix(kConversationPeerPrefix);
        QMap<QString, QString> renamed;
        // The names to remove at the end. It begins with the conversation-to-peer records, which
        // have no use once the peer is part of the name.
        QStringList earlier = peers.keys();
        int withoutPeer = 0;
        for (auto it = secrets.cbegin(); it != secrets.cend(); ++it) {
            // The range read above also covers keys already named by peer, for example after an
            // earlier run that stopped halfway. They stay as they are and are not put on the
            // removal list.
            if (it.key().startsWith(kPeerSharedSecretPrefix))
                continue;
            const QString conversationId = it.key().mid(kSharedSecretPrefix.size());
            earlier.append(it.key());
            const QString peer = peers.value(kConversationPeerPrefix + conversationId);
            if (peer.isEmpty())
                ++withoutPeer;
            else
                renamed.insert(sharedSecretKey(peer, conversationId), it.value());
        }
        // Written before the old names go: a stop in between leaves both,
        // and the next process renames again.
        if (!renamed.isEmpty())
            co_await storage->writeAll(renamed);
        if (!earlier.isEmpty()) {
            co_await storage->removeAll(earlier);
            Logger::info(QStringLiteral("🔑 ENCRYPTION: Kept %1 stored shared secret(s) by peer; %2 without a peer "
                                        "dropped, to be derived again")
                             .arg(renamed.size())
                             .arg(withoutPeer));
        }
        // Reached only when every step above succeeded; after a failure the layout stays unmarked
        // and the next call tries again.
        layout.renamedIn = storage;
    } catch (const std::exception& error) {
        // Tried again at the next use; meanwhile the earlier names are not
        // read, and their conversations' keys are derived again.
        Logger::warning(QStringLiteral("⚠️ ENCRYPTION: Could not keep the stored shared secrets by peer: ")
                        + what(error));
    }
    // Runs after success and failure alike. The pointer is cleared before the signal completes, so
    // that a waiter that wakes finds no run in progress and does not wait on a finished one.
    layout.running.reset();
    running->complete();
}

// Brings this instance in line with clearings made elsewhere, dropping only entries of peers
// cleared since its own generation. At generation 4, with peer A cleared at 5 and peer B at 3, A's
// entries go and B's stay.
void EncryptionService::dropCachesIfStale()
{
    // Read once, before the scans: a clearing that arrives during them has a higher number than
    // this and is picked up at the next call.
    const quint64 now = currentCacheGeneration();
    if (m_cacheGeneration == now)
        return;
    // The peers' keys stay, but a peer whose keys were cleared is checked
    // against the backend again.
    for (auto it = m_sharedSecretCache.begin(); it != m_sharedSecretCache.end();)
        it = clearedSince(it->peerId, m_cacheGeneration) ? m_sharedSecretCache.erase(it) : std::next(it);
    for (auto it = m_keyCheckedAt.begin(); it != m_keyCheckedAt.end();)
        it = clearedSince(it.key(), m_cacheGeneration) ? m_keyCheckedAt.erase(it) : std::next(it);
    m_cacheGeneration = now;
}

// Looks in memory only and ignores expiry; an empty result means no key of this user is cached,
// not that the user has none.
std::optional<int> EncryptionService::cachedKeyVersion(const QString& userId) const
{
    const auto it = m_publicKeyCache.constFind(userId);
    if (it == m_publicKeyCache.constEnd())
        return std::nullopt;
    return it->keyVersion;
}

// Returns the bytes unchanged after the check has passed; a bad point leaves by exception, so
// callers hold a point on the curve.
QByteArray EncryptionService::bytesToPublicKey(const QByteArray& bytes)
{
    CryptoPrimitives::checkPublicKey(bytes);
    return bytes;
}

QByteArray EncryptionService::publicKeyFromBase64(const QString& text)
{
    return bytesToPublicKey(CryptoPrimitives::fromBase64Strict(text, "Invalid public key format"));
}

// Checks the encoding first and then the range of the scalar. Both failures are CryptoErrors,
// which getUserPrivateKey turns into OwnKeyError.
QByteArray EncryptionService::privateKeyFromBase64(const QString& text)
{
    const QByteArray bytes = CryptoPrimitives::fromBase64Strict(text, "Invalid private key format");
    if (!CryptoPrimitives::isValidPrivateKey(bytes))
        throw CryptoError("Invalid private key format");
    return bytes;
}

// ---- keys of peers and shared secrets ----

QCoro::Task<void> EncryptionService::keepDerived(QMap<QString, QString> entries)
{
    // Errors end here because the callers do not wait for this task and could not catch them. The
    // entries are passed by value, so the coroutine owns them after the caller has returned. What
    // fails to be stored is derived or recorded again later.
    try {
        std::shared_ptr<yorv::platform::SecureStorage> storage = IdentityPlatform::secureStorage();
        co_await storage->writeAllSoon(std::move(entries));
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ ENCRYPTION: Shared secret derived and cached in memory, but storage "
                                       "backup failed: ")
                        + what(error));
    }
}

// Reads the key from secure storage on each call and caches nothing. A missing, placeholder or
// malformed key becomes OwnKeyError, while an error of the read itself passes through with its own
// type; isOwnKeyUnavailable looks at these types.
QCoro::Task<QByteArray> EncryptionService::getUserPrivateKey(QString userId)
{
    auto storage = IdentityPlatform::secureStorage();
    const auto stored = co_await storage->read(kPrivateKeyPrefix + userId);
    if (!stored || *stored == kPlaceholderKey)
        throw OwnKeyError((QStringLiteral("Private key not found for user ") + userId
                           + QStringLiteral(". Call generateUserKeys() first."))
                              .toStdString());
    try {
        co_return privateKeyFromBase64(*stored);
    } catch (const std::exception& error) {
        throw OwnKeyError(what(error).toStdString());
    }
}

// Asks the backend regardless of what is cached and hands the row to acceptFetchedKey. On failure
// nothing new is cached, and the error is logged and passed on.
QCoro::Task<QByteArray> EncryptionService::fetchAndCachePublicKey(QString userId)
{
    try {
        RestFn fn = [userId]() {
            return activeKeyRowQuery(userId, QStringLiteral("public_key,key_version")).single().execute();
        };
        const auto result = co_await runQuery(QStringLiteral("fetch_recipient_public_key"), std::move(fn), 10s);
        if (!result.ok()) {
            // Typed, so that a receiver can tell "no answer" from "no key".
            yorv::backend::BackendError error = result.error();
            // Only the text is extended; the rest of the error is kept, and isKeyUnavailable
            // recognises the exception by its type.
            error.message = QStringLiteral("Failed to fetch public key: ") + error.message;
            throw yorv::backend::BackendException(error);
        }
        const QJsonObject row = result->object();
        if (result->isNull() || row.isEmpty())
            fail(QStringLiteral("No public key found for user ") + userId);
        co_return co_await acceptFetchedKey(userId, row);
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to fetch public key for ") + userId + QStringLiteral(": ")
                      + what(error));
        throw;
    }
}

// Checks the key before it touches a cache, so a placeholder or malformed key throws and leaves
// the cached key in place.
QCoro::Task<QByteArray> EncryptionService::acceptFetchedKey(QString userId, QJsonObject row)
{
    const QString text = row.value(QStringLiteral("public_key")).toString();
    const int version = versionOf(row);
    if (text == kPlaceholderKey)
        fail(QStringLiteral("Recipient has placeholder keys - real device required"));
    const QByteArray point = publicKeyFromBase64(text);
    // Inserted before the co_await below, so that other work resuming during the clearing already
    // finds the new key.
    m_publicKeyCache.insert(userId, PublicKeyWithExpiry{point, QDateTime::currentDateTime(), version});
    co_await clearSharedSecretsIfPeerKeyChanged(userId, version, point);
    // After the clearing, which this instance has taken in: its check of the key stands.
    m_keyCheckedAt.insert(userId, QDateTime::currentDateTimeUtc());
    co_return point;
}

// Returns the cached key if it is fresh and its version still matches the backend, otherwise a
// newly fetched one. Receiving may skip the version check for a short time after the last one;
// sending waits for an answer each time, though the query may have been started earlier.
QCoro::Task<QByteArray> EncryptionService::getRecipientPublicKey(QString userId, KeyUse use)
{
    try {
        const auto it = m_publicKeyCache.constFind(userId);
        if (it != m_publicKeyCache.constEnd() && !it->isExpired()) {
            // Copied out of the cache: during the co_await below other work may change the hash,
            // and the iterator would no longer be valid.
            const PublicKeyWithExpiry entry = *it;
            const QDateTime checkedAt = m_keyCheckedAt.value(userId);
            if (use == KeyUse::receiving && checkedAt.isValid()
                && checkedAt.msecsTo(QDateTime::currentDateTimeUtc()) < kKeyRecheckMs) {
                QByteArray recent = entry.publicKey;
                co_return recent;
            }
            // Stays empty when the query fails or finds no active row, and the cached key is then
            // used as it is.
            std::optional<int> remoteVersion;
            try {
                // Named tasks: g++ 12 mishandles co_await inside a conditional expression.
                QCoro::Task<Result<RestResponse>> check =
                    use == KeyUse::sending ? sendKeyCheck(userId)
                                           : activeVersionQuery(QStringLiteral("check_key_version_before_use"), userId);
                const Result<RestResponse> result = co_await std::move(check);
                if (result.ok() && !result->isNull() && !result->rows().isEmpty())
                    remoteVersion = versionOf(result->rows().first().toObject());
                // An answer without rows also counts as a check. A failed query does not, so the
                // next receiving use asks again.
                if (result.ok())
                    m_keyCheckedAt.insert(userId, QDateTime::currentDateTimeUtc());
            } catch (const std::exception& error) {
                Logger::warning(QStringLiteral("⚠️ ENCRYPTION: Failed to check key version, using cached key: ")
                                + what(error));
            }
            // Compares for inequality, not order: with v3 cached, both v4 and v2 in the database
            // lead to a new fetch.
            if (remoteVersion && *remoteVersion != entry.keyVersion) {
                Logger::info(QStringLiteral("🔄 KEY ROTATION: Cached v%1 but database has v%2 for ")
                                 .arg(entry.keyVersion)
                                 .arg(*remoteVersion)
                             + userId);
                co_return co_await fetchAndCachePublicKey(userId);
            }
            co_return entry.publicKey;
        }
        co_return co_await fetchAndCachePublicKey(userId);
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to get public key for ") + userId + QStringLiteral(": ")
                      + what(error));
        throw;
    }
}

// Starts the version query ahead of a send, so that the send finds it running or answered. A
// second call for the same peer replaces the query started before.
void EncryptionService::startSendKeyCheck(QString peerId)
{
    if (peerId.isEmpty())
        return;
    m_startedKeyChecks.insert_or_assign(
        peerId, StartedKeyCheck{activeVersionQuery(QStringLiteral("check_key_version_before_use"), peerId),
                                QDateTime::currentDateTimeUtc()});
}

// Uses the query begun by startSendKeyCheck if it is recent enough, else asks anew. One started
// query serves one send, so the next send gets its own check.
QCoro::Task<Result<RestResponse>> EncryptionService::sendKeyCheck(QString peerId)
{
    const auto started = m_startedKeyChecks.find(peerId);
    if (started != m_startedKeyChecks.end()) {
        // Moved out and erased before waiting: a QCoro task cannot be copied, and neither the
        // iterator nor the entry may be relied on after a suspension.
        StartedKeyCheck check = std::move(started->second);
        m_startedKeyChecks.erase(started);
        if (check.startedAt.msecsTo(QDateTime::currentDateTimeUtc()) < kKeyRecheckMs)
            co_return co_await std::move(check.query);
    }
    co_return co_await activeVersionQuery(QStringLiteral("check_key_version_before_use"), peerId);
}

// Both entries go before the fetch, so if it fails no cached key remains and the next use has to
// ask the backend.
QCoro::Task<QByteArray> EncryptionService::forceRefreshPublicKey(QString userId)
{
    Logger::info(QStringLiteral("🚨 EMERGENCY: Force refreshing public key for ") + userId);
    m_publicKeyCache.remove(userId);
    m_keyCheckedAt.remove(userId);
    co_return co_await fetchAndCachePublicKey(userId);
}

// Version, colon, base64 point, such as "3:abc". Base64 has no colon, so peerKeyStillCurrent can
// take everything after the first colon as the point.
QString EncryptionService::peerKeyRecord(int version, const QByteArray& point)
{
    return QString::number(version) + u':' + CryptoPrimitives::toBase64(point);
}

// Compares the fetched key with the one last recorded for the peer. The outcomes are: unchanged,
// so keep the shared keys; first key with nothing derived, so just record it; otherwise record it
// and clear the peer's shared keys from memory and storage. Storage errors are logged and not
// thrown, so the fetched key stays usable.
QCoro::Task<void> EncryptionService::clearSharedSecretsIfPeerKeyChanged(QString userId, int version, QByteArray point)
{
    // Covers both version and point, so a new version with the same point still counts as a
    // change: "2:abc" differs from "3:abc".
    const QString record = peerKeyRecord(version, point);
    std::shared_ptr<yorv::platform::SecureStorage> storage;
    std::optional<QString> known;
    // True until the store proves otherwise, so that a failed read leads to the clearing and not
    // to the first-key case below.
    bool derivedWithPeer = true;
    try {
        storage = IdentityPlatform::secureStorage();
        co_await keepSharedSecretsByPeer();
        known = co_await storage->read(kPeerKeyPrefix + userId);
        // The peer's shared keys are one range of the store: one look-up,
        // however many other peers' keys it holds.
        const QMap<QString, QString> derived = co_await storage->readWithPrefix(peerSharedSecretsPrefix(userId));
        derivedWithPeer = !derived.isEmpty();
    } catch (const std::exception& error) {
        // Not knowing what the stored keys were derived with counts as a change.
        Logger::warning(QStringLiteral("⚠️ ENCRYPTION: Could not read the known key of ") + userId + QStringLiteral(": ")
                        + what(error));
    }
    // A clearing of this peer that failed earlier is tried again, whatever
    // the record says.
    if (known == record && !storedSecretsStale(userId)) {
        Logger::info(QStringLiteral("🔑 ENCRYPTION: Key v%1 of %2 unchanged, shared secrets kept").arg(version).arg(userId));
        co_return;
    }
    // The first key met of a peer nothing was derived with replaces nothing:
    // recorded without waiting, as the shared keys derived from it are.
    if (!known && !derivedWithPeer && storage) {
        QMap<QString, QString> entries;
        entries.insert(kPeerKeyPrefix + userId, record);
        keepDerived(std::move(entries));
        Logger::info(QStringLiteral("🔑 ENCRYPTION: First key v%1 of %2 recorded, shared secrets kept").arg(version).arg(userId));
        co_return;
    }
    // Recorded before the clearing, so that a shared key derived from the
    // old key and stored after the clearing is found out by its writer.
    bool recorded = false;
    try {
        if (storage) {
            co_await storage->write(kPeerKeyPrefix + userId, record);
            recorded = true;
        }
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ ENCRYPTION: Could not record the key of ") + userId + QStringLiteral(": ")
                        + what(error));
    }
    // Also drops this instance's in-memory keys for the peer, even if the storage part fails and
    // the result is false.
    const bool cleared = co_await clearSharedSecretsOfPeer(userId);
    // Keys the clearing left are never read back in this process; they are
    // derived anew from the peer's current key.
    setStoredSecretsStale(userId, !cleared);
    if (cleared || !recorded)
        co_return;
    // Some shared keys may be left: the next fetch of this key clears again.
    try {
        // With no record but shared keys still stored, the next fetch fails both tests for keeping
        // them and reaches the clearing again. Left in place, the new record would match and look
        // settled.
        co_await storage->remove(kPeerKeyPrefix + userId);
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ ENCRYPTION: Could not forget the key of ") + userId + QStringLiteral(": ")
                        + what(error));
    }
}

// Tells whether a key just derived from this point may be kept, by reading the record that another
// instance may have changed meanwhile.
QCoro::Task<bool> EncryptionService::peerKeyStillCurrent(QString userId, QByteArray point)
{
    try {
        const std::optional<QString> known = co_await IdentityPlatform::secureStorage()->read(kPeerKeyPrefix + userId);
        // Only the point is compared, since the shared key depends on it and not on the version:
        // "3:abc" gives "abc". A missing record is no sign of a change.
        co_return !known || known->section(u':', 1) == CryptoPrimitives::toBase64(point);
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ ENCRYPTION: Could not read the known key of ") + userId + QStringLiteral(": ")
                        + what(error));
        co_return true;
    }
}

// Removes one conversation's key from memory and storage. A failed removal is only logged; the
// callers go on to derive the key anew, which stores it under the same name.
QCoro::Task<void> EncryptionService::forgetSharedSecret(QString peerId, QString conversationId)
{
    m_sharedSecretCache.remove(conversationId);
    try {
        co_await IdentityPlatform::secureStorage()->remove(sharedSecretKey(peerId, conversationId));
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ ENCRYPTION: Could not remove the shared secret of conversation ")
                        + conversationId + QStringLiteral(": ") + what(error));
    }
}

// The empty peer id selects the keys of all peers; userId serves only the log. False means that
// storage could not be cleared completely, though memory was.
QCoro::Task<bool> EncryptionService::clearSharedSecretsForUser(QString userId)
{
    const std::optional<ClearedSecrets> cleared = co_await clearSharedSecrets(QString(), userId);
    if (!cleared)
        co_return false;
    Logger::info(QStringLiteral("🧹 ENCRYPTION: Cleared ALL shared secrets (%1 memory + %2 storage = %3 total) "
                                "for user key rotation: ")
                     .arg(cleared->memory)
                     .arg(cleared->storage)
                     .arg(cleared->memory + cleared->storage)
                 + userId);
    Logger::info(QStringLiteral("🔄 ENCRYPTION: All conversations will re-derive shared secrets with latest keys"));
    co_return true;
}

QCoro::Task<bool> EncryptionService::clearSharedSecretsOfPeer(QString peerId)
{
    const std::optional<ClearedSecrets> cleared = co_await clearSharedSecrets(peerId, peerId);
    if (!cleared)
        co_return false;
    Logger::info(QStringLiteral("🧹 ENCRYPTION: Cleared the shared secrets of %1 (%2 memory + %3 storage = %4 total) "
                                "for their key rotation")
                     .arg(peerId)
                     .arg(cleared->memory)
                     .arg(cleared->storage)
                     .arg(cleared->memory + cleared->storage));
    Logger::info(QStringLiteral("🔄 ENCRYPTION: Conversations with %1 will re-derive shared secrets with their latest key")
                     .arg(peerId));
    co_return true;
}

// Clears memory, then announces the clearing to other instances, then clears the store. An empty
// peerId stands for all peers. The result is empty if the storage part failed, in which case the
// first two steps still hold.
QCoro::Task<std::optional<EncryptionService::ClearedSecrets>> EncryptionService::clearSharedSecrets(QString peerId,
                                                                                                 QString userId)
{
    const auto clears = [&peerId](const QString& derivedWith) { return peerId.isEmpty() || derivedWith == peerId; };
    ClearedSecrets cleared;
    for (auto it = m_sharedSecretCache.begin(); it != m_sharedSecretCache.end();) {
        const bool clear = clears(it->peerId);
        // Counted by hand before the erase, because the counts are reported once storage is done.
        cleared.memory += clear ? 1 : 0;
        it = clear ? m_sharedSecretCache.erase(it) : std::next(it);
    }
    // Other instances' shared keys go too (with this peer, or all of them);
    // this one keeps its peers' keys.
    dropCachesIfStale();
    // Taking the new number would hide earlier clearings by others, which is why they are applied
    // just before. At generation 4, with peer B cleared elsewhere at 5, clearing A gives 6, and
    // B's 5 would then never count as newer. The number is raised before the store is touched, so
    // a derivation that is reading the store can notice.
    m_cacheGeneration = nextCacheGeneration(peerId);
    try {
        auto storage = IdentityPlatform::secureStorage();
        co_await keepSharedSecretsByPeer();
        // The peer's range of the store, or every shared key (and what an
        // earlier installation kept beside them).
        const QStringList prefixes = peerId.isEmpty() ? QStringList{kSharedSecretPrefix, kConversationPeerPrefix}
                                                      : QStringList{peerSharedSecretsPrefix(peerId)};
        for (const QString& prefix : prefixes) {
            // Read first only to count the entries and to skip an empty range; the removal goes by
            // prefix, not by this list.
            const QMap<QString, QString> found = co_await storage->readWithPrefix(prefix);
            if (found.isEmpty())
                continue;
            // The conversation-to-peer records are removed as well but are not shared keys, so
            // they stay out of the count.
            if (prefix != kConversationPeerPrefix)
                cleared.storage += static_cast<int>(found.size());
            co_await storage->removeWithPrefix(prefix);
        }
        co_return cleared;
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ ENCRYPTION: Failed to clear shared secrets for user ") + userId
                        + QStringLiteral(": ") + what(error));
    }
    co_return std::nullopt;
}

// Returns the AES key for a conversation. SecretSource::kept allows the memory cache and the
// store; otherwise the key is computed. The loop runs at most twice: the second round returns
// whatever it finds or computes, so a peer whose key keeps changing cannot hold it up.
QCoro::Task<QByteArray> EncryptionService::deriveSharedSecret(QString currentUserId, QString peerId,
                                                              QString conversationId, KeyUse use, SecretSource source)
{
    try {
        co_await keepSharedSecretsByPeer();
        // A key found or derived while the peer's key changed elsewhere is
        // derived once more, from the new key.
        for (int attempt = 0;; ++attempt) {
            const bool last = attempt > 0;
            dropCachesIfStale();
            const QByteArray peerKey = co_await getRecipientPublicKey(peerId, use);
            // Repeated because the wait above gives other instances time to clear this peer's
            // keys, and the memory cache is read next.
            dropCachesIfStale();
            bool derive = true;
            if (source == SecretSource::kept) {
                // The peer has to match as well as the conversation; an entry derived with another
                // peer is passed over.
                if (const auto it = m_sharedSecretCache.constFind(conversationId);
                    it != m_sharedSecretCache.constEnd() && it->peerId == peerId) {
                    QByteArray cached = it->key;
                    co_return cached;
                }
                // Taken before the read and compared after it: if the number has moved, the stored
                // key may have been derived from the peer's old key.
                const quint64 generation = peerGeneration(peerId);
                std::optional<QByteArray> stored;
                if (!storedSecretsStale(peerId))
                    stored = co_await storedSharedSecret(peerId, conversationId);
                if (stored && (last || generation == peerGeneration(peerId))) {
                    m_sharedSecretCache.insert(conversationId, CachedSecret{*stored, peerId});
                    co_return *stored;
                }
                // A stored key that was found but is outdated is not replaced at once, since
                // peerKey may be outdated too. The round ends here and the next one fetches the
                // peer's key first.
                derive = !stored;
            }
            if (derive) {
                const QByteArray shared = co_await computeSharedSecret(currentUserId, peerId, peerKey, conversationId);
                // The last round skips this look-up and returns its key as it is.
                if (last || co_await peerKeyStillCurrent(peerId, peerKey))
                    co_return shared;
                // computeSharedSecret has already cached and queued this key, so both copies have
                // to go before the next round.
                co_await forgetSharedSecret(peerId, conversationId);
            }
            // The next round asks the backend for the peer's key again.
            m_publicKeyCache.remove(peerId);
            m_keyCheckedAt.remove(peerId);
        }
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to derive shared secret for conversation ") + conversationId
                      + QStringLiteral(": ") + what(error));
        throw;
    }
}

// A missing, undecodable or wrongly sized entry and a failed read all give an empty result, which
// the caller answers by deriving the key, so damaged storage does not stop it.
QCoro::Task<std::optional<QByteArray>> EncryptionService::storedSharedSecret(QString peerId, QString conversationId)
{
    try {
        const auto stored = co_await IdentityPlatform::secureStorage()->read(sharedSecretKey(peerId, conversationId));
        if (stored) {
            const QByteArray key = CryptoPrimitives::fromBase64Strict(*stored);
            if (key.size() == CryptoPrimitives::kKeySize)
                co_return key;
        }
    } catch (const std::exception& error) {
        Logger::info(QStringLiteral("ℹ️ ENCRYPTION: Stored shared secret unavailable, deriving: ") + what(error));
    }
    co_return std::nullopt;
}

// Computes the key and puts it in memory and storage before anyone has checked that peerKey is
// still current; deriveSharedSecret makes that check and takes the key back if needed.
QCoro::Task<QByteArray> EncryptionService::computeSharedSecret(QString currentUserId, QString peerId,
                                                               QByteArray peerKey, QString conversationId)
{
    const QByteArray privateKey = co_await getUserPrivateKey(currentUserId);
    // The conversation id does not enter the computation: two conversations with the same peer get
    // the same 32 bytes, and the id only names where they are kept.
    const QByteArray shared = CryptoPrimitives::ecdhSharedX(privateKey, peerKey);
    m_sharedSecretCache.insert(conversationId, CachedSecret{shared, peerId});
    // Named by the peer it was derived with, kept without waiting: many
    // conversations' keys made in a burst share one write.
    QMap<QString, QString> entries;
    entries.insert(sharedSecretKey(peerId, conversationId), CryptoPrimitives::toBase64(shared));
    keepDerived(std::move(entries));
    Logger::info(QStringLiteral("🔑 ENCRYPTION: Shared secret ready for conversation ") + conversationId);
    co_return shared;
}

// ---- messages and files ----

QCoro::Task<EncryptedData> EncryptionService::encryptMessage(QString plaintext, QString currentUserId,
                                                             QString recipientId, QString conversationId)
{
    // The recipient's key is checked before the text is encrypted, so a failed key look-up leaves
    // nothing half done. The error is logged and passed on with its type.
    try {
        Logger::info(QStringLiteral("🔐 ENCRYPTION: Encrypting message for conversation ") + conversationId);
        const QByteArray key = co_await deriveSharedSecret(currentUserId, recipientId, conversationId, KeyUse::sending);
        // A new nonce for each message: the key stays the same across messages, and AES-GCM loses
        // its protection if a nonce repeats under one key. The nonce travels in the result because
        // decryption needs it.
        const QByteArray nonce = CryptoPrimitives::randomBytes(CryptoPrimitives::kNonceSize);
        const QByteArray sealed = CryptoPrimitives::aesGcmEncrypt(key, nonce, plaintext.toUtf8());
        Logger::info(QStringLiteral("✅ ENCRYPTION: Message encrypted"));
        co_return EncryptedData{CryptoPrimitives::toBase64(sealed), CryptoPrimitives::toBase64(nonce), std::nullopt};
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to encrypt message: ") + what(error));
        throw;
    }
}

QCoro::Task<QString> EncryptionService::decryptOnce(EncryptedData data, QString currentUserId, QString senderId,
                                                    QString conversationId, SecretSource source)
{
    const QByteArray key =
        co_await deriveSharedSecret(currentUserId, senderId, conversationId, KeyUse::receiving, source);
    co_return openText(key, data);
}

// Both fields must be canonical base64, and the tag is verified before text is returned, so a
// failure shows as CryptoError and never as partial text.
QString EncryptionService::openText(const QByteArray& key, const EncryptedData& data)
{
    const QByteArray nonce = CryptoPrimitives::fromBase64Strict(data.iv, "Invalid nonce encoding");
    const QByteArray sealed = CryptoPrimitives::fromBase64Strict(data.encrypted, "Invalid ciphertext encoding");
    return QString::fromUtf8(CryptoPrimitives::aesGcmDecrypt(key, nonce, sealed));
}

// Tries the kept key first and, after a failure of whatever kind, once more with the sender's key
// fetched again. UnreadableCiphertext is thrown only from that second try; problems in getting the
// key keep their own types.
QCoro::Task<QString> EncryptionService::decryptMessage(EncryptedData data, QString currentUserId, QString senderId,
                                                       QString conversationId)
{
    // Declared outside the try so that the retry can follow the handler: C++ does not allow
    // co_await inside a catch block.
    QString firstFailure;
    try {
        co_return co_await decryptOnce(data, currentUserId, senderId, conversationId, SecretSource::kept);
    } catch (const std::exception& error) {
        firstFailure = what(error);
    }
    Logger::error(QStringLiteral("❌ ENCRYPTION: Initial decryption failed: ") + firstFailure);
    try {
        // Outside the inner try, so that a CryptoError raised while deriving the key is not taken
        // for a fault of the message.
        const QByteArray key = co_await receivingKeyAfterRefresh(currentUserId, senderId, conversationId);
        QString text;
        try {
            text = openText(key, data);
        } catch (const CryptoError& error) {
            // Under the user's own key and the sender's key fetched just
            // now: only a tag or a form that fails is the message's fault.
            if (error.kind() == CryptoError::Kind::failure)
                throw;
            throw UnreadableCiphertext(error.what());
        }
        Logger::info(QStringLiteral("✅ EMERGENCY: Message decrypted after key refresh!"));
        co_return text;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ EMERGENCY: Decryption still failed after key refresh: ") + what(error));
        throw;
    }
}

// The order matters: the fetch may itself clear the peer's shared keys, then this conversation's
// key is dropped, and only then is a new one computed. SecretSource::derivedNow makes sure that a
// key the removal left in storage is not read back.
QCoro::Task<QByteArray> EncryptionService::receivingKeyAfterRefresh(QString currentUserId, QString senderId,
                                                                    QString conversationId)
{
    Logger::info(QStringLiteral("🚨 EMERGENCY: Attempting key refresh for sender: ") + senderId);
    co_await forceRefreshPublicKey(senderId);
    co_await forgetSharedSecret(senderId, conversationId);
    co_return co_await deriveSharedSecret(currentUserId, senderId, conversationId, KeyUse::receiving,
                                          SecretSource::derivedNow);
}

// Sorts a caught exception by type, for callers that hold it only as a pointer. The pointer must
// not be null, as std::rethrow_exception requires; the same goes for the two functions below.
bool EncryptionService::isUnreadableCiphertext(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const UnreadableCiphertext&) {
        return true;
    } catch (...) {
        return false;
    }
}

// True for a request that failed, as fetchAndCachePublicKey reports it; the key may exist even
// though no answer came.
bool EncryptionService::isKeyUnavailable(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const yorv::backend::BackendException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Decides by type alone: OwnKeyError from getUserPrivateKey, or a PlatformError from whatever step
// raised it.
bool EncryptionService::isOwnKeyUnavailable(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const OwnKeyError&) {
        return true;
    } catch (const yorv::platform::PlatformError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Runs on a worker thread and therefore uses only its parameters, no member or cache. An exception
// is returned as text in the answer, so its type is lost on the way.
EncryptionService::IsolateAnswer EncryptionService::encryptInIsolate(EncryptionIsolateParams params)
{
    try {
        const QByteArray sealed = CryptoPrimitives::aesGcmEncrypt(params.key, params.nonce, params.plain);
        return {CryptoPrimitives::toBase64(sealed), true, {}};
    } catch (const std::exception& error) {
        return {QString(), false, what(error)};
    }
}

// Encrypts file bytes held in memory, in line up to and including kInlineFileLimit and on a worker
// above it, so that large files do not block the calling thread. The key is derived first, on the
// calling side, because that step uses this instance's caches.
QCoro::Task<EncryptedData> EncryptionService::encryptFileData(QByteArray bytes, QString currentUserId,
                                                              QString recipientId, QString conversationId)
{
    try {
        Logger::info(QStringLiteral("🔐 ENCRYPTION: Encrypting file data (") + megabytes(bytes.size())
                     + QStringLiteral(" MB)"));
        QElapsedTimer timer;
        timer.start();
        const QByteArray key = co_await deriveSharedSecret(currentUserId, recipientId, conversationId, KeyUse::sending);
        const QByteArray nonce = CryptoPrimitives::randomBytes(CryptoPrimitives::kNonceSize);
        QString encrypted;
        if (bytes.size() <= kInlineFileLimit) {
            encrypted = CryptoPrimitives::toBase64(CryptoPrimitives::aesGcmEncrypt(key, nonce, bytes));
        } else {
            EncryptionIsolateParams params{bytes, key, nonce};
            const IsolateAnswer answer = co_await QtConcurrent::run(&EncryptionService::encryptInIsolate, params);
            // The worker reports failure through the answer and not by throwing, so without this
            // test an empty string would be returned as the ciphertext.
            if (!answer.success)
                fail(answer.error);
            encrypted = answer.encrypted;
        }
        // Whole seconds, rounded down, with the key derivation included: 1999 ms is logged as
        // "1s".
        Logger::info(QStringLiteral("✅ ENCRYPTION: File data encrypted with AES-GCM successfully in ")
                     + QString::number(timer.elapsed() / 1000) + QStringLiteral("s"));
        co_return EncryptedData{encrypted, CryptoPrimitives::toBase64(nonce), std::nullopt};
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to encrypt file data: ") + what(error));
        throw;
    }
}

// Makes a single attempt with the kept or derived key. Unlike decryptMessage it does not refetch
// the sender's key, and a failing tag reaches the caller as CryptoError.
QCoro::Task<QByteArray> EncryptionService::decryptFileData(EncryptedData data, QString currentUserId,
                                                           QString senderId, QString conversationId)
{
    try {
        const QByteArray key = co_await deriveSharedSecret(currentUserId, senderId, conversationId, KeyUse::receiving);
        const QByteArray nonce = CryptoPrimitives::fromBase64Strict(data.iv, "Invalid nonce encoding");
        const QByteArray sealed = CryptoPrimitives::fromBase64Strict(data.encrypted, "Invalid ciphertext encoding");
        QByteArray plain = CryptoPrimitives::aesGcmDecrypt(key, nonce, sealed);
        Logger::info(QStringLiteral("✅ ENCRYPTION: File data decrypted (") + megabytes(plain.size())
                     + QStringLiteral(" MB)"));
        co_return plain;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to decrypt file data: ") + what(error));
        throw;
    }
}

namespace {

// File to file with the key and nonce given; throws on any failure. The
// target is replaced only when everything, the tag check included, passed.
void encryptFileJob(QString source, QString target, QByteArray key, QByteArray nonce)
{
    CryptoPrimitives::aesGcmEncryptFile(key, nonce, source, target);
}

// Has the same signature as encryptFileJob, so that runFileJob can take either one as a plain
// function pointer.
void decryptFileJob(QString source, QString target, QByteArray key, QByteArray nonce)
{
    CryptoPrimitives::aesGcmDecryptFile(key, nonce, source, target);
}

// Runs the job in line or, for files over 1 MiB, on a one-shot worker.
QCoro::Task<void> runFileJob(void (*job)(QString, QString, QByteArray, QByteArray), QString source, QString target,
                             QByteArray key, QByteArray nonce)
{
    // A missing source has size 0 and so takes the inline path, where the job itself reports the
    // error.
    if (QFileInfo(source).size() <= EncryptionService::kInlineFileLimit) {
        job(source, target, key, nonce);
        co_return;
    }
    // The job's own exception comes back as it was thrown: a full disk
    // stays a PlatformError of its kind.
    auto future = QtConcurrent::run([=]() -> std::exception_ptr {
        // Caught here and carried as a value, because QtConcurrent would replace an exception not
        // derived from QException with QUnhandledException, and callers sort failures by type.
        try {
            job(source, target, key, nonce);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    });
    // The coroutine resumes once the worker is done, and the failure is thrown again from here, as
    // if the job had run in line.
    const std::exception_ptr failure = co_await future;
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

// The ciphertext goes to targetPath, so the result's encrypted field stays empty and only the
// nonce is returned. The caller has to keep it: decryptFileToPath needs it as iv.
QCoro::Task<EncryptedData> EncryptionService::encryptFileToPath(QString sourcePath, QString targetPath,
                                                                QString currentUserId, QString recipientId,
                                                                QString conversationId)
{
    try {
        Logger::info(QStringLiteral("🔐 ENCRYPTION: Encrypting file (") + megabytes(QFileInfo(sourcePath).size())
                     + QStringLiteral(" MB)"));
        const QByteArray key = co_await deriveSharedSecret(currentUserId, recipientId, conversationId, KeyUse::sending);
        const QByteArray nonce = CryptoPrimitives::randomBytes(CryptoPrimitives::kNonceSize);
        co_await runFileJob(&encryptFileJob, sourcePath, targetPath, key, nonce);
        Logger::info(QStringLiteral("✅ ENCRYPTION: File encrypted with AES-GCM"));
        co_return EncryptedData{QString(), CryptoPrimitives::toBase64(nonce), std::nullopt};
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to encrypt file data: ") + what(error));
        throw;
    }
}

QCoro::Task<void> EncryptionService::decryptFileToPath(QString sourcePath, QString targetPath, QString iv,
                                                       QString currentUserId, QString senderId, QString conversationId)
{
    try {
        QByteArray key = co_await deriveSharedSecret(currentUserId, senderId, conversationId, KeyUse::receiving);
        // A refusal comes back as a value and not as an exception, so that the retry below can use
        // co_await, which a catch block does not permit.
        std::optional<CryptoError> refused = co_await openFile(key, iv, sourcePath, targetPath);
        // Only a failing tag can be due to the wrong key. Malformed input would fail under a new
        // key as well, so it skips the refetch.
        if (refused && refused->kind() == CryptoError::Kind::authentication) {
            // The kept key may be stale: once more under the sender's key
            // fetched now.
            key = co_await receivingKeyAfterRefresh(currentUserId, senderId, conversationId);
            // Overwrites the first refusal: a success leaves it empty, and a second failure is the
            // one reported.
            refused = co_await openFile(key, iv, sourcePath, targetPath);
        }
        // A tag or a form that fails under that key is the object's.
        if (refused)
            throw UnreadableCiphertext(refused->what());
        Logger::info(QStringLiteral("✅ ENCRYPTION: File decrypted"));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ ENCRYPTION: Failed to decrypt file data: ") + what(error));
        throw;
    }
}

// Separates the two kinds of failure: a tag or form that fails is returned for the caller to
// judge, while a CryptoError of kind failure and other exceptions, such as a full disk, are thrown
// on.
QCoro::Task<std::optional<CryptoError>> EncryptionService::openFile(QByteArray key, QString iv, QString sourcePath,
                                                                    QString targetPath)
{
    try {
        const QByteArray nonce = CryptoPrimitives::fromBase64Strict(iv, "Invalid nonce encoding");
        co_await runFileJob(&decryptFileJob, sourcePath, targetPath, key, nonce);
        co_return std::nullopt;
    } catch (const CryptoError& error) {
        // Anything else than the object's tag or form is this device's.
        if (error.kind() == CryptoError::Kind::failure)
            throw;
        co_return error;
    }
}
