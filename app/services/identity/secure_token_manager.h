#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

// The stored session tokens as one read returns them.
struct SecureTokenData {
    QString accessToken;
    QString refreshToken;
    std::optional<QString> userId;
    int version = 0;
    std::optional<QDateTime> lastRefresh;
};

// The backend session's tokens with the user id in secure storage, under a
// version counter that every write raises by one. Tokens are never logged,
// only their lengths. No operation fails towards its caller.
class SecureTokenManager {
public:
    SecureTokenManager() = delete;

    static inline const QString kAccessTokenKey = QStringLiteral("secure_access_token");
    static inline const QString kRefreshTokenKey = QStringLiteral("secure_refresh_token");
    static inline const QString kUserIdKey = QStringLiteral("secure_user_id");
    static inline const QString kVersionKey = QStringLiteral("secure_token_version");
    static inline const QString kLastRefreshKey = QStringLiteral("secure_last_refresh");

    static QCoro::Task<std::optional<SecureTokenData>> readTokens();
    static QCoro::Task<bool> writeTokens(QString accessToken, QString refreshToken, QString userId);
    static QCoro::Task<void> clearTokens();
    static QCoro::Task<int> getCurrentVersion();
    static QCoro::Task<bool> hasTokens();
    // True when less than two whole minutes remain, or the token cannot be read.
    static bool isTokenExpiringSoon(const QString& accessToken);
    // The "exp" claim (Unix seconds) of a JSON Web Token, if readable.
    static std::optional<qint64> expiryOf(const QString& accessToken);
    // The token's "iat" claim: when the backend issued it, by the backend's
    // clock; none when the token does not say (or is no token).
    static std::optional<qint64> issuedAtOf(const QString& accessToken);
    // The claims of a JWT; none when it has not three parts. Throws when the
    // middle part is not base64url JSON.
    static std::optional<QJsonObject> payloadOf(const QString& accessToken);
};
