#pragma once

#include "auth/attempt_limiter.h"
#include "auth/password_work.h"
#include "auth/sign_in_pacer.h"
#include "server/http_types.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace yorv::local {

class JwtSigner;
class Store;
struct ServerConfig;

// /auth/v1: e-mail sign-up (auto-confirmed), password sign-in, refresh with
// rotation, sign-out and the current user. Sign-ups and sign-ins are
// answered later (HttpResponse::later): their passwords are hashed off the
// serving thread, and a paced sign-in waits for its turn.
class AuthService {
public:
    AuthService(Store& store, const JwtSigner& signer, const ServerConfig& config);

    // `path` is the part after "/auth/v1".
    HttpResponse handle(const HttpRequest& request, const QString& path);

private:
    HttpResponse signUp(const HttpRequest& request, const QJsonObject& body);
    // Stores the account once its password is hashed.
    HttpResponse createAccount(const HttpRequest& request, const QString& email, const QJsonObject& metadata,
                               const QString& passwordHash);
    HttpResponse token(const HttpRequest& request, const QJsonObject& body);
    HttpResponse passwordGrant(const HttpRequest& request, const QJsonObject& body);
    // Checks the password at the attempt's turn, and answers.
    void checkSignIn(const HttpRequest& request, const QString& email, const QString& password,
                     const HttpResponse::Reply& reply);
    HttpResponse signedIn(const HttpRequest& request, const QString& userId);
    HttpResponse rateLimited(const HttpRequest& request, int retryAfterSeconds) const;
    HttpResponse refreshGrant(const HttpRequest& request, const QJsonObject& body);
    HttpResponse logout(const HttpRequest& request);
    HttpResponse user(const HttpRequest& request);

    struct Authenticated {
        bool ok = false;
        HttpResponse failure;
        QString userId;
        QString sessionId;
    };
    Authenticated authenticate(const HttpRequest& request);

    QString createSession(const QString& userId, QString* refreshToken);
    QString mintRefreshToken(const QString& sessionId, const QString& parent);
    HttpResponse sessionAnswer(const QString& userId, const QString& sessionId, const QString& refreshToken);
    QJsonObject userJson(const QString& userId);

    Store& m_store;
    const JwtSigner& m_signer;
    const ServerConfig& m_config;
    SignInPacer m_signIns;
    AttemptLimiter m_signUpsByAddress;
    // Last: destroyed first, so no result comes back to a service half gone.
    PasswordWork m_passwords;
};

} // namespace yorv::local
