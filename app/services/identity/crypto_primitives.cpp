/*
 * Wraps OpenSSL for AES-256-GCM on byte arrays, streams and files, for P-256 keys and ECDH, and
 * for strict base64. Encrypted data is the text followed by its tag; the nonce is not included and
 * must be kept by the caller. Sizes are checked before pointers go to OpenSSL, which gets no
 * lengths for keys and nonces. Private keys pass checkedScalar() and public keys decodePoint()
 * before any curve arithmetic. Errors raised here are CryptoErrors, whose kind separates malformed
 * input and a wrong tag from local failures.
 */
#include "services/identity/crypto_primitives.h"

#include "platform/file_replacement.h"

#include <QFile>
#include <QTemporaryFile>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace {

// Makes an OpenSSL free function part of the pointer's type, so the handles below are freed on
// every exit, a throw included.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// The P-256 group, made once; OpenSSL's group objects are safe to share
// for reading between threads.
const EC_GROUP* p256()
{
    static const std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>> group(
        EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group)
        throw CryptoError("P-256 parameters unavailable");
    return group.get();
}

const unsigned char* u8(const QByteArray& data) { return reinterpret_cast<const unsigned char*>(data.constData()); }

// Reads the bytes as an unsigned big-endian number. Leading zeros do not count, and empty input
// gives zero.
BnPtr scalarFrom(const QByteArray& bytes)
{
    BnPtr bn(BN_bin2bn(u8(bytes), bytes.size(), nullptr));
    if (!bn)
        throw CryptoError("Out of memory");
    return bn;
}

QByteArray to32(const BIGNUM* value)
{
    QByteArray out(CryptoPrimitives::kKeySize, '\0');
    // Pads on the left to the full width: the value 5 becomes 31 zero bytes and then 05. A plain
    // conversion would drop the leading zeros and give keys of varying length.
    if (BN_bn2binpad(value, reinterpret_cast<unsigned char*>(out.data()), out.size()) != out.size())
        throw CryptoError("Number does not fit 32 bytes");
    return out;
}

QByteArray encodePoint(const EC_POINT* point, BN_CTX* ctx)
{
    BnPtr x(BN_new());
    BnPtr y(BN_new());
    // Fails for the point at infinity, which has no x and y.
    if (!EC_POINT_get_affine_coordinates(p256(), point, x.get(), y.get(), ctx))
        throw CryptoError("Point has no affine coordinates");
    // The prefix 04 marks an uncompressed point, giving 1 + 32 + 32 = 65 bytes.
    return QByteArray(1, '\x04') + to32(x.get()) + to32(y.get());
}

PointPtr decodePoint(const QByteArray& bytes, BN_CTX* ctx)
{
    const char* invalid = "Invalid public key format";
    // The size is tested first, so at(0) is not reached for empty input. Compressed points, which
    // begin with 02 or 03, are refused.
    if (bytes.size() != CryptoPrimitives::kPublicKeySize || static_cast<unsigned char>(bytes.at(0)) != 0x04)
        throw CryptoError(invalid);
    BnPtr prime(BN_new());
    // Only the field's prime is needed here, so the two curve coefficients are passed as null.
    if (!EC_GROUP_get_curve(p256(), prime.get(), nullptr, nullptr, ctx))
        throw CryptoError(invalid);
    BnPtr x = scalarFrom(bytes.mid(1, 32));
    BnPtr y = scalarFrom(bytes.mid(33, 32));
    // Coordinates must lie below the prime. Otherwise x and x plus the prime would name the same
    // point, giving one key two encodings.
    if (BN_cmp(x.get(), prime.get()) >= 0 || BN_cmp(y.get(), prime.get()) >= 0)
        throw CryptoError(invalid);
    PointPtr point(EC_POINT_new(p256()));
    // The curve test must stay: ECDH with a point off the curve can reveal bits of the private
    // key. P-256 has cofactor 1, so a point on the curve needs no further subgroup test.
    if (!point || !EC_POINT_set_affine_coordinates(p256(), point.get(), x.get(), y.get(), ctx)
        || EC_POINT_is_on_curve(p256(), point.get(), ctx) != 1)
        throw CryptoError(invalid);
    return point;
}

BnPtr checkedScalar(const QByteArray& privateKey)
{
    if (!CryptoPrimitives::isValidPrivateKey(privateKey))
        throw CryptoError("Invalid private key format");
    return scalarFrom(privateKey);
}

} // namespace

QByteArray CryptoPrimitives::randomBytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    // RAND_bytes reports success only with 1. A count of zero skips it and gives an empty array.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw CryptoError("Secure random source failed");
    return out;
}

QByteArray CryptoPrimitives::aesGcmEncrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain)
{
    // Only the length of the nonce can be checked here. The caller must never use a nonce twice
    // with one key, because GCM then loses both secrecy and authenticity.
    if (key.size() != kKeySize || nonce.size() != kNonceSize)
        throw CryptoError("AES-GCM needs a 32-byte key and a 12-byte nonce");
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // GCM does not pad, so the output is exactly the text plus the tag.
    QByteArray out(plain.size() + kTagSize, Qt::Uninitialized);
    auto* outPtr = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    int finalLen = 0;
    // Each step runs only if the one before succeeded. Empty text skips the update and still gets
    // a tag. The final step writes no bytes in GCM, but it must come before the tag is read.
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) == 1
                    && (plain.isEmpty()
                        || EVP_EncryptUpdate(ctx.get(), outPtr, &len, u8(plain), plain.size()) == 1)
                    && EVP_EncryptFinal_ex(ctx.get(), outPtr + plain.size(), &finalLen) == 1
                    && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, outPtr + plain.size()) == 1;
    if (!ok)
        throw CryptoError("AES-GCM encryption failed");
    return out;
}

QByteArray CryptoPrimitives::aesGcmDecrypt(const QByteArray& key, const QByteArray& nonce,
                                           const QByteArray& cipherWithTag)
{
    // A wrong key size is the calling code's mistake and keeps the default kind; a bad nonce or
    // too short a ciphertext is reported as malformed data.
    if (key.size() != kKeySize)
        throw CryptoError("AES-GCM needs a 32-byte key");
    if (nonce.size() != kNonceSize)
        throw CryptoError("AES-GCM nonce must be 12 bytes", CryptoError::Kind::malformed);
    if (cipherWithTag.size() < kTagSize)
        throw CryptoError("Ciphertext is shorter than its authentication tag", CryptoError::Kind::malformed);
    // Zero when the input is a tag alone. That is valid empty text, and its tag is still checked.
    const int textSize = cipherWithTag.size() - kTagSize;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    QByteArray out(textSize, Qt::Uninitialized);
    auto* outPtr = reinterpret_cast<unsigned char*>(out.data());
    // A copy of its own, because OpenSSL takes the tag through a non-const pointer.
    QByteArray tag = cipherWithTag.right(kTagSize);
    int len = 0;
    int finalLen = 0;
    // Only the final check speaks of the tag; a step before it that fails
    // is this device's (memory, the library).
    const bool started = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) == 1
                         && (textSize == 0
                             || EVP_DecryptUpdate(ctx.get(), outPtr, &len, u8(cipherWithTag), textSize) == 1)
                         && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
    if (!started)
        throw CryptoError("AES-GCM decryption could not start");
    // Until this succeeds, the buffer holds unverified text; it is returned only afterwards.
    if (EVP_DecryptFinal_ex(ctx.get(), outPtr + textSize, &finalLen) != 1)
        throw CryptoError("AES-GCM authentication failed", CryptoError::Kind::authentication);
    return out;
}

namespace {

// Small enough that a chunk stays in the cache between its read, its
// encryption in place and its write; large enough that the system calls
// cost little.
constexpr qint64 kChunk = 256 * 1024;

unsigned char* bytes(QByteArray& buffer) { return reinterpret_cast<unsigned char*>(buffer.data()); }

// OpenSSL reads 32 key bytes and, by default, 12 nonce bytes from these pointers, so callers must
// have checked both sizes.
CipherCtxPtr gcmContext(const QByteArray& key, const QByteArray& nonce, bool encrypt)
{
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    const int ok = !ctx ? 0
                   : encrypt
                       ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce))
                       : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce));
    if (ok != 1)
        throw CryptoError(encrypt ? "AES-GCM encryption failed" : "AES-GCM decryption could not start");
    return ctx;
}

// Encrypts everything `in` holds into `out`, one reused buffer encrypted
// in place, and appends the tag.
void encryptThrough(EVP_CIPHER_CTX* ctx, QIODevice& in, QIODevice& out)
{
    QByteArray buffer(kChunk, Qt::Uninitialized);
    for (;;) {
        // A short read is fine, since GCM accepts pieces of any length. A file of 600 KiB can come
        // as 256, 256 and 88 KiB, and then 0 for the end; a negative count is an error.
        const qint64 got = in.read(buffer.data(), kChunk);
        if (got < 0)
            throw CryptoError("Reading the file failed");
        if (got == 0)
            break;
        int len = 0;
        // Input and output may be the same address, and the output is as long as the input, so one
        // buffer serves the whole stream.
        if (EVP_EncryptUpdate(ctx, bytes(buffer), &len, bytes(buffer), static_cast<int>(got)) != 1)
            throw CryptoError("AES-GCM encryption failed");
        if (out.write(buffer.constData(), len) != len)
            throw CryptoError("Writing the encrypted file failed");
    }
    int len = 0;
    unsigned char tag[CryptoPrimitives::kTagSize];
    // The tag covers all chunks and exists only after the final step, hence its place at the end
    // of the output.
    if (EVP_EncryptFinal_ex(ctx, bytes(buffer), &len) != 1
        || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, CryptoPrimitives::kTagSize, tag) != 1)
        throw CryptoError("AES-GCM encryption failed");
    if (out.write(reinterpret_cast<const char*>(tag), CryptoPrimitives::kTagSize) != CryptoPrimitives::kTagSize)
        throw CryptoError("Writing the encrypted file failed");
}

} // namespace

// A throw midway leaves part of the output written and without a tag; the caller must discard it.
void CryptoPrimitives::aesGcmEncryptStream(const QByteArray& key, const QByteArray& nonce, QIODevice& in,
                                           QIODevice& out)
{
    if (key.size() != kKeySize || nonce.size() != kNonceSize)
        throw CryptoError("AES-GCM needs a 32-byte key and a 12-byte nonce");
    const CipherCtxPtr ctx = gcmContext(key, nonce, true);
    encryptThrough(ctx.get(), in, out);
}

void CryptoPrimitives::aesGcmEncryptFile(const QByteArray& key, const QByteArray& nonce, const QString& source,
                                         const QString& target)
{
    if (key.size() != kKeySize || nonce.size() != kNonceSize)
        throw CryptoError("AES-GCM needs a 32-byte key and a 12-byte nonce");
    const CipherCtxPtr ctx = gcmContext(key, nonce, true);
    QFile in(source);
    // Reads already come in large chunks, so Qt's own buffer would only add a copy.
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw CryptoError("Cannot open the file to encrypt");
    // Written beside the target (private to the user) and renamed over it
    // once complete; removed on any failure. The object is a temporary copy
    // made again by a new send, so it is not forced to the disk.
    QTemporaryFile out(target + QStringLiteral(".XXXXXX"));
    if (!out.open())
        throw CryptoError("Cannot create the encrypted file");
    encryptThrough(ctx.get(), in, out);
    // A successful write may have reached only Qt's buffer. A full disk can show up here first,
    // before the target is replaced.
    if (!out.flush())
        throw CryptoError("Writing the encrypted file failed");
    out.close();
    QString failure;
    if (!yorv::platform::replaceFile(out.fileName(), target, &failure))
        throw CryptoError("Cannot write the encrypted file");
    // Until this line a throw leaves automatic removal on, and the destructor deletes the
    // temporary file.
    out.setAutoRemove(false);
}

void CryptoPrimitives::aesGcmDecryptStream(const QByteArray& key, const QByteArray& nonce, QIODevice& in,
                                           qint64 size, QIODevice& out)
{
    if (key.size() != kKeySize)
        throw CryptoError("AES-GCM needs a 32-byte key");
    if (nonce.size() != kNonceSize)
        throw CryptoError("AES-GCM nonce must be 12 bytes", CryptoError::Kind::malformed);
    // The size counts text and tag together. Exactly that many bytes are taken from the input on
    // success, so data after them stays unread.
    if (size < kTagSize)
        throw CryptoError("Ciphertext is shorter than its authentication tag", CryptoError::Kind::malformed);
    const CipherCtxPtr ctx = gcmContext(key, nonce, false);
    // Stops the loop short of the tag. With 300000 bytes of text, full reads take 262144 and then
    // 37856, and the tag is read separately.
    qint64 remaining = size - kTagSize;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    while (remaining > 0) {
        const qint64 got = in.read(buffer.data(), std::min(kChunk, remaining));
        // Zero is an error here, unlike when encrypting: the size promised more bytes, so the
        // input ended early.
        if (got <= 0)
            throw CryptoError("Reading the encrypted file failed");
        remaining -= got;
        int len = 0;
        if (EVP_DecryptUpdate(ctx.get(), bytes(buffer), &len, bytes(buffer), static_cast<int>(got)) != 1)
            throw CryptoError("AES-GCM decryption failed");
        // The text goes out before its tag is checked. A caller must not use it until this method
        // has returned without throwing.
        if (out.write(buffer.constData(), len) != len)
            throw CryptoError("Writing the decrypted file failed");
    }
    QByteArray tag = in.read(kTagSize);
    int len = 0;
    if (tag.size() != kTagSize)
        throw CryptoError("Reading the encrypted file failed");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
        throw CryptoError("AES-GCM decryption could not start");
    // The one failure that speaks of wrong data or a wrong key; it comes after all the text has
    // passed through.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(buffer), &len) != 1)
        throw CryptoError("AES-GCM authentication failed", CryptoError::Kind::authentication);
}

void CryptoPrimitives::aesGcmDecryptFile(const QByteArray& key, const QByteArray& nonce, const QString& source,
                                         const QString& target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw CryptoError("Cannot open the encrypted file");
    yorv::platform::FileReplacement out(target);
    try {
        aesGcmDecryptStream(key, nonce, in, in.size(), out);
    } catch (const CryptoError&) {
        // A write that failed is the disk's fault, not the cipher's.
        out.throwIfFailed();
        throw;
    }
    // Comes only after the tag has matched, so unverified text is not committed to the target.
    out.commit();
}

bool CryptoPrimitives::isValidPrivateKey(const QByteArray& privateKey)
{
    if (privateKey.size() != kKeySize)
        return false;
    BnPtr d = scalarFrom(privateKey);
    const BIGNUM* order = EC_GROUP_get0_order(p256());
    // A private key must lie from 1 to the group order minus 1. Zero would give the point at
    // infinity, and a larger number would repeat the public key of a smaller one.
    return !BN_is_zero(d.get()) && BN_cmp(d.get(), order) < 0;
}

QByteArray CryptoPrimitives::generatePrivateKey()
{
    // Draws again instead of reducing modulo the order, which would favour some keys. A draw is
    // refused about once in 2^32, so the loop practically ends on its first turn.
    for (;;) {
        QByteArray candidate = randomBytes(kKeySize);
        if (isValidPrivateKey(candidate))
            return candidate;
    }
}

QByteArray CryptoPrimitives::publicKeyFromPrivate(const QByteArray& privateKey)
{
    BnPtr d = checkedScalar(privateKey);
    BnCtxPtr ctx(BN_CTX_new());
    PointPtr q(EC_POINT_new(p256()));
    // With the scalar in the third argument, OpenSSL multiplies the curve's generator by it; the
    // nulls leave out a second point.
    if (!ctx || !q || !EC_POINT_mul(p256(), q.get(), d.get(), nullptr, nullptr, ctx.get()))
        throw CryptoError("Public key computation failed");
    return encodePoint(q.get(), ctx.get());
}

void CryptoPrimitives::checkPublicKey(const QByteArray& publicKey)
{
    BnCtxPtr ctx(BN_CTX_new());
    // The decoded point is dropped: returning without a throw is the answer.
    decodePoint(publicKey, ctx.get());
}

QByteArray CryptoPrimitives::ecdhSharedX(const QByteArray& privateKey, const QByteArray& publicKey)
{
    BnPtr d = checkedScalar(privateKey);
    BnCtxPtr ctx(BN_CTX_new());
    PointPtr q = decodePoint(publicKey, ctx.get());
    PointPtr product(EC_POINT_new(p256()));
    // The null third argument leaves out the generator, so this is the other side's point times
    // our scalar. Both sides reach the same point, since a·(b·G) equals b·(a·G).
    if (!product || !EC_POINT_mul(p256(), product.get(), nullptr, q.get(), d.get(), ctx.get())
        || EC_POINT_is_at_infinity(p256(), product.get()))
        throw CryptoError("Failed to derive shared point in ECDH");
    BnPtr x(BN_new());
    if (!EC_POINT_get_affine_coordinates(p256(), product.get(), x.get(), nullptr, ctx.get()))
        throw CryptoError("Failed to derive shared point in ECDH");
    // Full width, leading zeros included, so both sides hold identical bytes. This is the bare
    // coordinate, with no key derivation applied.
    return to32(x.get());
}

QString CryptoPrimitives::toBase64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

QByteArray CryptoPrimitives::fromBase64Strict(const QString& text, const char* errorText)
{
    const QByteArray latin = text.toLatin1();
    // Characters outside Latin-1 do not survive the conversion, so the comparison catches them
    // before decoding.
    if (QString::fromLatin1(latin) != text)
        throw CryptoError(errorText, CryptoError::Kind::malformed);
    // Decoding alone can accept several spellings of the same bytes. "QR==" and "QQ" both give the
    // letter A, which encodes as "QQ==", so the comparison below refuses them. Empty text passes
    // and gives empty bytes.
    auto decoded = QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
    // Canonical form only: re-encoding must give the same text back.
    if (!decoded || decoded.decoded.toBase64() != latin)
        throw CryptoError(errorText, CryptoError::Kind::malformed);
    return decoded.decoded;
}
