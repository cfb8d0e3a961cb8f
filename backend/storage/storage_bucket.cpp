#include "backend/storage/storage_bucket.h"

#include "backend/core/client_context.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace yorv::backend {

namespace {

BackendError noAnswer(const detail::HttpResponse& response)
{
    return response.timedOut ? BackendError::timeout(response.failure)
                             : BackendError::network(response.failure);
}

QString encodePath(const QString& path)
{
    QStringList segments;
    for (const QString& segment : path.split(QLatin1Char('/')))
        segments << QString::fromLatin1(QUrl::toPercentEncoding(segment));
    return segments.join(QLatin1Char('/'));
}

bool isBucketName(const QString& bucket)
{
    return !bucket.isEmpty() && StorageBucket::pathProblem(bucket).isEmpty() && !bucket.contains(QLatin1Char('/'));
}

} // namespace

StorageBucket::StorageBucket(std::shared_ptr<detail::ClientContext> context, QString bucket)
    : m_context(std::move(context)), m_bucket(std::move(bucket))
{
}

QString StorageBucket::pathProblem(const QString& path)
{
    if (path.isEmpty())
        return QStringLiteral("empty object path");
    for (const QChar c : path) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return QStringLiteral("object path holds a control character");
    }
    for (const QString& segment : path.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return QStringLiteral("object path has an empty, \".\" or \"..\" segment");
    }
    return {};
}

QUrl StorageBucket::objectUrl(const QString& prefix, const QString& path) const
{
    QString relative = QStringLiteral("/object/") + prefix + QString::fromLatin1(QUrl::toPercentEncoding(m_bucket));
    if (!path.isEmpty())
        relative += QLatin1Char('/') + encodePath(path);
    QUrl url = m_context->serviceUrl(QStringLiteral("storage"), QString());
    url.setPath(url.path(QUrl::FullyEncoded) + relative, QUrl::StrictMode);
    return url;
}

QUrl StorageBucket::publicUrl(const QString& path) const
{
    return objectUrl(QStringLiteral("public/"), path);
}

BackendError StorageBucket::parseError(int httpStatus, const QByteArray& body)
{
    BackendError error;
    error.httpStatus = httpStatus;
    error.body = body;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonObject object = document.object();
        const QJsonValue statusCode = object.value(QStringLiteral("statusCode"));
        bool numeric = false;
        const int real = statusCode.isString() ? statusCode.toString().toInt(&numeric)
                                               : statusCode.toInt(0);
        if ((numeric || statusCode.isDouble()) && real >= 100 && real <= 599)
            error.httpStatus = real;
        error.code = object.value(QStringLiteral("code")).toString();
        if (error.code.isEmpty())
            error.code = object.value(QStringLiteral("error")).toString();
        error.message = object.value(QStringLiteral("message")).toString();
        error.details = object.value(QStringLiteral("error")).toString();
    } else {
        error.code = QStringLiteral("unexpected_response");
        error.message = QString::fromUtf8(body.left(200)).simplified();
    }
    if (error.message.isEmpty())
        error.message = QStringLiteral("Storage request failed");
    return error;
}

QCoro::Task<Result<UploadResult>> StorageBucket::upload(QString path, QByteArray data, UploadOptions options) const
{
    auto context = m_context;
    if (const QString problem = pathProblem(path); !problem.isEmpty() || !isBucketName(m_bucket))
        co_return BackendError::invalidRequest(problem.isEmpty() ? QStringLiteral("bad bucket name") : problem);
    detail::HttpRequest request;
    request.method = "POST";
    request.url = objectUrl(QString(), path);
    request.body = std::move(data);
    request.bearer = context->bearerToken();
    request.headers = {{"Content-Type", options.contentType.toUtf8()},
                       {"x-upsert", options.upsert ? "true" : "false"},
                       {"cache-control", options.cacheControl.toUtf8()}};
    const auto response = co_await detail::ClientContext::send(context, request);
    if (!response.answered())
        co_return noAnswer(response);
    if (!response.isSuccess()) {
        auto error = parseError(response.status, response.body);
        context->log(LogLevel::Warning, QStringLiteral("upload to %1 failed: %2").arg(m_bucket, error.toString()));
        co_return error;
    }
    const QJsonDocument document = QJsonDocument::fromJson(response.body);
    const QJsonObject object = document.object();
    if (!document.isObject() || !object.value(QStringLiteral("Key")).isString())
        co_return BackendError::invalidResponse(response.status, QStringLiteral("upload answer without Key"));
    co_return UploadResult{object.value(QStringLiteral("Id")).toString(), object.value(QStringLiteral("Key")).toString()};
}

QCoro::Task<Result<QByteArray>> StorageBucket::download(QString path) const
{
    auto context = m_context;
    if (const QString problem = pathProblem(path); !problem.isEmpty() || !isBucketName(m_bucket))
        co_return BackendError::invalidRequest(problem.isEmpty() ? QStringLiteral("bad bucket name") : problem);
    detail::HttpRequest request;
    request.method = "GET";
    request.url = objectUrl(QString(), path);
    request.bearer = context->bearerToken();
    const auto response = co_await detail::ClientContext::send(context, request);
    if (!response.answered())
        co_return noAnswer(response);
    if (!response.isSuccess())
        co_return parseError(response.status, response.body);
    co_return response.body;
}

QCoro::Task<Result<QJsonArray>> StorageBucket::remove(QStringList paths) const
{
    auto context = m_context;
    if (paths.isEmpty() || paths.size() > 1000)
        co_return BackendError::invalidRequest(QStringLiteral("remove takes 1 to 1000 paths"));
    for (const QString& path : paths) {
        if (const QString problem = pathProblem(path); !problem.isEmpty())
            co_return BackendError::invalidRequest(problem);
    }
    if (!isBucketName(m_bucket))
        co_return BackendError::invalidRequest(QStringLiteral("bad bucket name"));
    detail::HttpRequest request;
    request.method = "DELETE";
    request.url = objectUrl(QString(), QString());
    request.bearer = context->bearerToken();
    request.headers = {{"Content-Type", "application/json"}};
    request.body = QJsonDocument(QJsonObject{{QStringLiteral("prefixes"), QJsonArray::fromStringList(paths)}})
                       .toJson(QJsonDocument::Compact);
    const auto response = co_await detail::ClientContext::send(context, request);
    if (!response.answered())
        co_return noAnswer(response);
    if (!response.isSuccess()) {
        auto error = parseError(response.status, response.body);
        context->log(LogLevel::Warning, QStringLiteral("removal from %1 failed: %2").arg(m_bucket, error.toString()));
        co_return error;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray())
        co_return BackendError::invalidResponse(response.status, QStringLiteral("removal answer is not an array"));
    const QJsonArray rows = document.array();
    for (const QJsonValue& row : rows) {
        if (!row.isObject())
            co_return BackendError::invalidResponse(response.status, QStringLiteral("removal answer holds a non-object"));
    }
    co_return rows;
}

} // namespace yorv::backend
