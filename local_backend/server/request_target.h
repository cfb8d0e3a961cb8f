#pragma once

#include "server/http_types.h"
#include "server/request_head.h"

#include <QUrl>

namespace yorv::local {

// The path and query items of a request's target, decoded as the services
// read them.
struct RequestTarget {
    QString path;
    QList<QueryItem> query;
    // Encoded path and query together, for the target length limit.
    qsizetype encodedLength = 0;
};

RequestTarget readTarget(const QUrl& url);

// A head read by the connection guard as a request without its body, for
// the checks made before a body is received.
HttpRequest headOnlyRequest(const RequestHead& head, const QHostAddress& peer);

} // namespace yorv::local
