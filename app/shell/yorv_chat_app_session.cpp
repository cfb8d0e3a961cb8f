// The root view's session work: the token copies for background paths,
// the token version check on resume and the session recovery at start.

#include "shell/yorv_chat_app.h"

#include "backend/supabase_client.h"
#include "platform/secure_storage.h"
#include "services/identity/secure_token_manager.h"
#include "services/identity/token_refresh_service.h"
#include "services/messaging/message_service.h"
#include "shell/shell_support.h"
#include "utils/logger.h"

#include <QCoroTimer>
#include <QJsonObject>

namespace {

// Secure storage keys of the two background token copies. storeSessionTokens compares them with
// the live session, and recoverSessionIfNeeded needs both present before it tries a refresh.
const QString kJwtCopy = QStringLiteral("user_jwt_token");
const QString kRefreshCopy = QStringLiteral("user_refresh_token");
// These two live in the preferences, not in secure storage. They carry the outcome of a failed
// recovery over to the next call of recoverSessionIfNeeded.
const QString kRecoveryNeeded = QStringLiteral("session_recovery_needed");
const QString kRecoveryError = QStringLiteral("session_recovery_error");

// The result can be null, so callers test it before use: storeSessionTokens then treats both
// copies as missing, and recovery gives up at once.
std::shared_ptr<yorv::platform::SecureStorage> secureStorage()
{
    return yorv::platform::PlatformRegistry::instance().get<yorv::platform::SecureStorage>();
}

// Asks isInitialized() before instance(), so a caller that runs before the backend is set up
// simply sees no session.
std::optional<yorv::backend::Session> currentSession()
{
    if (!yorv::backend::SupabaseClient::isInitialized())
        return std::nullopt;
    return yorv::backend::SupabaseClient::instance().auth().currentSession();
}

// The "sub" of a JWT, or none when it has not three parts.
std::optional<QString> tokenSubject(const QString& accessToken)
{
    const std::optional<QJsonObject> payload = SecureTokenManager::payloadOf(accessToken);
    if (!payload)
        return std::nullopt;
    // A payload without a textual "sub" gives an empty string, not none. The caller then takes the
    // mismatch path for any non-empty user id, while none makes it store nothing.
    return payload->value(QStringLiteral("sub")).toString();
}

// Only presence and length reach the log, never the token text itself.
void logSessionDiagnostics(const std::optional<yorv::backend::Session>& session)
{
    Logger::info(QStringLiteral("🔍 SESSION DEBUG:"));
    Logger::info(QStringLiteral("   Session exists: ") + shell::flag(session.has_value()));
    Logger::info(QStringLiteral("   Access token exists: ") + shell::flag(session && !session->accessToken.isEmpty()));
    Logger::info(QStringLiteral("   Refresh token exists: ") + shell::flag(session && !session->refreshToken.isEmpty()));
    if (!session)
        return;
    Logger::info(QStringLiteral("   Access token length: %1").arg(session->accessToken.size()));
    Logger::info(QStringLiteral("   Refresh token length: %1").arg(session->refreshToken.size()));
}

} // namespace

// Returns false when the copies already match the session or the view is gone after the wait, and
// true on the other paths, including those that store nothing. userId is taken by value because
// the coroutine frame must own it across the suspensions.
QCoro::Task<bool> YorvChatApp::storeSessionTokens(QString userId)
{
    QPointer<YorvChatApp> self(this);
    // One snapshot, taken before the storage reads, serves the comparison, the subject check and
    // the first write, so the access and refresh tokens come from the same session.
    const auto session = currentSession();
    logSessionDiagnostics(session);
    const auto secure = secureStorage();
    std::optional<QString> jwtCopy;
    std::optional<QString> refreshCopy;
    if (secure) {
        jwtCopy = co_await secure->read(kJwtCopy);
        refreshCopy = co_await secure->read(kRefreshCopy);
    }
    if (!session || session->refreshToken.isEmpty()) {
        if (jwtCopy && refreshCopy) {
            Logger::warning(QStringLiteral("⚠️ No new session available but keeping existing valid tokens"));
            Logger::warning(QStringLiteral("   Existing tokens will be used for background auth"));
        } else {
            Logger::error(QStringLiteral("❌ No session and no existing tokens - user needs to login again"));
        }
        co_return true;
    }
    // An absent copy is an empty optional and never equals a token, so a single missing entry is
    // enough to go on to the update.
    if (jwtCopy == session->accessToken && refreshCopy == session->refreshToken) {
        Logger::info(QStringLiteral("✅ Tokens unchanged, keeping existing ones"));
        co_return false;
    }
    Logger::info(QStringLiteral("🔄 New tokens detected, updating stored tokens..."));
    std::optional<QString> subject;
    // The failure is carried out of the handler in a flag because C++ does not allow co_await
    // inside a catch block, and the write below has to be awaited.
    bool parsed = true;
    try {
        subject = tokenSubject(session->accessToken);
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ Could not parse/verify token: ") + shell::describe(error));
        parsed = false;
    }
    // A token whose parsing threw is still written, without the owner comparison; a payload that
    // came back as none stores nothing.
    if (!parsed) {
        co_await SecureTokenManager::writeTokens(session->accessToken, session->refreshToken, userId);
    } else if (!subject) {
        co_return true; // not a JWT: nothing is stored
    } else if (*subject == userId) {
        co_await SecureTokenManager::writeTokens(session->accessToken, session->refreshToken, userId);
        Logger::info(QStringLiteral("✅ Token verified and stored in secure storage for user: ") + userId);
    } else {
        Logger::error(QStringLiteral("❌ TOKEN MISMATCH: Token belongs to ") + *subject
                      + QStringLiteral(" but storing for ") + userId);
        Logger::info(QStringLiteral("⏳ Waiting for correct session..."));
        // Gives a running account switch half a second to settle. The view can be destroyed
        // meanwhile, hence the check of self, and the session is read afresh afterwards instead of
        // reusing the snapshot.
        co_await QCoro::sleepFor(std::chrono::milliseconds(500));
        if (!self)
            co_return false;
        if (const auto retried = currentSession()) {
            co_await SecureTokenManager::writeTokens(retried->accessToken, retried->refreshToken, userId);
            Logger::info(QStringLiteral("✅ Stored correct JWT token in secure storage after retry"));
        }
    }
    Logger::info(QStringLiteral("🔐 Stored JWT tokens for background authentication"));
    Logger::info(QStringLiteral("🔑 Access token length: %1").arg(session->accessToken.size()));
    Logger::info(QStringLiteral("🔄 Refresh token length: %1").arg(session->refreshToken.size()));
    co_return true;
}

void YorvChatApp::savePausedTokenVersion()
{
    QPointer<YorvChatApp> self(this);
    // The pointer is a parameter, not a capture: parameters are copied into the coroutine frame,
    // whereas captures stay in the lambda object, which dies at the end of this statement while
    // the read may still be pending. Nobody awaits the task, so the caller returns before the
    // version is necessarily saved.
    [](QPointer<YorvChatApp> app) -> QCoro::Task<void> {
        const auto tokens = co_await SecureTokenManager::readTokens();
        if (!app)
            co_return;
        // With no readable tokens the saved version becomes empty, which checkTokenVersionAndSync
        // takes as nothing to compare.
        app->m_savedTokenVersion = tokens ? std::optional<int>(tokens->version) : std::nullopt;
        Logger::info(QStringLiteral("🔑 Saved token version: ")
                     + (tokens ? QString::number(tokens->version) : QStringLiteral("null")));
    }(self);
}

QCoro::Task<void> YorvChatApp::checkTokenVersionAndSync()
{
    QPointer<YorvChatApp> self(this);
    try {
        const auto tokens = co_await SecureTokenManager::readTokens();
        if (!self)
            co_return;
        // Any difference counts, not just a higher number. Saved 3 and stored 4 starts a sync;
        // saved 4 and stored 4, or either side missing, returns here.
        if (!tokens || !m_savedTokenVersion || *m_savedTokenVersion == tokens->version) {
            Logger::info(QStringLiteral("✅ Token version unchanged, auth state is current"));
            co_return;
        }
        Logger::info(QStringLiteral("🔄 TOKEN VERSION CHANGED: %1 -> %2").arg(*m_savedTokenVersion).arg(tokens->version));
        Logger::info(QStringLiteral("🔑 Background process refreshed tokens, syncing auth state..."));
        if (auto service = m_messageService) {
            Logger::info(QStringLiteral("🔄 Syncing messages with new token..."));
            const bool synced = co_await service->syncMessages();
            if (!self)
                co_return;
            if (synced)
                Logger::info(QStringLiteral("✅ Message sync completed with new token"));
            else
                Logger::error(QStringLiteral("❌ Failed to sync with new token: synchronisation did not complete"));
        }
        // Reached only when nothing above threw; after an exception the old version stays, so the
        // next check sees the difference again.
        m_savedTokenVersion = tokens->version;
        Logger::info(QStringLiteral("✅ Auth state synchronized with new tokens"));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Error checking token version: ") + shell::describe(error));
    }
}

QCoro::Task<void> YorvChatApp::recoverSessionIfNeeded()
{
    QPointer<YorvChatApp> self(this);
    try {
        const auto preferences = shell::preferences();
        const auto secure = secureStorage();
        if (!preferences || !secure)
            co_return;
        // Kept in a local because the stored flag is removed just below, yet the value is needed
        // later to force a refresh even when a session exists.
        const bool pending = preferences->getBool(kRecoveryNeeded).value_or(false);
        if (pending) {
            const QString previous = preferences->getString(kRecoveryError).value_or(QString());
            Logger::info(QStringLiteral("🔄 SESSION RECOVERY: Found pending recovery flag from previous attempt"));
            Logger::info(QStringLiteral("   Previous error: ") + previous);
            // Both entries go before the new attempt, which sets the flag again if it fails, so
            // they describe the latest attempt.
            preferences->remove(kRecoveryNeeded);
            preferences->remove(kRecoveryError);
            if (previous == QLatin1String("already_used")) {
                Logger::info(QStringLiteral("⏳ Waiting 1 second for tokens to settle from other process..."));
                co_await QCoro::sleepFor(std::chrono::seconds(1));
                if (!self)
                    co_return;
            }
        }
        const std::optional<QString> jwt = co_await secure->read(kJwtCopy);
        const std::optional<QString> refresh = co_await secure->read(kRefreshCopy);
        if (!self)
            co_return;
        const QString userId = preferences->getString(QStringLiteral("current_user_id")).value_or(QString());
        const auto session = currentSession();
        // Four cases: both copies without a session, or with a pending flag, lead to a refresh;
        // both copies with a session and no flag need nothing; a missing copy with a session is
        // filled from it below; a missing copy without a session leaves nothing to work with.
        if (jwt && refresh && (!session || pending)) {
            Logger::info(QStringLiteral("🔑 SESSION RECOVERY: Tokens found but no active session"));
            Logger::info(QStringLiteral("   User ID: ") + userId);
            Logger::info(QStringLiteral("   JWT exists: true"));
            Logger::info(QStringLiteral("   Refresh token exists: true"));
            Logger::debug(QStringLiteral("🔄 SESSION RECOVERY: Using TokenRefreshService..."));
            try {
                const TokenRefreshResult result = co_await TokenRefreshService::refreshTokens(userId);
                if (!self)
                    co_return;
                // The refresh reports failure in two ways: a result without success or access
                // token is handled here, a thrown exception in the handler below. Both set the
                // flag for the next start.
                if (!result.success || !result.accessToken) {
                    const QString error = result.error.value_or(QString());
                    Logger::warning(QStringLiteral("⚠️ SESSION RECOVERY: Failed - ") + error);
                    preferences->setBool(kRecoveryNeeded, true);
                    preferences->setString(kRecoveryError, error.isEmpty() ? QStringLiteral("refresh_failed") : error);
                } else {
                    Logger::info(QStringLiteral("✅ SESSION RECOVERY: Session restored successfully!"));
                    preferences->setBool(kRecoveryNeeded, false);
                    preferences->remove(kRecoveryError);
                    // Runs inside the inner try, so an exception from it sets the recovery flag
                    // again, although it was cleared just above. A plain refusal by the backend
                    // only logs a warning there.
                    co_await adoptRecoveredSession();
                }
            } catch (const std::exception& error) {
                const QString text = shell::describe(error);
                Logger::error(QStringLiteral("❌ SESSION RECOVERY: Error restoring session: ") + text);
                preferences->setBool(kRecoveryNeeded, true);
                // Both spellings are folded into the one value "already_used", the exact text that
                // triggers the one-second wait at the next start. This test comes first, so a
                // message that also mentions "expired" still counts as already used.
                if (text.contains(QLatin1String("already used"), Qt::CaseInsensitive)
                    || text.contains(QLatin1String("already_used"), Qt::CaseInsensitive)) {
                    Logger::info(QStringLiteral("🔄 TOKEN ALREADY USED: Another process likely succeeded - will retry"));
                    preferences->setString(kRecoveryError, QStringLiteral("already_used"));
                } else if (text.contains(QLatin1String("expired"))) {
                    Logger::error(QStringLiteral("🔐 TOKENS EXPIRED: Marking for recovery (NOT deleting)"));
                    preferences->setString(kRecoveryError, QStringLiteral("expired"));
                } else {
                    Logger::warning(QStringLiteral("⚠️ KEEPING TOKENS: Error might be temporary"));
                }
            }
        } else if ((!jwt || !refresh) && session) {
            // Both copies are written even if only one was missing, so that the pair stems from
            // one session. An empty refresh token is skipped, since a stored empty string would
            // count as present at the next start.
            Logger::info(QStringLiteral("🔄 SESSION RECOVERY: Saving missing tokens from active session"));
            co_await secure->write(kJwtCopy, session->accessToken);
            if (!session->refreshToken.isEmpty())
                co_await secure->write(kRefreshCopy, session->refreshToken);
        }
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ SESSION RECOVERY: Unexpected error: ") + shell::describe(error));
    }
}

// Hands the refresh token the recovery left in the secure token store to
// the backend client, so that the account is signed in again.
QCoro::Task<void> YorvChatApp::adoptRecoveredSession()
{
    // The tokens are read back from the store rather than passed in, so this must run after a
    // successful refresh. Only the refresh token goes to setSession, and a failure leaves the
    // stored tokens untouched.
    const auto tokens = co_await SecureTokenManager::readTokens();
    bool adopted = false;
    if (tokens && !tokens->refreshToken.isEmpty() && yorv::backend::SupabaseClient::isInitialized()) {
        const auto result = co_await yorv::backend::SupabaseClient::instance().auth().setSession(tokens->refreshToken);
        adopted = result.ok();
    }
    if (!adopted)
        Logger::warning(QStringLiteral("⚠️ Could not set Supabase session, but tokens are saved"));
}
