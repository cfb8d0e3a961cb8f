/*
 * Works out whether a request may pass and who it acts for, from signed tokens it carries.
 * checkApiKey gates on the apikey and hands back a ready 401 or nothing; caller resolves the
 * Authorization header separately and never reads the apikey. A bad Bearer token raises no error
 * here: the outcome lies in the Caller's kind, which has to be looked at before its userId.
 */
#include "server/request_auth.h"

#include "common/crypto.h"

namespace yorv::local {

std::optional<HttpResponse> RequestAuth::checkApiKey(const HttpRequest& request) const
{
    QByteArray key = request.header("apikey");
    if (key.isEmpty())
        key = request.queryValue(QStringLiteral("apikey")).toUtf8();
    if (key.isEmpty()) {
        return HttpResponse::json(
            401, QJsonObject{{QStringLiteral("message"), QStringLiteral("No API key found in request")},
                             {QStringLiteral("hint"),
                              QStringLiteral("No `apikey` request header or url param was found.")}});
    }
    const JwtCheck check = m_signer.verify(key);
    const QString role = check.role();
    // A signed-in user's own token is refused here too: its role is "authenticated", neither of
    // the two accepted.
    if (!check.valid() || (role != QStringLiteral("anon") && role != QStringLiteral("service_role"))) {
        return HttpResponse::json(401, QJsonObject{{QStringLiteral("message"), QStringLiteral("Invalid API key")}});
    }
    return std::nullopt;
}

QByteArray RequestAuth::bearerToken(const HttpRequest& request)
{
    const QByteArray value = request.header("authorization").trimmed();
    // The prefix takes seven bytes, so eight is the least that leaves a token.
    if (value.size() < 8 || value.left(7).toLower() != "bearer ")
        return {};
    const QByteArray token = value.mid(7).trimmed();
    if (token.isEmpty() || token.contains(' '))
        return {};
    return token;
}

Caller RequestAuth::caller(const HttpRequest& request) const
{
    const QByteArray token = bearerToken(request);
    if (token.isEmpty()) {
        Caller anon;
        // A header in another form, such as Basic, makes the caller Invalid, not anonymous; one
        // with an empty value counts as absent.
        if (!request.header("authorization").isEmpty())
            anon.kind = Caller::Kind::Invalid;
        return anon;
    }
    return callerForToken(token);
}

Caller RequestAuth::callerForToken(const QByteArray& token) const
{
    Caller caller;
    caller.check = m_signer.verify(token);
    switch (caller.check.status) {
    case JwtStatus::Valid:
        break;
    case JwtStatus::Expired:
        caller.kind = Caller::Kind::Expired;
        return caller;
    default:
        caller.kind = Caller::Kind::Invalid;
        return caller;
    }
    const QString role = caller.check.role();
    if (role == QStringLiteral("authenticated")) {
        // An empty result makes the caller Invalid, so kind User comes only with a non-empty
        // userId.
        caller.userId = normalizeUuid(caller.check.subject());
        caller.kind = caller.userId.isEmpty() ? Caller::Kind::Invalid : Caller::Kind::User;
    } else if (role == QStringLiteral("anon")) {
        caller.kind = Caller::Kind::Anon;
    } else if (role == QStringLiteral("service_role")) {
        caller.kind = Caller::Kind::Service;
    } else {
        caller.kind = Caller::Kind::Invalid;
    }
    return caller;
}

} // namespace yorv::local
