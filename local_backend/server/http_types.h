#pragma once

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

namespace yorv::local {

// One decoded request query item, in its order of arrival.
struct QueryItem {
    QString key;
    QString value;
};

struct HttpRequest {
    QByteArray method;                         // "GET", "POST", …
    QString path;                              // decoded path, no query
    QList<QueryItem> query;
    QList<QPair<QByteArray, QByteArray>> headers;  // names lower-cased
    QByteArray body;
    QHostAddress peer;                         // the client's address

    QByteArray header(const QByteArray& lowerName) const
    {
        for (const auto& h : headers) {
            if (h.first == lowerName)
                return h.second;
        }
        return {};
    }
    bool hasHeader(const QByteArray& lowerName) const
    {
        for (const auto& h : headers) {
            if (h.first == lowerName)
                return true;
        }
        return false;
    }
    QString queryValue(const QString& key) const
    {
        for (const auto& q : query) {
            if (q.key == key)
                return q.value;
        }
        return {};
    }
    bool hasQuery(const QString& key) const
    {
        for (const auto& q : query) {
            if (q.key == key)
                return true;
        }
        return false;
    }
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // A body sent from an open file in chunks as the client reads, instead
    // of `body`; the connection ends after it.
    std::shared_ptr<QFile> file;
    qint64 fileSize = 0;
    // An answer that comes later (after a password check on another thread,
    // or a delay): `later` is called once, with the function that writes
    // the answer. That function may be called once, on the server's
    // thread, at any time; for a client gone by then it writes nothing. The
    // connection ends with the answer.
    using Reply = std::function<void(const HttpResponse&)>;
    std::function<void(Reply)> later;

    static HttpResponse deferred(std::function<void(Reply)> start)
    {
        HttpResponse r;
        r.later = std::move(start);
        return r;
    }

    static HttpResponse fromFile(std::shared_ptr<QFile> file, const QByteArray& contentType)
    {
        HttpResponse r;
        r.fileSize = file->size();
        r.file = std::move(file);
        r.headers.append({"Content-Type", contentType});
        return r;
    }

    static HttpResponse json(int status, const QJsonObject& object)
    {
        return raw(status, QJsonDocument(object).toJson(QJsonDocument::Compact),
                   "application/json; charset=utf-8");
    }
    static HttpResponse json(int status, const QJsonArray& array)
    {
        return raw(status, QJsonDocument(array).toJson(QJsonDocument::Compact),
                   "application/json; charset=utf-8");
    }
    static HttpResponse raw(int status, QByteArray body, const QByteArray& contentType)
    {
        HttpResponse r;
        r.status = status;
        r.body = std::move(body);
        if (!contentType.isEmpty())
            r.headers.append({"Content-Type", contentType});
        return r;
    }
    static HttpResponse empty(int status)
    {
        HttpResponse r;
        r.status = status;
        return r;
    }
    HttpResponse& header(const QByteArray& name, const QByteArray& value)
    {
        headers.append({name, value});
        return *this;
    }
};

} // namespace yorv::local
