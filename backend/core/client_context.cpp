/*
 * Builds service URLs, picks the bearer token, masks secrets in log lines and carries out the HTTP
 * exchanges. sendAuthorized() wraps send(): it sets the bearer and, on a 401 its caller recognises
 * as an expired token, refreshes the session through auth and sends once more. Both are static and
 * hold the context by shared_ptr, so options and network outlive each wait.
 */
#include "backend/core/client_context.h"

#include "backend/auth/auth_client.h"

#include <QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace yorv::backend::detail {

namespace {

const QString kMask = QStringLiteral("[redacted]");

void maskAll(QString& text, const QString& secret)
{
    // Short values would mask ordinary words; keys and tokens are long.
    if (secret.size() >= 8)
        text.replace(secret, kMask);
}

} // namespace

void DeleteLater::operator()(QObject* object) const
{
    // Deletion waits for the event loop, so a reply can be released while one of its own signals
    // is still being delivered.
    if (object)
        object->deleteLater();
}

ClientContext::ClientContext(SupabaseOptions opts)
    : options(std::move(opts)), network(new QNetworkAccessManager)
{
    // Redirects could carry the key to another origin.
    network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QUrl ClientContext::serviceUrl(const QString& service, const QString& path) const
{
    // A base path "/api/" with service "rest" and path "/messages" gives "/api/rest/v1/messages";
    // path brings its own leading slash. StrictMode takes the path as already percent-encoded,
    // where the default mode would turn "%" into "%25".
    QUrl url = options.url;
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + QLatin1Char('/') + service + QStringLiteral("/v1") + path, QUrl::StrictMode);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

QString ClientContext::bearerToken() const
{
    // auth is a QPointer and turns null once the auth client is destroyed; the anon key then
    // serves, as it does without a session.
    const QString token = auth ? auth->accessToken() : QString();
    return token.isEmpty() ? options.anonKey : token;
}

QString ClientContext::redact(QString text) const
{
    maskAll(text, options.anonKey);
    if (auth) {
        if (const auto session = auth->currentSession()) {
            maskAll(text, session->accessToken);
            maskAll(text, session->refreshToken);
        }
    }
    // The exact values are masked above whatever their shape. The patterns catch tokens that are
    // not this session's: "token=abc&x=1" becomes "token=[redacted]&x=1".
    static const QRegularExpression jwt(QStringLiteral(R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)"));
    text.replace(jwt, kMask);
    static const QRegularExpression keyParam(
        QStringLiteral(R"((apikey|access_token|refresh_token|token)=[^&\s"]+)"),
        QRegularExpression::CaseInsensitiveOption);
    text.replace(keyParam, QStringLiteral("\\1=") + kMask);
    return text;
}

void ClientContext::log(LogLevel level, const QString& message) const
{
    if (options.logHook)
        options.logHook(level, redact(message));
}

QCoro::Task<HttpResponse> ClientContext::send(std::shared_ptr<ClientContext> context, HttpRequest request)
{
    QNetworkRequest netRequest(request.url);
    netRequest.setTransferTimeout(static_cast<int>(context->options.requestTimeout.count()));
    netRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!request.withoutApiKey)
        netRequest.setRawHeader("apikey", context->options.anonKey.toUtf8());
    if (!request.bearer.isEmpty())
        netRequest.setRawHeader("Authorization", "Bearer " + request.bearer.toUtf8());
    // setRawHeader() replaces an earlier value, so a caller's own "apikey" or "Authorization"
    // header wins over those set above.
    for (const auto& [name, value] : request.headers)
        netRequest.setRawHeader(name, value);

    std::unique_ptr<QNetworkReply, DeleteLater> reply(
        context->network->sendCustomRequest(netRequest, request.method, request.body));
    co_await reply.get();

    HttpResponse response;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A 404 or 500 has a status and counts as answered; only an exchange that brought no status at
    // all gets 0.
    response.status = status.isValid() ? status.toInt() : 0;
    response.body = reply->readAll();
    // HttpResponse::header() expects lower-case names. If a name comes twice, the later value
    // replaces the earlier.
    for (const auto& [name, value] : reply->rawHeaderPairs())
        response.headers.insert(name.toLower(), value);
    if (!response.answered()) {
        const auto error = reply->error();
        // An expired transfer time-out aborts the reply, which can surface as a cancel, so both
        // error codes count as a time-out.
        response.timedOut = error == QNetworkReply::OperationCanceledError
                            || error == QNetworkReply::TimeoutError;
        response.failure = response.timedOut ? QStringLiteral("no answer within %1 ms")
                                                   .arg(context->options.requestTimeout.count())
                                             : reply->errorString();
        context->log(LogLevel::Warning, QStringLiteral("%1 %2 failed: %3")
                                            .arg(QString::fromLatin1(request.method),
                                                 request.url.path(), response.failure));
    }
    co_return response;
}

QCoro::Task<HttpResponse> ClientContext::sendAuthorized(std::shared_ptr<ClientContext> context,
                                                        HttpRequest request,
                                                        std::function<bool(const HttpResponse&)> needsRefresh)
{
    request.bearer = context->bearerToken();
    HttpResponse response = co_await send(context, request);
    // A 401 can have causes a new token does not cure, so needsRefresh judges the answer itself;
    // an empty function turns the refresh off.
    if (response.status != 401 || !needsRefresh || !needsRefresh(response))
        co_return response;
    QPointer<AuthClient> auth = context->auth;
    if (!auth || !auth->isSignedIn())
        co_return response;
    context->log(LogLevel::Info, QStringLiteral("access token expired; refreshing once for %1")
                                     .arg(request.url.path()));
    const auto refreshed = co_await auth->refreshSession();
    // If the refresh fails, the caller gets the server's first refusal, not the refresh error.
    if (!refreshed.ok())
        co_return response;
    // request still holds the refused token, so the bearer is read again. The second answer is
    // returned whatever its status, which rules out a loop.
    request.bearer = context->bearerToken();
    co_return co_await send(context, request);
}

} // namespace yorv::backend::detail
