#pragma once

// The identity folder: the user's key pair and the encryption built on it,
// the session's tokens, and the profile.

#include "backend/rest/rest_response.h"
#include "backend/result.h"
#include "models/encrypted_data.h"
#include "services/identity/crypto_primitives.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <exception>
#include <map>
#include <stdexcept>
#include <memory>
#include <optional>

// A peer's public key as this instance fetched it.
struct PublicKeyWithExpiry {
    QByteArray publicKey;  // the 65-byte uncompressed point
    QDateTime cachedAt;
    int keyVersion = 1;

    // 24 or more whole hours since it was cached.
    bool isExpired() const;
};

// What the background file worker receives: copies of the bytes, the key
// and the nonce.
struct EncryptionIsolateParams {
    QByteArray plain;
    QByteArray key;
    QByteArray nonce;
};

// Encrypts texts and attachments for one peer and decrypts what a peer sent:
// the ECDH x-coordinate of the own private key and the peer's published key
// is the AES-256 key, AES-GCM under a fresh 12-byte nonce, tag appended, no
// associated data. Also manages the user's own key pair and the peers' key
// versions. Short-lived: the caller keeps the instance while it awaits.
// Nothing of a key is ever logged.
// The user's own private key is not in the secure store, or is not a key.
class OwnKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A peer's ciphertext that fails its tag (or is no ciphertext at all) under
// the user's own key, read from the secure store, and the sender's key
// fetched from the backend just before: the message itself is bad. Nothing
// else a decryption meets means that.
class UnreadableCiphertext : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EncryptionService {
public:
    static inline const QString kPlaceholderKey = QStringLiteral("ECDH_NOT_SUPPORTED_ON_DEVICE");
    static inline const QString kPrivateKeyPrefix = QStringLiteral("private_key_");
    static inline const QString kPendingPrivateKeyPrefix = QStringLiteral("pending_private_key_");
    // Every stored shared key's name begins with this.
    static inline const QString kSharedSecretPrefix = QStringLiteral("shared_secret_");
    // A stored shared key is named by the peer it was derived with and its
    // conversation, "shared_secret_with_<peer id>/<conversation id>", so
    // that a peer's shared keys lie together: a peer's new key drops them
    // as one range of the store, whatever else it holds.
    static inline const QString kPeerSharedSecretPrefix = QStringLiteral("shared_secret_with_");
    static QString sharedSecretKey(const QString& peerId, const QString& conversationId);
    // The beginning of the names of the peer's shared keys.
    static QString peerSharedSecretsPrefix(const QString& peerId);
    // Each peer's key as last fetched, "<version>:<base64 point>": what the
    // stored shared keys were derived with.
    static inline const QString kPeerKeyPrefix = QStringLiteral("peer_public_key_");
    // Earlier installations kept "shared_secret_<conversation id>" with the
    // peer beside it under this prefix; they are renamed to the form above
    // at the first use of shared keys in a process (those without a peer
    // beside them, which any peer's new key dropped, go).
    static inline const QString kConversationPeerPrefix = QStringLiteral("conversation_peer_");
    static constexpr qint64 kInlineFileLimit = 1048576;

    EncryptionService() = default;

    QCoro::Task<EncryptedData> encryptMessage(QString plaintext, QString currentUserId, QString recipientId,
                                              QString conversationId);
    QCoro::Task<QString> decryptMessage(EncryptedData data, QString currentUserId, QString senderId,
                                        QString conversationId);
    QCoro::Task<EncryptedData> encryptFileData(QByteArray bytes, QString currentUserId, QString recipientId,
                                               QString conversationId);
    QCoro::Task<QByteArray> decryptFileData(EncryptedData data, QString currentUserId, QString senderId,
                                            QString conversationId);

    // File to file: the raw ciphertext‖tag object for upload; `encrypted` of
    // the result stays empty, `iv` is set. Files over 1 MiB go to a worker.
    QCoro::Task<EncryptedData> encryptFileToPath(QString sourcePath, QString targetPath, QString currentUserId,
                                                 QString recipientId, QString conversationId);
    // A downloaded object to its plain file: written to a temporary file that
    // replaces the target only after the tag verified.
    QCoro::Task<void> decryptFileToPath(QString sourcePath, QString targetPath, QString iv, QString currentUserId,
                                        QString senderId, QString conversationId);

    // Own keys and peers' versions.
    QCoro::Task<void> generateUserKeys(QString userId);
    QCoro::Task<bool> hasUserKeys(QString userId);
    // valid: the published active key belongs to the stored private key;
    // validOffline: a private key is stored but the backend did not answer
    // (good for this session, not to be remembered); missing otherwise.
    enum class KeyCheck { valid, validOffline, missing };
    QCoro::Task<KeyCheck> checkUserKeys(QString userId);
    // A pending private key (kept while its public key was being published)
    // becomes the user's key when it matches the published active row, and
    // is dropped when it does not; offline it stays for the next start.
    QCoro::Task<void> promotePendingPrivateKey(QString userId);
    static constexpr int kDeactivationRounds = 3;
    // checkUserKeys() other than missing.
    QCoro::Task<bool> validateKeysExist(QString userId);
    QCoro::Task<bool> checkAndRefreshPublicKeyIfChanged(QString userId);
    // Results in list order. The peers' keys are read a hundred peers a
    // request, not one request each.
    QCoro::Task<QList<QPair<QString, bool>>> checkAndRefreshMultiplePublicKeys(QStringList userIds);
    // Before decrypting a burst of rows from many senders: the keys of those
    // not checked within kKeyRecheckMs are read a hundred senders a request
    // and taken in as a fetch takes them (a first or changed key cached, an
    // unchanged one counted as checked), so that the decryptions ask
    // nothing more. Never fails: a sender left out asks on its own.
    QCoro::Task<void> prepareKeysForReceiving(QStringList senderIds);
    QCoro::Task<void> switchToUser(QString userId);

    // Whether a failed decryption met the peer's bad ciphertext
    // (UnreadableCiphertext): the only failure that says something of the
    // message rather than of this device or the backend.
    static bool isUnreadableCiphertext(std::exception_ptr failure);
    // Whether the sender's key could not be fetched: the backend answered
    // anything but the key (no answer, a time-out, 401 or 403 after a
    // failed session repair, 408, 429, a server fault, an answer that does
    // not parse, "not signed in", an exception of the client).
    static bool isKeyUnavailable(std::exception_ptr failure);
    // Whether a failed decryption is this device's own: the user's private
    // key could not be read (the secure store failed: vault unreadable,
    // keychain locked or gone) or is not there. Nothing is known then about
    // the ciphertext itself.
    static bool isOwnKeyUnavailable(std::exception_ptr failure);

    // Encodings shared with peers.
    static QByteArray bytesToPublicKey(const QByteArray& bytes);  // checks; throws "Invalid public key format"
    static QByteArray publicKeyFromBase64(const QString& text);  // strict base64, then the check above
    static QByteArray privateKeyFromBase64(const QString& text);  // 32 bytes, 0 < d < n

    // The AES-GCM step of the background worker.
    struct IsolateAnswer {
        QString encrypted;
        bool success = false;
        QString error;
    };
    static IsolateAnswer encryptInIsolate(EncryptionIsolateParams params);

    // A send to the peer starts the version check of its key as early as it
    // knows the peer, so that the check runs beside the send's other steps
    // instead of after them; the send's use of the key takes that check (the
    // newest one started within kKeyRecheckMs), or asks itself when there is
    // none. Each check started serves one use.
    void startSendKeyCheck(QString peerId);

    // For tests and diagnostics.
    static constexpr qint64 kKeyRecheckMs = 5000;
    int cachedSharedSecretCount() const { return static_cast<int>(m_sharedSecretCache.size()); }
    std::optional<int> cachedKeyVersion(const QString& userId) const;

private:
    // Sending always asks for the peer's current key version first, so that
    // a text never goes out under a key the peer has replaced; receiving may
    // use a key checked moments ago (a burst from one sender costs one check).
    enum class KeyUse { sending, receiving };
    // Where a derivation may take the conversation's key from: a kept one
    // (memory, then secure storage), or only ECDH with the peer's key as
    // fetched (the retry after a tag failed, which must not read back a
    // stale key that could not be removed).
    enum class SecretSource { kept, derivedNow };
    QCoro::Task<QByteArray> deriveSharedSecret(QString currentUserId, QString peerId, QString conversationId,
                                               KeyUse use, SecretSource source = SecretSource::kept);
    QCoro::Task<std::optional<QByteArray>> storedSharedSecret(QString peerId, QString conversationId);
    // ECDH with the peer's key; kept in memory and in secure storage.
    QCoro::Task<QByteArray> computeSharedSecret(QString currentUserId, QString peerId, QByteArray peerKey,
                                                QString conversationId);
    QCoro::Task<void> forgetSharedSecret(QString peerId, QString conversationId);
    // Renames the shared keys an earlier installation kept by conversation
    // to the names by peer, once per process and store; later calls return
    // at once (or wait for the one under way).
    static QCoro::Task<void> keepSharedSecretsByPeer();
    // Peers whose stored shared keys could not all be dropped after their
    // key changed (a full disk, a lock that timed out): until a clearing of
    // them succeeds, their stored keys are not read back, only derived anew.
    static bool storedSecretsStale(const QString& peerId);
    static void setStoredSecretsStale(const QString& peerId, bool stale);
    // Writes what can be derived again (shared keys, the peer key they came
    // from) to secure storage without the caller waiting; a failure is logged.
    static QCoro::Task<void> keepDerived(QMap<QString, QString> entries);
    QCoro::Task<QByteArray> getUserPrivateKey(QString userId);
    // Marks every other key version of the user inactive, retried; false
    // when it still failed.
    QCoro::Task<bool> deactivateOldKeys(QString userId, int keepVersion);
    QCoro::Task<QByteArray> getRecipientPublicKey(QString userId, KeyUse use);
    // Shared keys cleared by any instance (a peer's new key, the user's own
    // key pair made anew) leave this instance's shared keys of that peer (or
    // all of them) stale: they go, and that peer's key is checked against
    // the backend before next use.
    void dropCachesIfStale();
    QCoro::Task<QByteArray> fetchAndCachePublicKey(QString userId);
    // A fetched active key row taken in: placeholder and encoding checked,
    // cached, the peer's shared keys dropped when it is another key than
    // the one recorded, and counted as checked now. Throws as the fetch does.
    QCoro::Task<QByteArray> acceptFetchedKey(QString userId, QJsonObject row);
    // checkAndRefreshPublicKeyIfChanged with the user's active row already
    // read (empty: none): only a higher version than the cached one counts.
    QCoro::Task<bool> refreshIfNewer(QString userId, QJsonObject row);
    // The active key row of each user (its highest version), a hundred users
    // a request, paged on whatever the row cap; users without one are absent.
    static QCoro::Task<yorv::backend::Result<QHash<QString, QJsonObject>>> readActiveKeyRows(QString label,
                                                                                           QStringList userIds);
    QCoro::Task<QByteArray> forceRefreshPublicKey(QString userId);
    // A peer's shared keys go only when the fetched key is not the one
    // recorded for the peer (another version, other bytes). A peer's first
    // key (none recorded, no shared key derived with the peer) is no change.
    static QString peerKeyRecord(int version, const QByteArray& point);
    QCoro::Task<void> clearSharedSecretsIfPeerKeyChanged(QString userId, int version, QByteArray point);
    // False when the peer's recorded key is another than this one.
    QCoro::Task<bool> peerKeyStillCurrent(QString userId, QByteArray point);
    // The user's own key pair was made anew: every shared key goes. True
    // when every stored shared key went.
    QCoro::Task<bool> clearSharedSecretsForUser(QString userId);
    // A peer's key changed: the shared keys derived with that peer go (and
    // those stored without a peer beside them). True when all of them went.
    QCoro::Task<bool> clearSharedSecretsOfPeer(QString peerId);
    struct ClearedSecrets {
        int memory = 0;
        int storage = 0;
    };
    // The shared keys of the peer (all of them for an empty id) out of this
    // instance's memory, every other instance's and secure storage; none
    // when storage failed (logged, for userId).
    QCoro::Task<std::optional<ClearedSecrets>> clearSharedSecrets(QString peerId, QString userId);
    QCoro::Task<QString> decryptOnce(EncryptedData data, QString currentUserId, QString senderId,
                                     QString conversationId, SecretSource source);
    // The conversation's receiving key derived afresh from the sender's key
    // fetched now: a kept key that could not be removed (a full disk, a lock
    // that timed out) is never read back and trusted.
    QCoro::Task<QByteArray> receivingKeyAfterRefresh(QString currentUserId, QString senderId,
                                                     QString conversationId);
    // The text of a ciphertext under the key; CryptoError (authentication,
    // malformed) when it is none.
    static QString openText(const QByteArray& key, const EncryptedData& data);
    // The file decrypted to the target under the key; the refusal when its
    // tag or form fails (anything else throws).
    static QCoro::Task<std::optional<CryptoError>> openFile(QByteArray key, QString iv, QString sourcePath,
                                                            QString targetPath);
    static void validateKeysInMemory(const QByteArray& privateKey, const QByteArray& publicKey);

    struct CachedSecret {
        QByteArray key;
        QString peerId;
    };
    QHash<QString, CachedSecret> m_sharedSecretCache;
    QHash<QString, PublicKeyWithExpiry> m_publicKeyCache;
    // When each cached key was last fetched or found current; a key checked
    // this recently is used without asking again (a burst of messages from
    // one sender costs one check, not one per message).
    QHash<QString, QDateTime> m_keyCheckedAt;
    // The version checks sends have started, the newest per peer.
    struct StartedKeyCheck {
        QCoro::Task<yorv::backend::Result<yorv::backend::RestResponse>> query;
        QDateTime startedAt;
    };
    std::map<QString, StartedKeyCheck> m_startedKeyChecks;
    QCoro::Task<yorv::backend::Result<yorv::backend::RestResponse>> sendKeyCheck(QString peerId);
    // The process's count of shared-key clearings that the caches have
    // taken in; each clearing is of one peer's keys or of all of them.
    quint64 m_cacheGeneration = currentCacheGeneration();
    static quint64 currentCacheGeneration();
    // Counts a clearing of the peer's keys (all of them for an empty id).
    static quint64 nextCacheGeneration(const QString& peerId);
    // Whether the peer's keys (or all) were cleared after that count.
    static bool clearedSince(const QString& peerId, quint64 generation);
    // The count of the last clearing that touched the peer's keys.
    static quint64 peerGeneration(const QString& peerId);
};

// A new instance for each use; nothing else holds it.
std::shared_ptr<EncryptionService> encryptionService();
