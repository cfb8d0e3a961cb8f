/*
 * Reads the raw bytes of an HTTP request head into a RequestHead, or into a refusal with a status
 * and a reason. findHeadEnd locates the blank line; parseRequestHead then takes the head's text,
 * stops at the first broken rule and otherwise ends with the strict upgrade test. The functions
 * keep no state between calls, so a search over a growing buffer resumes from an offset the caller
 * holds.
 */
#include "server/request_head.h"

#include <QList>

namespace yorv::local {

namespace {

// Eighteen nines stay below the qint64 maximum of about 9.22e18, so the sum in parseLength cannot
// overflow. Leading zeros count as digits too.
constexpr int kMaxLengthDigits = 18;

// The other fields keep their defaults: a refused head carries no method, target or headers, even
// if some were already read.
RequestHead refused(int status, const char* reason)
{
    RequestHead head;
    head.refusal = status;
    head.reason = reason;
    return head;
}

bool isToken(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !QByteArray("!#$%&'*+-.^_`|~").contains(c))
            return false;
    }
    return true;
}

bool parseLength(const QByteArray& value, qint64* out)
{
    if (value.isEmpty() || value.size() > kMaxLengthDigits)
        return false;
    qint64 length = 0;
    for (const char c : value) {
        // A sign, an inner space or a list such as "5, 5" fails here, and `out` is then left
        // untouched.
        if (c < '0' || c > '9')
            return false;
        length = length * 10 + (c - '0');
    }
    *out = length;
    return true;
}

// The comma-separated tokens of a header value, each without its spaces.
bool hasToken(const QByteArray& value, const QByteArray& lowerToken)
{
    for (const QByteArray& token : value.split(',')) {
        if (token.trimmed().toLower() == lowerToken)
            return true;
    }
    return false;
}

} // namespace

bool isWebSocketUpgrade(const QByteArray& method, const HeaderList& headers)
{
    if (method != "GET")
        return false;
    bool connection = false;
    int upgrades = 0;
    bool websocket = false;
    bool version = false;
    bool key = false;
    for (const auto& [name, value] : headers) {
        if (name == "connection") {
            connection = connection || hasToken(value, "upgrade");
        } else if (name == "upgrade") {
            // Counted, so two Upgrade lines fail the test even when both say websocket.
            ++upgrades;
            websocket = value.toLower() == "websocket";
        } else if (name == "sec-websocket-version") {
            version = !value.isEmpty();
        } else if (name == "sec-websocket-key") {
            key = !value.isEmpty();
        } else if ((name == "content-length" && value != "0") || name == "transfer-encoding") {
            // Only the exact text "0" passes as no body; "00" does not.
            return false;
        }
    }
    return connection && upgrades == 1 && websocket && version && key;
}

bool mayBeTakenForUpgrade(const HeaderList& headers)
{
    bool connection = false;
    bool websocket = false;
    for (const auto& [name, value] : headers) {
        // Looser than hasToken: "x-upgrade" matches here but is not the token "upgrade" there.
        if (name == "connection")
            connection = connection || value.toLower().contains("upgrade");
        else if (name == "upgrade")
            websocket = websocket || value.trimmed().toLower() == "websocket";
    }
    return connection && websocket;
}

// In "A\r\n\r\n" the line feed at 2 is followed by a CR at 3 and a line feed at 4, which gives 5.
// A buffer can end between these bytes, so a resumed search has to start at least two bytes before
// the old end; a negative `from` is taken as 0.
qsizetype findHeadEnd(const QByteArray& bytes, qsizetype from)
{
    for (qsizetype i = std::max<qsizetype>(from, 0); i < bytes.size(); ++i) {
        if (bytes.at(i) != '\n')
            continue;
        // A line feed followed by an optional CR and another line feed.
        qsizetype next = i + 1;
        if (next < bytes.size() && bytes.at(next) == '\r')
            ++next;
        if (next < bytes.size() && bytes.at(next) == '\n')
            return next + 1;
    }
    return -1;
}

RequestHead parseRequestHead(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty())
        return refused(400, "empty request");
    // Every single space separates, so a doubled space yields a fourth part and the line is
    // refused.
    const QList<QByteArray> requestLine = lines.first().split(' ');
    if (requestLine.size() != 3 || !isToken(requestLine.at(0)) || requestLine.at(1).isEmpty()
        || !requestLine.at(2).startsWith("HTTP/"))
        return refused(400, "malformed request line");
    RequestHead head;
    head.method = requestLine.at(0);
    head.target = requestLine.at(1);
    int lengths = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        if (line.startsWith(' ') || line.startsWith('\t'))
            return refused(400, "folded header line");
        const qsizetype colon = line.indexOf(':');
        // Covers a missing colon (-1) and an empty name (0); the token test also refuses a space
        // before the colon, as in "Host : x".
        if (colon <= 0 || !isToken(line.left(colon)))
            return refused(400, "malformed header line");
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        head.headers.append({name, value});
        if (name == "transfer-encoding")
            return refused(411, "Transfer-Encoding is not supported: send the body with a Content-Length");
        if (name == "content-length") {
            // Refused even when both lines give the same length.
            if (++lengths > 1)
                return refused(400, "more than one Content-Length");
            if (!parseLength(value, &head.contentLength))
                return refused(400, "malformed Content-Length");
        } else if (name == "expect") {
            head.expectContinue = value.toLower() == "100-continue";
        }
    }
    // Needs the whole header list, so it comes after the loop.
    head.webSocketUpgrade = isWebSocketUpgrade(head.method, head.headers);
    return head;
}

} // namespace yorv::local
