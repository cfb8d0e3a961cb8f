#pragma once

#include <QByteArray>
#include <QString>

namespace yorv::local {

// Cryptographic helpers over OpenSSL; nothing here logs its inputs.
QByteArray randomBytes(int count);
QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);
QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int length);
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

QByteArray base64UrlEncode(const QByteArray& data);
// Empty optional-like result: returns false when the text is not base64url.
bool base64UrlDecode(const QByteArray& text, QByteArray* out);

// Random lower-case version-4 UUID text.
QString newUuid();
// Lower-cased canonical form, or an empty string when the text is no UUID.
QString normalizeUuid(const QString& text);

} // namespace yorv::local
