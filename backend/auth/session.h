#pragma once

#include "backend/auth/user.h"
#include "backend/result.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <chrono>

namespace yorv::backend {

// An access/refresh token pair with its user. Holds secrets: never log it.
struct Session {
    QString accessToken;
    QString refreshToken;
    QString tokenType = QStringLiteral("bearer");
    qint64 expiresIn = 0;
    // Unix seconds of the access token's expiry.
    qint64 expiresAt = 0;
    User user;

    bool isValid() const { return !accessToken.isEmpty() && !refreshToken.isEmpty(); }
    // True when the access token has expired or will within the margin.
    bool expiresWithin(std::chrono::seconds margin,
                       const QDateTime& now = QDateTime::currentDateTimeUtc()) const;

    // The auth service's session JSON. A session needs "access_token",
    // "refresh_token" and "expires_in"; "expires_at" is derived when absent.
    static Result<Session> fromJson(const QJsonObject& object,
                                    const QDateTime& now = QDateTime::currentDateTimeUtc());
    QJsonObject toJson() const;

    // Compact JSON text for a session store.
    QByteArray serialize() const;
    static Result<Session> deserialize(const QByteArray& text);
};

} // namespace yorv::backend
