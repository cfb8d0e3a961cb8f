#pragma once

#include "backend/log_hook.h"
#include "backend/supabase_options.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace yorv::backend {
class AuthClient;
}

namespace yorv::backend::detail {

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // What goes after "Bearer "; empty sends no Authorization header.
    QString bearer;
    // Leaves out the apikey header (public object reads only).
    bool withoutApiKey = false;
};

struct HttpResponse {
    int status = 0;  // 0: no answer
    QByteArray body;
    QHash<QByteArray, QByteArray> headers;  // names lower-case
    bool timedOut = false;
    QString failure;  // why no answer came

    bool answered() const { return status != 0; }
    bool isSuccess() const { return status >= 200 && status < 300; }
    QByteArray header(const QByteArray& lowerName) const { return headers.value(lowerName); }
};

struct DeleteLater {
    void operator()(QObject* object) const;
};

// What the parts of one SupabaseClient share. Coroutines hold it by
// shared_ptr, so a call in flight never reads a destroyed client.
struct ClientContext {
    explicit ClientContext(SupabaseOptions options);

    SupabaseOptions options;
    std::unique_ptr<QNetworkAccessManager, DeleteLater> network;
    QPointer<AuthClient> auth;

    // <base>/<service>/v1 + path, e.g. service "rest", path "/messages".
    QUrl serviceUrl(const QString& service, const QString& path) const;
    // The current bearer: the access token, else the anon key.
    QString bearerToken() const;

    void log(LogLevel level, const QString& message) const;
    // Masks the key, the session's tokens and anything shaped like a JWT.
    QString redact(QString text) const;

    // One HTTP exchange with apikey, the bearer and the time-out.
    static QCoro::Task<HttpResponse> send(std::shared_ptr<ClientContext> context, HttpRequest request);
    // send() with the current bearer; when needsRefresh says the answer is an
    // expired-token refusal and a session is held, refreshes once and repeats.
    static QCoro::Task<HttpResponse> sendAuthorized(std::shared_ptr<ClientContext> context, HttpRequest request,
                                                   std::function<bool(const HttpResponse&)> needsRefresh);
};

} // namespace yorv::backend::detail
