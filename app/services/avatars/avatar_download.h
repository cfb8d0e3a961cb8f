#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>

// The bytes of a public avatar, or why there are none.
struct AvatarDownload {
    QByteArray bytes;
    int status = 0;   // HTTP status; 0 when no request was made or it failed
    QString error;    // empty on success

    bool ok() const { return error.isEmpty() && status == 200; }
};

// Fetches profile pictures from the backend's public "avatars" storage.
// An address is fetched only when it is http(s) on the configured backend's
// origin and points into that bucket, with a size cap and a time-out; a
// peer's address is never read as a local file.
class AvatarDownloader {
public:
    static constexpr qint64 kMaxBytes = 5 * 1048576;   // the bucket's limit
    static constexpr int kTimeoutMs = 30000;

    AvatarDownloader() = delete;

    // Empty when the address may be fetched, else the reason.
    static QString addressProblem(const QUrl& address, const QUrl& backendUrl);
    // addressProblem against the process-wide backend client.
    static QString addressProblem(const QUrl& address);

    // Received and expected bytes of a picture on its way (expected -1 when
    // the server does not say).
    using Progress = std::function<void(qint64 received, qint64 expected)>;

    static QCoro::Task<AvatarDownload> fetch(QString address, Progress progress = {});
};
