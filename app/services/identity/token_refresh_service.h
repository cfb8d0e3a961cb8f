#pragma once

#include "backend/auth/session.h"

#include <QCoroTask>
#include <QString>

#include <optional>

// What a session renewal gives: on success the access token now valid, on
// failure the reason.
struct TokenRefreshResult {
    bool success = false;
    std::optional<QString> accessToken;
    std::optional<QString> error;

    static TokenRefreshResult ok(QString token) { return {true, std::move(token), std::nullopt}; }
    static TokenRefreshResult failed(QString text) { return {false, std::nullopt, std::move(text)}; }
};

// Renews the backend session with the stored refresh token and stores the
// new pair, under the machine-wide token file lock, so that one expired
// token is replaced once even when several parties ask together.
class TokenRefreshService {
public:
    TokenRefreshService() = delete;

    // Throws std::runtime_error("Failed to acquire lock for token refresh")
    // when the lock stays busy; every other failure is a result.
    static QCoro::Task<TokenRefreshResult> refreshTokens(QString userId);
    // True when the stored tokens are usable (still valid, or renewed now).
    static QCoro::Task<bool> checkAndRecoverIfNeeded();
    // Writes a renewed pair of tokens unless the account changed meanwhile:
    // a sign-out or another sign-in while the pair was being written takes
    // it back out and fails with "session superseded". refreshedFrom: the
    // stored refresh token the renewal started from; the pair is then written
    // only while the store still holds that session (or already this pair),
    // so that a sign-out another process made is not undone.
    static QCoro::Task<bool> storeRenewed(yorv::backend::Session session, QString refreshToken, QString userId,
                                          std::optional<QString> refreshedFrom = std::nullopt);

    // Tests: the wait between polls for another party's tokens (100 ms).
    static void setPollIntervalForTesting(int milliseconds);
};
