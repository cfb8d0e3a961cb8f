#pragma once

#include "auth/jwt.h"
#include "server/http_types.h"

#include <QString>

#include <optional>

namespace yorv::local {

// Who a request acts for, read from its apikey and Bearer headers.
struct Caller {
    // Service: the service role key, which acts as the server and bypasses
    // the row rules.
    enum class Kind { Anon, User, Service, Expired, Invalid };
    Kind kind = Kind::Anon;
    QString userId;
    JwtCheck check;

    bool isUser() const { return kind == Kind::User; }
    bool isService() const { return kind == Kind::Service; }
};

class RequestAuth {
public:
    RequestAuth(const JwtSigner& signer, QByteArray anonKey) : m_signer(signer), m_anonKey(std::move(anonKey)) {}

    // The gateway's key check: nullopt when the request may pass.
    std::optional<HttpResponse> checkApiKey(const HttpRequest& request) const;
    // The Bearer token, or empty when there is none in the "Bearer <token>" form.
    static QByteArray bearerToken(const HttpRequest& request);
    Caller caller(const HttpRequest& request) const;
    Caller callerForToken(const QByteArray& token) const;

    const JwtSigner& signer() const { return m_signer; }
    QByteArray anonKey() const { return m_anonKey; }

private:
    const JwtSigner& m_signer;
    QByteArray m_anonKey;
};

} // namespace yorv::local
