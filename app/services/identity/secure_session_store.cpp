/*
 * Loads, saves and removes one serialised session under a single storage key. Loading merges two
 * sources: the stored session and the token pair that SecureTokenManager keeps under its own keys,
 * with the pair filling in or replacing the session's tokens. Saving and clearing touch the
 * session key alone and turn storage exceptions into a failed Result.
 */
#include "services/identity/secure_session_store.h"

#include "services/identity/identity_platform.h"
#include "services/identity/secure_token_manager.h"
#include "utils/logger.h"

#include <QJsonDocument>
#include <QJsonObject>

using yorv::backend::BackendError;
using yorv::backend::Result;
using yorv::backend::Session;

namespace {

BackendError storageError(const std::exception& error)
{
    return BackendError{0, QStringLiteral("secure_storage"), QString::fromUtf8(error.what()), {}, {}};
}

// The "iat" claim, to tell which of two tokens was issued later.
qint64 issuedAt(const QString& token)
{
    // issuedAtOf() gives only positive values, so -1 ranks a token without a readable claim below
    // one that has it.
    return SecureTokenManager::issuedAtOf(token).value_or(-1);
}

Session withTokens(Session session, const SecureTokenData& tokens)
{
    session.accessToken = tokens.accessToken;
    session.refreshToken = tokens.refreshToken;
    if (const auto exp = SecureTokenManager::expiryOf(tokens.accessToken)) {
        session.expiresAt = *exp;
        // Never negative: exp 1000 at time 1060 gives 0, not -60.
        session.expiresIn = std::max<qint64>(0, *exp - QDateTime::currentSecsSinceEpoch());
    }
    return session;
}

} // namespace

QCoro::Task<std::optional<Session>> SecureSessionStore::load()
{
    std::optional<Session> session;
    try {
        auto storage = IdentityPlatform::secureStorage();
        if (const auto text = co_await storage->read(kSessionKey)) {
            auto parsed = Session::deserialize(text->toUtf8());
            if (parsed.ok())
                session = parsed.value();
        }
        const auto tokens = co_await SecureTokenManager::readTokens();
        if (!tokens)
            co_return session;
        try {
            if (!session) {
                // Without a user id the tokens cannot be tied to an account, so no session is
                // built from them.
                if (!tokens->userId || tokens->userId->isEmpty())
                    co_return session;
                Session rebuilt;
                rebuilt.user.id = *tokens->userId;
                session = withTokens(rebuilt, *tokens);
            } else if (session->refreshToken != tokens->refreshToken
                       && (!tokens->userId || tokens->userId->isEmpty() || *tokens->userId == session->user.id)
                       && issuedAt(tokens->accessToken) >= issuedAt(session->accessToken)) {
                // The refresh tokens differ, the pair has no user id or this session's, and its
                // access token is not older. Issue time 160 replaces 100; equal times, or two
                // unreadable ones at -1, also favour the pair.
                session = withTokens(*session, *tokens);
            }
        } catch (const std::exception&) {
            // Unreadable stored tokens leave the client's own session as it was.
        }
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ SECURE: Error loading the session: ") + QString::fromUtf8(error.what()));
    }
    co_return session;
}

QCoro::Task<Result<void>> SecureSessionStore::save(Session session)
{
    try {
        auto storage = IdentityPlatform::secureStorage();
        co_await storage->write(kSessionKey, QString::fromUtf8(session.serialize()));
        co_return Result<void>{};
    } catch (const std::exception& error) {
        co_return storageError(error);
    }
}

QCoro::Task<Result<void>> SecureSessionStore::clear()
{
    try {
        auto storage = IdentityPlatform::secureStorage();
        // The token pair stays stored, and load() can rebuild a session from it while it has a
        // user id.
        co_await storage->remove(kSessionKey);
        co_return Result<void>{};
    } catch (const std::exception& error) {
        co_return storageError(error);
    }
}
