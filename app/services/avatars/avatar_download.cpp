#include "services/avatars/avatar_download.h"

#include "backend/supabase_client.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace {

const QString kPublicPrefix = QStringLiteral("/storage/v1/object/public/avatars/");

int defaultPort(const QUrl& url)
{
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

// Lives as long as the process: replies may still be on their way at exit.
QNetworkAccessManager& network()
{
    static auto* manager = new QNetworkAccessManager;
    return *manager;
}

} // namespace

QString AvatarDownloader::addressProblem(const QUrl& address, const QUrl& backendUrl)
{
    if (!address.isValid() || address.isRelative())
        return QStringLiteral("not an absolute address");
    const QString scheme = address.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QStringLiteral("not an http(s) address");
    if (!address.userInfo().isEmpty())
        return QStringLiteral("the address carries credentials");
    if (scheme != backendUrl.scheme().toLower() || address.host().toLower() != backendUrl.host().toLower()
        || defaultPort(address) != defaultPort(backendUrl))
        return QStringLiteral("outside the backend's storage origin");
    // The base URL may carry a path of its own (a proxy); the bucket follows it.
    QString basePath = backendUrl.path(QUrl::FullyDecoded);
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    const QString path = address.path(QUrl::FullyDecoded);
    if (!path.startsWith(basePath + kPublicPrefix) || path.contains(QLatin1String("/../"))
        || path.endsWith(QLatin1String("/..")))
        return QStringLiteral("not in the avatars bucket");
    return {};
}

QString AvatarDownloader::addressProblem(const QUrl& address)
{
    if (!yorv::backend::SupabaseClient::isInitialized())
        return QStringLiteral("no backend client");
    return addressProblem(address, yorv::backend::SupabaseClient::instance().url());
}

QCoro::Task<AvatarDownload> AvatarDownloader::fetch(QString address, Progress progress)
{
    AvatarDownload result;
    const QUrl url(address);
    result.error = addressProblem(url);
    if (!result.error.isEmpty())
        co_return result;
    QNetworkRequest request(url);
    request.setTransferTimeout(kTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QPointer<QNetworkReply> reply = network().get(request);
    bool tooLarge = false;
    // Read at every arrival (the reply's own progress signal is held back
    // for the first tenth of a second): the body stays in the reply until
    // the end, so what is available is what arrived.
    const auto arrived = [reply, &tooLarge, progress] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        const qint64 expected = length.isValid() ? length.toLongLong() : -1;
        const qint64 received = reply->bytesAvailable();
        if (received > kMaxBytes || expected > kMaxBytes) {
            tooLarge = true;
            reply->abort();
            return;
        }
        if (progress && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
            progress(received, expected);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, arrived);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, arrived);
    co_await qCoro(reply.data()).waitForFinished();
    if (!reply) {
        result.error = QStringLiteral("the request was dropped");
        co_return result;
    }
    reply->deleteLater();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (tooLarge) {
        result.error = QStringLiteral("larger than %1 bytes").arg(kMaxBytes);
        co_return result;
    }
    if (result.status != 200) {
        result.error = result.status ? QString::number(result.status) : reply->errorString();
        co_return result;
    }
    // A 200 whose connection ended before the announced length is a
    // picture cut short, not a picture.
    if (reply->error() != QNetworkReply::NoError) {
        result.error = reply->errorString();
        co_return result;
    }
    result.bytes = reply->readAll();
    if (result.bytes.size() > kMaxBytes) {
        result.bytes.clear();
        result.error = QStringLiteral("larger than %1 bytes").arg(kMaxBytes);
        co_return result;
    }
    result.error.clear();
    co_return result;
}
