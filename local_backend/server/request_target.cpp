/*
 * Turns a request target into a decoded path and ordered query items, and builds a body-less
 * request from a parsed head through the same decoding.
 */
#include "server/request_target.h"

namespace yorv::local {

namespace {

QString decodeQueryPart(QByteArray part)
{
    // Plus signs go first: "a+b%2Bc" becomes "a b+c", while decoding first would turn the escaped
    // plus into a space too.
    part.replace('+', ' ');
    return QUrl::fromPercentEncoding(part);
}

} // namespace

RequestTarget readTarget(const QUrl& url)
{
    RequestTarget out;
    out.path = url.path();
    // Kept encoded until it is split, so an escaped & or = stays inside its item.
    const QByteArray rawQuery = url.query(QUrl::FullyEncoded).toUtf8();
    out.encodedLength = url.path(QUrl::FullyEncoded).size() + rawQuery.size();
    if (rawQuery.isEmpty())
        return out;
    for (const QByteArray& part : rawQuery.split('&')) {
        if (part.isEmpty())
            continue;
        // Only the first = divides: "a=b=c" is key "a" with value "b=c". Without one, the item is
        // still listed, with a null value.
        const qsizetype eq = part.indexOf('=');
        QueryItem item;
        item.key = decodeQueryPart(eq < 0 ? part : part.left(eq));
        item.value = eq < 0 ? QString() : decodeQueryPart(part.mid(eq + 1));
        out.query.append(item);
    }
    return out;
}

HttpRequest headOnlyRequest(const RequestHead& head, const QHostAddress& peer)
{
    HttpRequest out;
    out.peer = peer;
    out.method = head.method;
    // An origin-form target ("/path?query") is read against a stand-in
    // authority; an absolute one as it stands.
    const QUrl url = QUrl::fromEncoded(head.target.startsWith('/') ? "http://local" + head.target : head.target);
    RequestTarget target = readTarget(url);
    out.path = std::move(target.path);
    out.query = std::move(target.query);
    out.headers = head.headers;
    return out;
}

} // namespace yorv::local
