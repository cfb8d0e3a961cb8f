#pragma once

#include "auth/attempt_limiter.h"
#include "server/http_types.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace yorv::local {

class JwtSigner;
class Store;
struct ServerConfig;

// /auth/v1: e-mail sign-up (auto-confirmed), password sign-in, refresh with
// rotation, sign-out and the current user.
class AuthService {
public:
    AuthService(Store& store, const JwtSigner& signer, const ServerConfig& config);

    // `path` is the part after "/auth/v1".
    HttpResponse handle(const HttpRequest& request, const QString& path);

private:
    HttpResponse signUp(const HttpRequest& request, const QJsonObject& body);
    HttpResponse token(const HttpRequest& request, const QJsonObject& body);
    HttpResponse passwordGrant(const HttpRequest& request, const QJsonObject& body);
    // nullopt when the attempt may go on, else the hosted rate-limit answer.
    std::optional<HttpResponse> limitSignIn(const HttpRequest& request, const QString& email);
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
    AttemptLimiter m_attemptsByEmail;
    AttemptLimiter m_attemptsByAddress;
};

} // namespace yorv::local
