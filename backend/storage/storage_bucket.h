#pragma once

#include "backend/result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace yorv::backend {

namespace detail {
struct ClientContext;
}

struct UploadOptions {
    QString contentType = QStringLiteral("application/octet-stream");
    // x-upsert: true overwrites an existing object of the same path.
    bool upsert = false;
    QString cacheControl = QStringLiteral("max-age=3600");
};

struct UploadResult {
    QString id;   // "Id"
    QString key;  // "Key": "<bucket>/<path>"
};

// Objects of one bucket (/storage/v1/object/<bucket>/…). Errors carry the
// real status from the body's "statusCode" (HTTP 400 stands for many).
// The access token is read at each call.
class StorageBucket {
public:
    StorageBucket(std::shared_ptr<detail::ClientContext> context, QString bucket);

    const QString& name() const { return m_bucket; }

    // POST of the raw bytes.
    QCoro::Task<Result<UploadResult>> upload(QString path, QByteArray data, UploadOptions options = {}) const;
    // Authenticated read of an object's bytes.
    QCoro::Task<Result<QByteArray>> download(QString path) const;
    // <base>/storage/v1/object/public/<bucket>/<path>, built locally.
    QUrl publicUrl(const QString& path) const;
    // DELETE /object/<bucket> {"prefixes":[…]}: the rows of the removed
    // objects; missing or refused paths are left out.
    QCoro::Task<Result<QJsonArray>> remove(QStringList paths) const;

    // An object path is non-empty, has no empty, "." or ".." segment and no
    // control character. Empty when fine, else the reason.
    static QString pathProblem(const QString& path);
    // Storage error body to BackendError ("statusCode" over the HTTP status).
    static BackendError parseError(int httpStatus, const QByteArray& body);

private:
    QUrl objectUrl(const QString& prefix, const QString& path) const;

    std::shared_ptr<detail::ClientContext> m_context;
    QString m_bucket;
};

class StorageClient {
public:
    explicit StorageClient(std::shared_ptr<detail::ClientContext> context) : m_context(std::move(context)) {}
    StorageBucket from(QString bucket) const { return StorageBucket(m_context, std::move(bucket)); }

private:
    std::shared_ptr<detail::ClientContext> m_context;
};

} // namespace yorv::backend
