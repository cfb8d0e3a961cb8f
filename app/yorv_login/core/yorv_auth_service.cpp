/*
 * Maps user names to backend e-mail accounts by adding a domain suffix, and turns backend answers
 * into AuthResult values. Sign-in and registration share one pattern: await the client, pass on
 * refusals in the backend's words, and log other failures behind a general message. signOut()
 * differs by throwing on failure. getCurrentUser() reads the client's current session, so this
 * class stores no account of its own.
 */
#include "yorv_login/core/yorv_auth_service.h"

#include "yorv_login/core/username_rule.h"

#include "backend/supabase_client.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "utils/logger.h"

#include <QJsonObject>

#ifndef YORV_SIGNIN_DOMAIN
// Used unless the build defines its own value; the environment can still override it at run time.
#define YORV_SIGNIN_DOMAIN "@yorv.chat"
#endif

using yorv::backend::SupabaseClient;

namespace {

// The backend's refusal as the user should read it.
QString refusalText(const yorv::backend::BackendError& error)
{
    // Falls back to the error's full text, so the user does not get an empty message.
    return error.message.isEmpty() ? error.toString() : error.message;
}

// An HTTP status of 400 or more means the server answered with an error. Anything below, such as a
// failure without a status, is treated as unexpected and logged.
bool isRefusal(const yorv::backend::BackendError& error) { return error.httpStatus >= 400; }

} // namespace

YorvAuthService::YorvAuthService(SupabaseClient* client, QString domainSuffix)
    : m_client(client), m_domainSuffix(domainSuffix.isEmpty() ? defaultDomainSuffix() : std::move(domainSuffix))
{
}

// The environment variable wins over the built-in value; set but empty, it counts as not set.
QString YorvAuthService::defaultDomainSuffix()
{
    const QString fromEnv = qEnvironmentVariable("YORV_SIGNIN_DOMAIN");
    return fromEnv.isEmpty() ? QStringLiteral(YORV_SIGNIN_DOMAIN) : fromEnv;
}

// m_client is a QPointer, so a given client that has since been destroyed also leads to the
// process-wide one.
SupabaseClient& YorvAuthService::client() const
{
    return m_client ? *m_client : SupabaseClient::instance();
}

// Undoes usernameToEmail(): "ann" followed by the suffix gives "ann" again. The comparison is
// case-sensitive, and an e-mail with another ending comes back whole.
QString YorvAuthService::emailToUsername(const QString& email) const
{
    return email.endsWith(m_domainSuffix) ? email.left(email.size() - m_domainSuffix.size()) : email;
}

QCoro::Task<AuthResult> YorvAuthService::signInWithUsername(QString username, QString password)
{
    try {
        // Copied into the coroutine's frame so that nothing after the await has to read a member
        // of the service.
        const QString suffix = m_domainSuffix;
        const auto result = co_await client().auth().signInWithPassword(usernameToEmail(username), password);
        if (!result.ok()) {
            if (isRefusal(result.error()))
                co_return AuthResult::failure(refusalText(result.error()));
            Logger::error(QStringLiteral("❌ AUTH: Sign-in failed: ") + result.error().toString());
            co_return AuthResult::failure(QStringLiteral("An unexpected error occurred"));
        }
        // A successful answer is not enough: without a user id and a valid session there is no
        // account to hand over.
        if (result->user.id.isEmpty() || !result->isValid())
            co_return AuthResult::failure(QStringLiteral("Invalid credentials"));
        co_return AuthResult::succeeded(AuthUser::fromBackendUser(result->user, suffix));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ AUTH: Sign-in failed: ") + QString::fromUtf8(error.what()));
        co_return AuthResult::failure(QStringLiteral("An unexpected error occurred"));
    }
}

QCoro::Task<AuthResult> YorvAuthService::registerWithUsername(QString username, QString password)
{
    // Names shorter than 4 or longer than 30 characters end here, without a network call.
    if (const QString refusal = UsernameRule::refusal(username); !refusal.isEmpty())
        co_return AuthResult::failure(refusal);
    try {
        const QString email = usernameToEmail(username);
        QJsonObject metadata;
        // The name is stored in the account's metadata, which AuthUser::fromBackendUser() prefers
        // over the e-mail when it reads the account later.
        metadata.insert(QString::fromUtf8("username"), username);
        const auto result = co_await client().auth().signUp(email, password, metadata);
        if (!result.ok()) {
            if (isRefusal(result.error()))
                co_return AuthResult::failure(refusalText(result.error()));
            // This code is an expected outcome: the user is told that registration failed, and
            // nothing is logged.
            if (result.error().code == QLatin1String("signup_without_session"))
                co_return AuthResult::failure(QString::fromUtf8("Registration failed"));
            Logger::error(QString::fromUtf8("❌ AUTH: Registration failed: ") + result.error().toString());
            co_return AuthResult::failure(QString::fromUtf8("An unexpected error occurred"));
        }
        if (result->user.id.isEmpty())
            co_return AuthResult::failure(QString::fromUtf8("Registration failed"));
        // Filled from what was typed, not from the returned user, so name and avatarUrl stay empty
        // here.
        AuthUser user;
        user.id = result->user.id;
        user.email = email;
        user.username = username;
        co_return AuthResult::succeeded(user);
    } catch (const std::exception& error) {
        Logger::error(QString::fromUtf8("❌ AUTH: Registration failed: ") + QString::fromUtf8(error.what()));
        co_return AuthResult::failure(QString::fromUtf8("An unexpected error occurred"));
    }
}

std::optional<AuthUser> YorvAuthService::getCurrentUser() const
{
    const auto session = client().auth().currentSession();
    // A session without a user id counts as signed out.
    if (!session || session->user.id.isEmpty())
        return std::nullopt;
    return AuthUser::fromBackendUser(session->user, m_domainSuffix);
}

QCoro::Task<void> YorvAuthService::signOut()
{
    const auto result = co_await client().auth().signOut();
    // Throws when the backend call failed, so the token copies below are removed only after a
    // successful sign-out.
    result.valueOrThrow();
    co_await removeSessionCopies();
}

// Either store may be absent from the registry and is then skipped. Removal from secure storage is
// awaited, so both entries have been dealt with when this completes.
QCoro::Task<void> YorvAuthService::removeSessionCopies()
{
    // The shell's plain copies of the tokens go with the session.
    if (auto preferences = yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>()) {
        preferences->remove(QStringLiteral("user_jwt_token"));
        preferences->remove(QStringLiteral("user_refresh_token"));
    }
    if (auto secure = yorv::platform::PlatformRegistry::instance().get<yorv::platform::SecureStorage>()) {
        co_await secure->remove(QStringLiteral("user_jwt_token"));
        co_await secure->remove(QStringLiteral("user_refresh_token"));
    }
}
