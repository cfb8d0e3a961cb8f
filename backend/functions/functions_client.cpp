/*
 * Calls server functions over HTTP and turns the answer into a FunctionResponse or a BackendError.
 * invoke() checks the name, sends through ClientContext::sendAuthorized() with isExpiredJwt()
 * deciding on a refresh, then sorts the answer in a fixed order: none at all, relay error, status
 * outside 200–299, success. parseError() reads the body for the two middle cases.
 */
#include "backend/functions/functions_client.h"

#include "backend/core/client_context.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace yorv::backend {

namespace {

bool isFunctionName(const QString& name)
{
    // The name becomes part of the URL path. The anchored pattern has to cover all of it:
    // "send-mail_2" passes, while "a/b" fails although its "a" alone would match.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]+")));
    return pattern.match(name).hasMatch();
}

bool isExpiredJwt(const detail::HttpResponse& response)
{
    // A body that is not a JSON object reads as an empty one and gives false.
    const QJsonObject object = QJsonDocument::fromJson(response.body).object();
    return object.value(QStringLiteral("message")).toString() == QLatin1String("Invalid JWT");
}

} // namespace

BackendError FunctionsClient::parseError(int httpStatus, const QByteArray& body)
{
    BackendError error;
    error.httpStatus = httpStatus;
    error.body = body;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonObject object = document.object();
        const QJsonValue code = object.value(QStringLiteral("code"));
        // A numeric code is dropped, not converted: {"code":404,"message":"x"} gives an empty code
        // and the message "x".
        error.code = code.isString() ? code.toString() : QString();
        const QJsonValue message = object.value(QStringLiteral("message"));
        const QJsonValue text = object.value(QStringLiteral("error"));
        error.message = message.isString() ? message.toString() : text.toString();
    } else {
        // Any other body, such as an HTML page, is cut to its first 200 bytes with white space
        // collapsed; error.body keeps all of it.
        error.message = QString::fromUtf8(body.left(200)).simplified();
    }
    if (error.message.isEmpty())
        error.message = QStringLiteral("Edge Function returned a non-2xx status code");
    return error;
}

QCoro::Task<Result<FunctionResponse>> FunctionsClient::invoke(QString name, QJsonValue body) const
{
    // The coroutine holds its own copy, as this FunctionsClient may be gone after the wait.
    auto context = m_context;
    if (!isFunctionName(name))
        co_return BackendError::invalidRequest(QStringLiteral("not a function name"));
    detail::HttpRequest request;
    request.method = "POST";
    request.url = context->serviceUrl(QStringLiteral("functions"), QLatin1Char('/') + name);
    request.headers = {{"Content-Type", "application/json"}};
    // A QJsonDocument is built from an object or an array, so text, a number or null goes out as
    // "{}".
    if (body.isObject())
        request.body = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    else if (body.isArray())
        request.body = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    else
        request.body = "{}";
    const auto response = co_await detail::ClientContext::sendAuthorized(context, request, isExpiredJwt);
    if (!response.answered()) {
        co_return response.timedOut ? BackendError::timeout(response.failure)
                                    : BackendError::network(response.failure);
    }
    // Tested before the status, so this header fails the call even with a 200. Code and message
    // are replaced; status and body stay.
    if (response.header("x-relay-error") == "true") {
        BackendError error = parseError(response.status, response.body);
        error.code = QStringLiteral("relay_error");
        error.message = QStringLiteral("Relay Error invoking the Edge Function");
        co_return error;
    }
    if (!response.isSuccess()) {
        auto error = parseError(response.status, response.body);
        context->log(LogLevel::Warning, QStringLiteral("function %1 failed: %2").arg(name, error.toString()));
        co_return error;
    }
    FunctionResponse result;
    result.httpStatus = response.status;
    result.contentType = QString::fromLatin1(response.header("content-type"));
    result.body = response.body;
    // A prefix test, because the type may go on with "; charset=utf-8".
    if (result.contentType.startsWith(QLatin1String("application/json"))) {
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
        // An empty body under a JSON type does not parse either and fails the call despite its 2xx
        // status.
        if (parseError.error != QJsonParseError::NoError)
            co_return BackendError::invalidResponse(response.status, QStringLiteral("function answer is not JSON"));
        result.json = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    }
    co_return result;
}

} // namespace yorv::backend
