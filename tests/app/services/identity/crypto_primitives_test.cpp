/*
 * Pins the cryptographic helpers to published test vectors and to the byte layouts that stored and
 * exchanged data depend on. The known-answer tests fix the P-256 and AES-256-GCM results, and the
 * file tests then use the one-shot encryption as the reference for the streaming and file forms.
 * The remaining tests cover refusals: altered ciphertext, malformed keys and failed file writes
 * must raise CryptoError, while the isolate entry point reports failure in its answer instead.
 * Sealed data is laid out as ciphertext followed by a 16-byte tag.
 */
#include "services/identity/crypto_primitives.h"
#include "services/identity/encryption_service.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so a mistyped vector gives shorter
// bytes rather than an error.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// NIST CAVS ECC CDH primitive vector, P-256, COUNT = 0.
TEST(CryptoKnownAnswer, P256EcdhCavsVector)
{
    // An uncompressed point: the byte 0x04, then X and Y with 32 bytes each, 65 in total.
    const QByteArray peer = QByteArray(1, '\x04') + hex("700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287")
                            + hex("db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac");
    const QByteArray d = hex("7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534");
    const QByteArray ownPublic = QByteArray(1, '\x04')
                                 + hex("ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230")
                                 + hex("28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141");
    EXPECT_EQ(CryptoPrimitives::publicKeyFromPrivate(d).toHex(), ownPublic.toHex());
    // The shared secret is the bare X coordinate, with no hash or key derivation applied to it.
    EXPECT_EQ(CryptoPrimitives::ecdhSharedX(d, peer).toHex(),
              QByteArray("46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b"));
}

// Both sides reach the same point, since a·(b·G) = b·(a·G). The size check matters because about
// one X in 256 begins with a zero byte, which must be kept to make 32 bytes.
TEST(CryptoKnownAnswer, EcdhIsSymmetricForFreshPairs)
{
    for (int i = 0; i < 8; ++i) {
        const QByteArray a = CryptoPrimitives::generatePrivateKey();
        const QByteArray b = CryptoPrimitives::generatePrivateKey();
        const QByteArray shared = CryptoPrimitives::ecdhSharedX(a, CryptoPrimitives::publicKeyFromPrivate(b));
        EXPECT_EQ(shared, CryptoPrimitives::ecdhSharedX(b, CryptoPrimitives::publicKeyFromPrivate(a)));
        EXPECT_EQ(shared.size(), 32);
    }
}

// One vector as hex text. Ciphertext and tag are kept apart as in the published tables, and the
// test joins them to match the sealed layout.
struct GcmVector {
    const char* name;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
    const char* tag;
};

// McGrew and Viega's GCM test cases 13 to 15 (256-bit keys, no AAD).
const GcmVector kGcmVectors[] = {
    {"case13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(CryptoKnownAnswer, AesGcmSpecificationVectors)
{
    for (const GcmVector& v : kGcmVectors) {
        SCOPED_TRACE(v.name);
        // With an empty plaintext, as in case13, the sealed result is just the 16-byte tag; case14
        // gives 16 + 16 = 32 bytes.
        const QByteArray sealed = CryptoPrimitives::aesGcmEncrypt(hex(v.key), hex(v.iv), hex(v.plain));
        EXPECT_EQ(sealed.toHex(), QByteArray(v.cipher) + QByteArray(v.tag));
        EXPECT_EQ(CryptoPrimitives::aesGcmDecrypt(hex(v.key), hex(v.iv), sealed).toHex(), QByteArray(v.plain));

        // The streaming form gives the same bytes.
        QByteArray plainBytes = hex(v.plain);
        // QBuffer works on the array it points to, so the plaintext needs a named variable that
        // outlives the buffer.
        QBuffer in(&plainBytes);
        in.open(QIODevice::ReadOnly);
        QByteArray streamed;
        QBuffer out(&streamed);
        out.open(QIODevice::WriteOnly);
        CryptoPrimitives::aesGcmEncryptStream(hex(v.key), hex(v.iv), in, out);
        EXPECT_EQ(streamed, sealed);
    }
}

// A file that cannot be opened reads as empty. The callers compare with content that is not empty,
// so such a failure still shows up.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces any earlier content. Comparing the count also catches a short write, and an empty array
// passes as 0 == 0.
bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// File encryption gives exactly the one-shot bytes (ciphertext, then the
// tag) at every size around its chunk boundaries, so objects written by any
// earlier version and by peers decrypt as before.
TEST(CryptoFiles, FileEncryptionWritesTheOneShotFormatAtEverySize)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray key = CryptoPrimitives::randomBytes(32);
    const QByteArray nonce = CryptoPrimitives::randomBytes(12);
    constexpr qsizetype kib = 1024;
    // Sizes sit just below, on and just above 256 KiB (262143, 262144 and 262145 bytes), where an
    // error in carrying state between chunks would show. The last one ends in a partial piece of
    // 17 bytes.
    for (const qsizetype size : {qsizetype(0), qsizetype(1), 16 * kib - 1, 256 * kib - 1, 256 * kib, 256 * kib + 1,
                                 1024 * kib, 3 * 1024 * kib + 17}) {
        SCOPED_TRACE(size);
        const QByteArray plain = CryptoPrimitives::randomBytes(int(size));
        const QString source = dir.filePath(QStringLiteral("plain.bin"));
        const QString target = dir.filePath(QStringLiteral("sealed.enc"));
        ASSERT_TRUE(writeAll(source, plain));
        // The same target is used in each pass, so from the second size on this also tests
        // replacing an existing file.
        CryptoPrimitives::aesGcmEncryptFile(key, nonce, source, target);
        const QByteArray sealed = readAll(target);
        EXPECT_EQ(sealed, CryptoPrimitives::aesGcmEncrypt(key, nonce, plain));
        EXPECT_EQ(QFile::permissions(target) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                  QFileDevice::Permissions());

        QFile in(target);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        QByteArray opened;
        QBuffer out(&opened);
        out.open(QIODevice::WriteOnly);
        // The length passed is that of the whole sealed file, tag included: 17 for a plaintext of
        // one byte.
        CryptoPrimitives::aesGcmDecryptStream(key, nonce, in, in.size(), out);
        EXPECT_EQ(opened, plain);
    }
    // Nothing but the two files is left beside them.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

// Each case must throw and leave both the old content and the folder listing unchanged, so a
// failed encryption cannot destroy an object that was already there.
TEST(CryptoFiles, AFailedFileEncryptionLeavesTheTargetAsItWasAndNothingBesideIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("sealed.enc"));
    ASSERT_TRUE(writeAll(target, "earlier object"));
    const QByteArray key = CryptoPrimitives::randomBytes(32);
    const QByteArray nonce = CryptoPrimitives::randomBytes(12);
    struct Case {
        const char* name;
        QString source;
        QByteArray key;
        QByteArray nonce;
    };
    const QString folderAsSource = dir.filePath(QStringLiteral("folder"));
    // The folder exists but cannot be read as a file. The listing below asks for files only, so
    // the folder does not appear in it.
    ASSERT_TRUE(QDir().mkpath(folderAsSource));
    // The last two cases use the target as their source: it is readable, so only the key of 31
    // bytes or the nonce of 11 can cause the failure, and no further file disturbs the listing.
    const Case cases[] = {
        {"missing source", dir.filePath(QStringLiteral("missing.bin")), key, nonce},
        {"folder as source", folderAsSource, key, nonce},
        {"short key", target, key.left(31), nonce},
        {"short nonce", target, key, nonce.left(11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(CryptoPrimitives::aesGcmEncryptFile(c.key, c.nonce, c.source, target), CryptoError);
        EXPECT_EQ(readAll(target), QByteArray("earlier object"));
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("sealed.enc")});
    }
    // A target inside a folder that does not exist cannot be made.
    const QString source = dir.filePath(QStringLiteral("plain.bin"));
    // Written only now, because the loop above expects sealed.enc to be the sole file.
    ASSERT_TRUE(writeAll(source, "plain"));
    EXPECT_THROW(CryptoPrimitives::aesGcmEncryptFile(key, nonce, source, dir.filePath(QStringLiteral("none/x.enc"))),
                 CryptoError);
}

TEST(CryptoTampering, WrongTagNonceOrKeyFailCleanly)
{
    const QByteArray key = CryptoPrimitives::randomBytes(32);
    const QByteArray nonce = CryptoPrimitives::randomBytes(12);
    const QByteArray sealed = CryptoPrimitives::aesGcmEncrypt(key, nonce, "hello world");
    QByteArray badTag = sealed;
    // Flips one bit in the last byte, which belongs to the tag, so the ciphertext itself stays
    // intact.
    badTag[badTag.size() - 1] = static_cast<char>(badTag.back() ^ 1);
    QByteArray badNonce = nonce;
    badNonce[0] = static_cast<char>(badNonce[0] ^ 1);
    EXPECT_THROW(CryptoPrimitives::aesGcmDecrypt(key, nonce, badTag), CryptoError);
    EXPECT_THROW(CryptoPrimitives::aesGcmDecrypt(key, badNonce, sealed), CryptoError);
    EXPECT_THROW(CryptoPrimitives::aesGcmDecrypt(CryptoPrimitives::randomBytes(32), nonce, sealed), CryptoError);
    // "hello world" seals to 11 + 16 = 27 bytes; 15 bytes are too few to hold even a tag.
    EXPECT_THROW(CryptoPrimitives::aesGcmDecrypt(key, nonce, sealed.left(15)), CryptoError);
    EXPECT_THROW(CryptoPrimitives::aesGcmDecrypt(key, nonce.left(11), sealed), CryptoError);
}

// Base64 turns each started group of 3 bytes into 4 characters: 65 bytes need 22 groups, so 88,
// and 32 bytes need 11, so 44.
TEST(CryptoWireForms, KeyEncodings)
{
    const QByteArray d = CryptoPrimitives::generatePrivateKey();
    const QByteArray q = CryptoPrimitives::publicKeyFromPrivate(d);
    ASSERT_EQ(q.size(), 65);
    EXPECT_EQ(static_cast<unsigned char>(q[0]), 4);
    EXPECT_EQ(CryptoPrimitives::toBase64(q).size(), 88);
    EXPECT_EQ(CryptoPrimitives::toBase64(d).size(), 44);
    EXPECT_EQ(EncryptionService::publicKeyFromBase64(CryptoPrimitives::toBase64(q)), q);
    EXPECT_EQ(EncryptionService::privateKeyFromBase64(CryptoPrimitives::toBase64(d)), d);
}

// The private key is 31 zero bytes and a one, so the result must be the curve's base point.
// Dropping the leading zeros would change the key's length and break the fixed 32-byte form.
TEST(CryptoWireForms, SmallPrivateKeyIsZeroPadded)
{
    QByteArray one(32, '\0');
    one[31] = 1;  // d = 1: Q = G
    const QByteArray q = CryptoPrimitives::publicKeyFromPrivate(one);
    EXPECT_EQ(q.mid(1, 32).toHex(), QByteArray("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"));
    EXPECT_EQ(q.mid(33).toHex(), QByteArray("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"));
}

TEST(CryptoWireForms, BadPublicKeysAreRefused)
{
    const QByteArray q = CryptoPrimitives::publicKeyFromPrivate(CryptoPrimitives::generatePrivateKey());
    // The compressed form of the same point: 0x02 for an even Y or 0x03 for an odd one, then X. It
    // names a valid point but is refused, as the 65-byte form is required.
    QByteArray compressed = QByteArray(1, static_cast<char>(0x02 + (q.back() & 1))) + q.mid(1, 32);
    QByteArray offCurve = q;
    // For a given X only Y and p - Y lie on the curve, so changing the lowest bit of Y moves the
    // point off it.
    offCurve[64] = static_cast<char>(offCurve[64] ^ 1);
    // An X of 32 bytes 0xff is 2^256 - 1, larger than the field prime, so it is no valid
    // coordinate.
    QByteArray beyondPrime = QByteArray(1, '\x04') + QByteArray(32, '\xff') + q.mid(33);
    const QList<QByteArray> bad{compressed, offCurve, beyondPrime, q.left(64), q + '\0', QByteArray()};
    for (const QByteArray& key : bad) {
        // Written out instead of EXPECT_THROW so that the message can be compared too: each
        // malformed key gives the same text, whatever is wrong with it.
        try {
            CryptoPrimitives::checkPublicKey(key);
            ADD_FAILURE() << "accepted " << key.toHex().constData();
        } catch (const CryptoError& error) {
            EXPECT_STREQ(error.what(), "Invalid public key format");
        }
    }
    // The 88 characters end in one padding sign; cutting two leaves 86, which is not a multiple of
    // four.
    EXPECT_THROW(EncryptionService::publicKeyFromBase64(CryptoPrimitives::toBase64(q).chopped(2)), CryptoError);
}

TEST(CryptoWireForms, BadPrivateKeysAreRefused)
{
    // Valid private keys run from 1 to the group order minus 1, so zero and the order itself are
    // the nearest values outside. The other two keys have the wrong length, 31 and 33 bytes.
    const QByteArray order = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    for (const QByteArray& key : {QByteArray(32, '\0'), order, QByteArray(31, '\x01'), QByteArray(33, '\x01')}) {
        EXPECT_FALSE(CryptoPrimitives::isValidPrivateKey(key));
        EXPECT_THROW(EncryptionService::privateKeyFromBase64(CryptoPrimitives::toBase64(key)), CryptoError);
    }
    // The space and the exclamation mark are outside the Base64 alphabet, so this fails in
    // decoding, before there is a key to check.
    EXPECT_THROW(EncryptionService::privateKeyFromBase64(QStringLiteral("not base64!")), CryptoError);
}

TEST(CryptoWireForms, IsolateAnswerIsBase64OfCipherWithTag)
{
    const QByteArray key = CryptoPrimitives::randomBytes(32);
    const QByteArray nonce = CryptoPrimitives::randomBytes(12);
    const auto answer = EncryptionService::encryptInIsolate({QByteArray(), key, nonce});
    ASSERT_TRUE(answer.success);
    EXPECT_EQ(CryptoPrimitives::fromBase64Strict(answer.encrypted).size(), 16);  // the tag alone
    // A key of 5 bytes makes the encryption fail. The caller learns this from success and error,
    // not from an exception, and gets no partial ciphertext.
    const auto failed = EncryptionService::encryptInIsolate({QByteArray("x"), key.left(5), nonce});
    EXPECT_FALSE(failed.success);
    EXPECT_TRUE(failed.encrypted.isEmpty());
    EXPECT_FALSE(failed.error.isEmpty());
}

} // namespace
