/*
 * Renews an expiring session and keeps the stored token pair in step with the client's session.
 * refreshTokens takes the file lock and runs refreshBody, which reads the store, returns early
 * when the pair is fresh enough, and otherwise renews through renewWith and writes through
 * storeRenewed. When the refresh token turns out to be used already, it polls the store for a
 * newer version, retries once, and as a last resort signs out. The account may change at a
 * co_await, so storeRenewed checks the store before its write and the client after it.
 */
#include "services/identity/token_refresh_service.h"

#include "backend/supabase_client.h"
#include "services/identity/file_lock_manager.h"
#include "services/identity/secure_token_manager.h"
#include "utils/logger.h"
#include "yorv_login/core/yorv_auth_service.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QTimer>

#include <atomic>
#include <stdexcept>

using yorv::backend::Session;
using yorv::backend::SupabaseClient;

namespace {

std::atomic<int> g_pollIntervalMs{100};
constexpr int kPollCount = 20;
constexpr qint64 kRecentSeconds = 30;

[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

// The timer lives in the coroutine frame, so it exists until the wait is over, and the event loop
// can keep running meanwhile.
QCoro::Task<void> pause(int milliseconds)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(milliseconds);
    co_await timer;
}

bool meansAlreadyUsed(const QString& text)
{
    // Only the exception's text reaches this test, so both spellings are matched in any letter
    // case: "Token Already Used" matches, while "token expired" does not and ends refreshBody with
    // a failed result.
    return text.contains(QLatin1String("already used"), Qt::CaseInsensitive)
           || text.contains(QLatin1String("already_used"), Qt::CaseInsensitive);
}

// Renews with the stored refresh token. The client renews with the token of
// its own session, so a client that lags behind the store (another process
// renewed) first takes the stored session up again.
QCoro::Task<Session> renewWith(QString storedRefreshToken)
{
    auto& auth = SupabaseClient::instance().auth();
    const auto current = auth.currentSession();
    if (!current || current->refreshToken != storedRefreshToken)
        co_await auth.restoreSession();
    const auto result = co_await auth.refreshSession();
    // Turned into an exception so that refreshBody handles a refused renewal and a failed save in
    // the same catch blocks, which read the reason from what().
    if (!result.ok())
        throw yorv::backend::BackendException(result.error());
    if (!result->isValid() && result->accessToken.isEmpty())
        fail(QStringLiteral("Refresh returned null session"));
    co_return result.value();
}

bool isSuperseded(const yorv::backend::BackendException& error)
{
    return error.error().code == yorv::backend::BackendError::sessionSuperseded().code;
}

} // namespace

QCoro::Task<bool> TokenRefreshService::storeRenewed(Session session, QString refreshToken, QString userId,
                                                   std::optional<QString> refreshedFrom)
{
    // Example: a renewal from R1 gave R2. A store holding R1 or already R2 lets the write go on;
    // an empty store or one holding R3 means that a sign-out or another session came first, and
    // writing R2 would undo that. Without refreshedFrom this check is skipped.
    if (refreshedFrom) {
        const auto before = co_await SecureTokenManager::readTokens();
        if (!before || (before->refreshToken != *refreshedFrom && before->refreshToken != refreshToken)) {
            Logger::info(QStringLiteral("🚪 REFRESH: The stored session ended while it was renewed - nothing written"));
            // Signed out elsewhere: the renewed session is this client's
            // alone; it ends here too, so that it is neither kept nor used.
            if (!before && SupabaseClient::isInitialized()) {
                auto& auth = SupabaseClient::instance().auth();
                const auto current = auth.currentSession();
                // Compared by refresh token so that a client that has meanwhile taken up another
                // session is not signed out of it.
                if (current && current->refreshToken == refreshToken)
                    (void)co_await auth.signOut();
            }
            throw yorv::backend::BackendException(yorv::backend::BackendError::sessionSuperseded());
        }
    }
    if (!co_await SecureTokenManager::writeTokens(session.accessToken, refreshToken, userId))
        co_return false;
    // The write can suspend, so the client may have signed out or changed account by now. The pair
    // stays only when the client's user is still the one it was renewed for.
    const auto current = SupabaseClient::instance().auth().currentSession();
    if (current && current->user.id == session.user.id)
        co_return true;
    const auto stored = co_await SecureTokenManager::readTokens();
    // Only this very pair is taken back out; tokens that someone else stored in the meantime stay.
    if (stored && stored->refreshToken == refreshToken)
        co_await SecureTokenManager::clearTokens();
    throw yorv::backend::BackendException(yorv::backend::BackendError::sessionSuperseded());
}

namespace {

QCoro::Task<TokenRefreshResult> refreshBody(QString userId)
{
    // Kept outside the try block because the polling loop below compares against it: only a higher
    // version counts as somebody else's new tokens.
    int startVersion = 0;
    try {
        const auto stored = co_await SecureTokenManager::readTokens();
        if (!stored)
            co_return TokenRefreshResult::failed(QStringLiteral("No tokens found in secure storage"));
        startVersion = stored->version;
        if (stored->lastRefresh) {
            const qint64 seconds = stored->lastRefresh->secsTo(QDateTime::currentDateTimeUtc());
            // With the limit of 30, a refresh 12 seconds ago returns the stored token, while one
            // 30 seconds ago goes on to the expiry check. A negative value, as after the clock was
            // set back, is not taken as recent.
            if (seconds >= 0 && seconds < kRecentSeconds) {
                Logger::info(QStringLiteral("✅ REFRESH: Tokens recently refreshed by another process (")
                             + QString::number(seconds) + QStringLiteral("s ago)"));
                co_return TokenRefreshResult::ok(stored->accessToken);
            }
        }
        // Asked under the lock, because a caller that waited for it may find that the previous
        // holder has already renewed the token.
        if (!SecureTokenManager::isTokenExpiringSoon(stored->accessToken)) {
            Logger::info(QStringLiteral("✅ REFRESH: Token no longer needs refresh"));
            co_return TokenRefreshResult::ok(stored->accessToken);
        }
        Logger::info(QStringLiteral("🔄 REFRESH: Performing token refresh..."));
        Logger::info(QStringLiteral("🔄 REFRESH: Refresh token length: ") + QString::number(stored->refreshToken.size()));
        const Session session = co_await renewWith(stored->refreshToken);
        QString refreshToken = session.refreshToken;
        if (refreshToken.isEmpty()) {
            Logger::warning(QStringLiteral("⚠️ REFRESH: Supabase returned null refresh token - keeping old one"));
            Logger::warning(QStringLiteral("   This is unusual but we will continue with old refresh token"));
            refreshToken = stored->refreshToken;
        }
        if (!co_await TokenRefreshService::storeRenewed(session, refreshToken, userId, stored->refreshToken)) {
            Logger::error(QStringLiteral("❌ REFRESH: Failed to save new tokens to secure storage!"));
            fail(QStringLiteral("Failed to save refreshed tokens"));
        }
        Logger::info(QStringLiteral("✅ REFRESH: Tokens refreshed and saved successfully"));
        co_return TokenRefreshResult::ok(session.accessToken);
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        Logger::error(QStringLiteral("❌ REFRESH: Error: ") + text);
        // Any other error ends here as a failed result, without the sign-out at the end. The
        // polling stands after the handler because C++ does not allow co_await inside a catch
        // block.
        if (!meansAlreadyUsed(text))
            co_return TokenRefreshResult::failed(text);
    }

    // The refresh token was consumed by somebody else: wait for their tokens.
    Logger::info(QStringLiteral("🔄 REFRESH: Token already used - polling for new tokens"));
    // 20 polls of 100 ms wait about 2 seconds, plus the time of the reads. The lock from
    // refreshTokens is held throughout, so a longer wait here also delays other callers.
    for (int poll = 0; poll < kPollCount; ++poll) {
        co_await pause(g_pollIntervalMs.load());
        const auto stored = co_await SecureTokenManager::readTokens();
        if (stored && stored->version > startVersion) {
            Logger::info(QStringLiteral("✅ REFRESH: Found new tokens from another process"));
            co_return TokenRefreshResult::ok(stored->accessToken);
        }
    }
    Logger::warning(QStringLiteral("⚠️ REFRESH: No new tokens found after polling - retrying refresh"));
    try {
        const auto stored = co_await SecureTokenManager::readTokens();
        // Tokens of another account by now: this account's renewal is over.
        if (stored && stored->userId && !userId.isEmpty() && *stored->userId != userId)
            throw yorv::backend::BackendException(yorv::backend::BackendError::sessionSuperseded());
        if (stored) {
            const Session session = co_await renewWith(stored->refreshToken);
            const QString refreshToken = session.refreshToken.isEmpty() ? stored->refreshToken : session.refreshToken;
            if (co_await TokenRefreshService::storeRenewed(session, refreshToken, userId, stored->refreshToken)) {
                Logger::info(QStringLiteral("✅ REFRESH: Retry succeeded"));
                co_return TokenRefreshResult::ok(session.accessToken);
            }
        }
    } catch (const yorv::backend::BackendException& error) {
        const QString text = QString::fromUtf8(error.what());
        Logger::error(QStringLiteral("❌ REFRESH: Retry also failed: ") + text);
        // The account changed: nothing of it is left to sign out.
        if (isSuperseded(error))
            co_return TokenRefreshResult::failed(text);
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ REFRESH: Retry also failed: ") + QString::fromUtf8(error.what()));
    }
    Logger::error(QStringLiteral("❌ REFRESH: All refresh attempts failed - signing out cleanly"));
    // The stored copies go first, so a failure of the client's sign-out, which is only logged,
    // does not keep them in place.
    co_await SecureTokenManager::clearTokens();
    co_await YorvAuthService::removeSessionCopies();
    try {
        if (SupabaseClient::isInitialized()) {
            const auto signedOut = co_await SupabaseClient::instance().auth().signOut();
            if (!signedOut.ok())
                Logger::warning(QStringLiteral("⚠️ REFRESH: Sign-out failed: ") + signedOut.error().toString());
        }
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ REFRESH: Sign-out failed: ") + QString::fromUtf8(error.what()));
    }
    co_return TokenRefreshResult::failed(QStringLiteral("Refresh token already used and retry failed - signed out"));
}

} // namespace

void TokenRefreshService::setPollIntervalForTesting(int milliseconds) { g_pollIntervalMs.store(milliseconds); }

QCoro::Task<TokenRefreshResult> TokenRefreshService::refreshTokens(QString userId)
{
    // The lambda is no coroutine itself: it passes userId by value into refreshBody, whose frame
    // then owns the copy, so the renewal does not depend on the lambda's capture staying alive.
    std::function<QCoro::Task<TokenRefreshResult>()> body = [userId]() { return refreshBody(userId); };
    co_return co_await FileLockManager::withLock<TokenRefreshResult>(std::move(body));
}

QCoro::Task<bool> TokenRefreshService::checkAndRecoverIfNeeded()
{
    try {
        const auto stored = co_await SecureTokenManager::readTokens();
        if (!stored) {
            Logger::info(QStringLiteral("ℹ️ RECOVERY: No tokens to recover"));
            co_return false;
        }
        if (SecureTokenManager::isTokenExpiringSoon(stored->accessToken)) {
            Logger::info(QStringLiteral("🔄 RECOVERY: Token expiring, attempting refresh..."));
            // An account id missing from the store becomes an empty string, which makes
            // refreshBody skip its account comparison before the retry. A busy lock throws from
            // here and is caught below, giving false.
            const TokenRefreshResult result = co_await refreshTokens(stored->userId.value_or(QString()));
            co_return result.success;
        }
        Logger::info(QStringLiteral("✅ RECOVERY: Tokens are still valid"));
        co_return true;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ RECOVERY: Recovery attempt failed: ") + QString::fromUtf8(error.what()));
        co_return false;
    }
}
