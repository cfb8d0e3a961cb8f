#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <stdexcept>

// A cryptographic step failed; the text names the step, never key material.
// Its kind says whose fault it is, so that callers never read its words.
class CryptoError : public std::runtime_error {
public:
    enum class Kind {
        // A step of this device failed (memory, the random source, a file).
        failure,
        // The tag does not verify under the key it was checked with.
        authentication,
        // The input is not of the form it must have (its encoding, its sizes).
        malformed,
    };
    explicit CryptoError(const char* what, Kind kind = Kind::failure) : std::runtime_error(what), m_kind(kind) {}
    explicit CryptoError(const std::string& what, Kind kind = Kind::failure)
        : std::runtime_error(what), m_kind(kind)
    {
    }
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// The primitives of message and file encryption on OpenSSL 3: P-256 keys
// and ECDH, AES-256-GCM with a 12-byte nonce and the 16-byte tag appended
// (no associated data), the secure random source, strict base64.
class CryptoPrimitives {
public:
    CryptoPrimitives() = delete;

    static constexpr int kKeySize = 32;
    static constexpr int kNonceSize = 12;
    static constexpr int kTagSize = 16;
    static constexpr int kPublicKeySize = 65;

    static QByteArray randomBytes(int count);

    // Ciphertext followed by the tag.
    static QByteArray aesGcmEncrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain);
    // Throws CryptoError: authentication when the tag does not verify,
    // malformed for a nonce or ciphertext of the wrong size.
    static QByteArray aesGcmDecrypt(const QByteArray& key, const QByteArray& nonce,
                                    const QByteArray& cipherWithTag);

    // Streams in → out as ciphertext followed by the tag.
    static void aesGcmEncryptStream(const QByteArray& key, const QByteArray& nonce, QIODevice& in, QIODevice& out);
    // The file `source` as ciphertext followed by the tag at `target`, which
    // appears (or is replaced) only once it is complete.
    static void aesGcmEncryptFile(const QByteArray& key, const QByteArray& nonce, const QString& source,
                                  const QString& target);
    // Streams ciphertext‖tag (of the given total size) to plain bytes; throws
    // CryptoError when the tag does not verify (what was written is then
    // not to be used).
    static void aesGcmDecryptStream(const QByteArray& key, const QByteArray& nonce, QIODevice& in, qint64 size,
                                    QIODevice& out);
    // The file `source` (ciphertext‖tag) decrypted at `target`, which is
    // replaced only once the whole file is written and its tag verified,
    // else left as it was. Throws CryptoError for the cipher, and
    // platform::PlatformError for the disk (Kind::DiskFull when it is full).
    static void aesGcmDecryptFile(const QByteArray& key, const QByteArray& nonce, const QString& source,
                                  const QString& target);

    // 32 random bytes read big-endian as d with 0 < d < n.
    static QByteArray generatePrivateKey();
    // True when the 32 bytes are a scalar in 1 .. n-1.
    static bool isValidPrivateKey(const QByteArray& privateKey);
    // d × G as 65 bytes: 0x04, X, Y (32 bytes each, big-endian, zero-padded).
    static QByteArray publicKeyFromPrivate(const QByteArray& privateKey);
    // Throws CryptoError("Invalid public key format") unless the bytes are an
    // uncompressed point on P-256 with both coordinates below the prime.
    static void checkPublicKey(const QByteArray& publicKey);
    // The x-coordinate of d × Q as 32 bytes. Throws CryptoError("Failed to
    // derive shared point in ECDH") when the product is the point at infinity.
    static QByteArray ecdhSharedX(const QByteArray& privateKey, const QByteArray& publicKey);

    // Standard alphabet with padding.
    static QString toBase64(const QByteArray& bytes);
    // Refuses anything but canonical padded base64 (CryptoError, malformed,
    // with the text).
    static QByteArray fromBase64Strict(const QString& text, const char* errorText = "Invalid base64 data");
};
