#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace yorv::local {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;   // names lower-cased, values trimmed

// A complete WebSocket opening request, whatever its path: GET, "upgrade"
// among the Connection tokens (any case), one Upgrade header "websocket",
// a Sec-WebSocket-Version and a Sec-WebSocket-Key, and no body. Only such a
// request is handed to the WebSocket server; an Upgrade header alone
// changes nothing.
bool isWebSocketUpgrade(const QByteArray& method, const HeaderList& headers);

// "Upgrade: websocket" beside a Connection header that mentions "upgrade"
// at all: what the HTTP layer may take for an upgrade and hand over. Such a
// request that is not a complete upgrade to the realtime path is refused,
// never served as plain HTTP.
bool mayBeTakenForUpgrade(const HeaderList& headers);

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
    // isWebSocketUpgrade() of this head; the path is the guard's to check.
    bool webSocketUpgrade = false;
    // Every header line, names lower-cased, values trimmed.
    HeaderList headers;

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
