/*
 * Pairs the outcome of a token check with readers for its claims, and declares the signer that
 * makes and checks tokens.
 */
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace yorv::local {

enum class JwtStatus { Valid, Malformed, BadSignature, Expired, MissingClaims };

struct JwtCheck {
    // Starts as a failure, so an early return from verify cannot pass as valid.
    JwtStatus status = JwtStatus::Malformed;
    QJsonObject claims;
    qint64 expiredSecondsAgo = 0;

    bool valid() const { return status == JwtStatus::Valid; }
    QString role() const { return claims.value(QStringLiteral("role")).toString(); }
    QString subject() const { return claims.value(QStringLiteral("sub")).toString(); }
    QString sessionId() const { return claims.value(QStringLiteral("session_id")).toString(); }
    // A missing or non-numeric "exp" reads as 0, so verify tests its type first.
    qint64 expiresAt() const { return static_cast<qint64>(claims.value(QStringLiteral("exp")).toDouble()); }
};

// HS256 JSON Web Tokens under the data folder's secret.
class JwtSigner {
public:
    explicit JwtSigner(QByteArray secret) : m_secret(std::move(secret)) {}

    QByteArray sign(const QJsonObject& claims) const;
    // Checks form, signature and "exp" against the current time.
    JwtCheck verify(const QByteArray& token) const;

private:
    QByteArray m_secret;
};

} // namespace yorv::local
