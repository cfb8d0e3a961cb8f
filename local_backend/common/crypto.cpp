/*
 * Wraps OpenSSL's random, HMAC and key derivation calls in QByteArray terms, and adds base64url
 * and UUID text helpers. Random bytes and key derivation throw when OpenSSL reports failure, while
 * the parsers report bad text through their return value.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace yorv::local {

QByteArray randomBytes(int count)
{
    // The buffer starts with undefined bytes, so a failed fill has to throw rather than return it.
    QByteArray out(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw std::runtime_error("random source failed");
    return out;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.constData()), static_cast<size_t>(data.size()),
         digest, &length);
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length));
}

QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int length)
{
    QByteArray out(length, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), length,
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("key derivation failed");
    return out;
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
    // Its running time does not depend on where the contents differ.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

QByteArray base64UrlEncode(const QByteArray& data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

bool base64UrlDecode(const QByteArray& text, QByteArray* out)
{
    // Without the abort flag Qt skips characters outside the alphabet and decodes the rest. On
    // failure *out is left untouched.
    auto result = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    *out = std::move(result.decoded);
    return true;
}

QString newUuid()
{
    QByteArray b = randomBytes(16);
    // The high half of byte 6 becomes the version, so 0xa7 turns into 0x47. The top two bits of
    // byte 8 become the variant, so 0xff turns into 0xbf.
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    const QByteArray hex = b.toHex();
    return QString::fromLatin1(hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-'
                               + hex.mid(16, 4) + '-' + hex.mid(20, 12));
}

QString normalizeUuid(const QString& text)
{
    // The length check comes first, so the loop can index all 36 places. Braces or missing hyphens
    // make the text invalid.
    if (text.size() != 36)
        return {};
    for (int i = 0; i < 36; ++i) {
        const QChar c = text.at(i);
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return {};
        } else if (!(c >= u'0' && c <= u'9') && !(c >= u'a' && c <= u'f') && !(c >= u'A' && c <= u'F')) {
            return {};   // ASCII hex only, as PostgreSQL reads a uuid
        }
    }
    return text.toLower();
}

} // namespace yorv::local
