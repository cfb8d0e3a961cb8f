/*
 * Connects the auth client's signals to logging and to the upkeep of the stored session. A
 * refreshed token starts syncRefreshedTokens(), and a sign-out starts the removal of the session
 * copies; both are coroutines launched from the slot, which does not wait for them. The
 * connections use the client itself as context, so they last as long as it does.
 */
#include "shell/auth_state_listener.h"

#include "backend/auth/auth_client.h"
#include "services/identity/secure_token_manager.h"
#include "services/identity/token_refresh_service.h"
#include "shell/shell_support.h"
#include "utils/logger.h"
#include "utils/unhandled_errors.h"
#include "yorv_login/core/yorv_auth_service.h"

#include <stdexcept>

using yorv::backend::AuthClient;
using yorv::backend::Session;

namespace {

void logEvent(const QString& event) { Logger::info(QStringLiteral("🔐 AUTH STATE CHANGE: ") + event); }

// Takes the session by value: the signal's reference may be gone once the coroutine has suspended,
// but the copy lives in its frame.
QCoro::Task<void> syncRefreshedTokens(Session session)
{
    try {
        // An empty refresh token is thrown to the handler below, so it is logged and
        // storeRenewed() is not called with it.
        if (session.refreshToken.isEmpty())
            throw std::runtime_error("the session has no refresh token");
        Logger::info(QStringLiteral("🔄 TOKEN REFRESHED BY SUPABASE: Syncing with SecureTokenManager..."));
        // Written only while this session is still the signed-in one: a
        // sign-out meanwhile takes the pair back out.
        const bool written = co_await TokenRefreshService::storeRenewed(session, session.refreshToken, session.user.id);
        if (written) {
            Logger::info(QStringLiteral("✅ TOKEN SYNC: SecureTokenManager updated with refreshed tokens"));
            Logger::info(QStringLiteral("   Token expires in: %1 seconds").arg(session.expiresIn));
        } else {
            Logger::error(QStringLiteral("❌ TOKEN SYNC: Failed to save refreshed tokens to secure storage"));
        }
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ TOKEN SYNC ERROR: Failed to sync refreshed tokens: ") + shell::describe(error));
    }
}

void warnUnexpected(const QString& event)
{
    logEvent(event);
    Logger::warning(QStringLiteral("⚠️ AUTH STATE: Unexpected event ") + event
                    + QStringLiteral(" - may require re-authentication"));
}

} // namespace

// Call once per client: each call adds a full set of connections, so after a second one every
// refresh would be stored twice and every event logged twice.
void AuthStateListener::subscribe(AuthClient& auth)
{
    QObject::connect(&auth, &AuthClient::signedIn, &auth, [](const Session&) { logEvent(QStringLiteral("signedIn")); });
    QObject::connect(&auth, &AuthClient::tokenRefreshed, &auth, [](const Session& session) {
        logEvent(QStringLiteral("tokenRefreshed"));
        UnhandledErrors::launch(syncRefreshedTokens(session));
    });
    QObject::connect(&auth, &AuthClient::signedOut, &auth, [] {
        logEvent(QStringLiteral("signedOut"));
        Logger::info(QStringLiteral("🚪 USER SIGNED OUT: Auth state change detected"));
        // However the session ended (a sign-out, the server refusing it),
        // its copies go with it.
        UnhandledErrors::launch(YorvAuthService::removeSessionCopies());
    });
    // Only logged: unlike signedOut, this slot removes no session copies.
    QObject::connect(&auth, &AuthClient::userDeleted, &auth, [] { warnUnexpected(QStringLiteral("userDeleted")); });
    Logger::info(QStringLiteral("✅ AUTH STATE LISTENER: Now monitoring Supabase auth changes"));
}
