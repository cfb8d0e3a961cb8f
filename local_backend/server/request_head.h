#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace yorv::local {

// What the connection guard needs to know of one request head, read by our
// own strict rules before the HTTP layer sees the request.
struct RequestHead {
    // 0 when the head may pass, else the status to refuse it with.
    int refusal = 0;
    QByteArray reason;
    QByteArray method;
    QByteArray target;
    qint64 contentLength = 0;
    bool expectContinue = false;
    bool upgrade = false;
    // Every header line, names lower-cased, values trimmed.
    QList<QPair<QByteArray, QByteArray>> headers;

    bool isStorage() const { return target.startsWith("/storage/"); }
    bool isStorageUpload() const
    {
        return (method == "POST" || method == "PUT") && target.startsWith("/storage/v1/object/");
    }
};

// Reads a complete head (request line and header lines, without the blank
// line that ends it). Lines may end in CRLF or a bare LF. Refused: a
// Transfer-Encoding of any kind (411), more than one Content-Length or one
// that is not a plain decimal number (400), folded or nameless header lines
// and a broken request line (400).
RequestHead parseRequestHead(const QByteArray& head);

// Where the blank line ending a head lies in `bytes` ("\r\n\r\n" or "\n\n",
// also mixed): the offset just after it, or -1. `from` is where to resume a
// search over a growing buffer.
qsizetype findHeadEnd(const QByteArray& bytes, qsizetype from = 0);

} // namespace yorv::local
