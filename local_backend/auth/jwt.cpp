/*
 * Signs and checks HS256 tokens with one shared secret. sign joins the encoded header and payload
 * with a dot and appends their HMAC; verify goes through form, algorithm, signature, required
 * claims and expiry in that order, and returns at the first failure with its status.
 */
#include "auth/jwt.h"

#include "common/crypto.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QList>

namespace yorv::local {

QByteArray JwtSigner::sign(const QJsonObject& claims) const
{
    const QByteArray header = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    const QByteArray payload = base64UrlEncode(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    const QByteArray input = header + '.' + payload;
    return input + '.' + base64UrlEncode(hmacSha256(m_secret, input));
}

JwtCheck JwtSigner::verify(const QByteArray& token) const
{
    JwtCheck check;
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3)
        return check;
    QByteArray headerBytes, payloadBytes, signature;
    if (!base64UrlDecode(parts[0], &headerBytes) || !base64UrlDecode(parts[1], &payloadBytes)
        || !base64UrlDecode(parts[2], &signature))
        return check;
    QJsonParseError error{};
    const QJsonDocument header = QJsonDocument::fromJson(headerBytes, &error);
    if (error.error != QJsonParseError::NoError || !header.isObject())
        return check;
    const QJsonDocument payload = QJsonDocument::fromJson(payloadBytes, &error);
    if (error.error != QJsonParseError::NoError || !payload.isObject())
        return check;
    // The algorithm is fixed, so a header that names another one, such as "none", is refused.
    if (header.object().value(QStringLiteral("alg")).toString() != QStringLiteral("HS256")) {
        check.status = JwtStatus::BadSignature;
        return check;
    }
    // The HMAC covers the encoded parts as received; serialising the JSON again could give other
    // bytes.
    const QByteArray expected = hmacSha256(m_secret, parts[0] + '.' + parts[1]);
    if (!constantTimeEquals(expected, signature)) {
        check.status = JwtStatus::BadSignature;
        return check;
    }
    // Filled only after the signature matches, so claims stay empty for Malformed and
    // BadSignature.
    check.claims = payload.object();
    if (!check.claims.value(QStringLiteral("exp")).isDouble()
        || !check.claims.value(QStringLiteral("role")).isString()) {
        check.status = JwtStatus::MissingClaims;
        return check;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The second named by "exp" is already too late: 1000 at time 1000 counts as expired, 0
    // seconds ago.
    if (check.expiresAt() <= now) {
        check.status = JwtStatus::Expired;
        check.expiredSecondsAgo = now - check.expiresAt();
        return check;
    }
    check.status = JwtStatus::Valid;
    return check;
}

} // namespace yorv::local
