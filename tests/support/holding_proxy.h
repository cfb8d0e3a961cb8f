#pragma once

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <vector>
#include <memory>

namespace yorv::test {

// A TCP proxy on an ephemeral loopback port in front of a server. While
// holding, a connection whose first bytes start with the given prefix (an
// upload's request line) forwards only its head and then stalls, as a
// transfer over a very slow link would, until released or closed. The same
// for answers: the answer to a request that starts with the answer prefix
// reaches the client only up to a number of bytes (a download held mid-way).
// Further answer holds, each released on its own, keep whole answers back
// from several kinds of request at once.
// While losing answers, a request that starts with the other prefix goes to the
// server whole, and the server's answer is dropped with the connection, as
// a link that fails just after the server acted would drop it.
class HoldingProxy {
public:
    explicit HoldingProxy(quint16 upstreamPort) : m_upstreamPort(upstreamPort)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] { accept(); });
    }
    ~HoldingProxy()
    {
        for (auto& link : m_links) {
            if (link->client)
                link->client->disconnect();
            if (link->upstream)
                link->upstream->disconnect();
        }
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    void holdRequestsStartingWith(const QByteArray& prefix) { m_prefix = prefix; }
    void holdAnswersTo(const QByteArray& requestPrefix, qsizetype afterBytes)
    {
        m_answerPrefix = requestPrefix;
        m_answerAllowance = afterBytes;
    }
    // Beside holdAnswersTo's hold: answers to requests that start with the
    // prefix reach the client not at all until this hold is released.
    void addAnswerHold(const QByteArray& requestPrefix) { m_answerHolds.append(requestPrefix); }
    // Lets the answers of that hold go on; every other hold stays.
    void releaseAnswerHold(const QByteArray& requestPrefix)
    {
        m_answerHolds.removeAll(requestPrefix);
        for (auto& link : m_links)
            if (link->answerHeld && link->answerHold == requestPrefix)
                releaseAnswer(*link);
    }
    void loseAnswersToRequestsStartingWith(const QByteArray& prefix) { m_losePrefix = prefix; }
    // While refusing, a request that starts with the prefix never reaches
    // the server: its connection closes before it is forwarded, as a link
    // that fails just before the request would close it.
    void refuseRequestsStartingWith(const QByteArray& prefix) { m_refusePrefix = prefix; }
    // Requests refused so far.
    int refusedRequests() const { return m_refused; }
    // While answering, a request that starts with the prefix never reaches
    // the server either: the proxy answers it with these bytes (a whole
    // HTTP answer, see httpAnswer) and closes the connection, as a gateway
    // in front of the server answers with a status of its own.
    void answerRequestsStartingWith(const QByteArray& prefix, const QByteArray& answer)
    {
        m_ownAnswerPrefix = prefix;
        m_ownAnswer = answer;
    }
    int answeredRequests() const { return m_answered; }
    static QByteArray httpAnswer(int status, const QByteArray& body,
                                 const QByteArray& contentType = QByteArrayLiteral("application/json"))
    {
        return QByteArrayLiteral("HTTP/1.1 ") + QByteArray::number(status) + QByteArrayLiteral(" Answer\r\nContent-Type: ")
               + contentType + QByteArrayLiteral("\r\nContent-Length: ") + QByteArray::number(body.size())
               + QByteArrayLiteral("\r\nConnection: close\r\n\r\n") + body;
    }
    // Closes every connection open now, as a link that goes down would.
    void dropConnections()
    {
        for (auto& link : m_links) {
            if (link->upstream) {
                link->upstream->disconnect();
                link->upstream->abort();
            }
            if (link->client)
                link->client->abort();
        }
    }
    // Answers dropped so far.
    int lostAnswers() const { return m_lost; }
    // Connections held now; for answers, only once the allowance went through.
    int heldConnections() const
    {
        int held = 0;
        for (const auto& link : m_links) {
            const bool stalled = link->held || (link->answerHeld && link->answerForwarded >= link->answerAllowance);
            held += stalled && link->client && link->client->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        }
        return held;
    }
    // Stops holding and losing answers; stalled connections go on.
    void release()
    {
        m_prefix.clear();
        m_losePrefix.clear();
        m_refusePrefix.clear();
        m_ownAnswerPrefix.clear();
        m_answerPrefix.clear();
        m_answerHolds.clear();
        for (auto& link : m_links) {
            if (link->held) {
                link->held = false;
                pump(*link);
            }
            if (link->answerHeld)
                releaseAnswer(*link);
        }
    }

private:
    struct Link {
        QPointer<QTcpSocket> client;
        std::unique_ptr<QTcpSocket> upstream;
        QByteArray pending;  // client bytes not yet sent upstream
        qsizetype forwarded = 0;
        bool held = false;
        bool losesAnswer = false;
        QByteArray answer;   // upstream bytes not yet sent to the client
        qsizetype answerForwarded = 0;
        bool answerHeld = false;
        QByteArray answerHold;  // the prefix that holds the answer
        qsizetype answerAllowance = 0;
    };

    void releaseAnswer(Link& link)
    {
        link.answerHeld = false;
        pumpAnswer(link);
    }

    // The hold that keeps back the answer to the request starting the bytes.
    void holdAnswerOf(Link& link)
    {
        if (!m_answerPrefix.isEmpty() && link.pending.startsWith(m_answerPrefix)) {
            link.answerHold = m_answerPrefix;
            link.answerAllowance = m_answerAllowance;
        } else if (const auto hold = std::find_if(m_answerHolds.cbegin(), m_answerHolds.cend(),
                                                  [&](const QByteArray& prefix) { return link.pending.startsWith(prefix); });
                   hold != m_answerHolds.cend()) {
            link.answerHold = *hold;
            link.answerAllowance = 0;
        } else {
            return;
        }
        link.answerHeld = true;
        link.answerForwarded = 0;
    }

    // A request that starts with the prefix, first on its connection or
    // after an earlier request on a kept-alive one.
    static qsizetype requestAt(const QByteArray& bytes, const QByteArray& prefix)
    {
        if (prefix.isEmpty())
            return -1;
        for (qsizetype at = bytes.indexOf(prefix); at >= 0; at = bytes.indexOf(prefix, at + 1))
            if (at == 0 || bytes.at(at - 1) == '\n')
                return at;
        return -1;
    }

    void accept()
    {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            auto link = std::make_unique<Link>();
            Link* raw = link.get();
            raw->client = client;
            raw->upstream = std::make_unique<QTcpSocket>();
            raw->upstream->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
            QObject::connect(client, &QTcpSocket::readyRead, client, [this, raw] {
                raw->pending += raw->client->readAll();
                pump(*raw);
            });
            QObject::connect(raw->upstream.get(), &QTcpSocket::connected, client, [this, raw] { pump(*raw); });
            QObject::connect(raw->upstream.get(), &QTcpSocket::readyRead, client, [this, raw] {
                const QByteArray answer = raw->upstream->readAll();
                if (!raw->losesAnswer) {
                    raw->answer += answer;
                    pumpAnswer(*raw);
                    return;
                }
                ++m_lost;
                raw->upstream->disconnect();
                raw->upstream->abort();
                raw->client->abort();
            });
            QObject::connect(client, &QTcpSocket::disconnected, client, [raw] { raw->upstream->disconnectFromHost(); });
            QObject::connect(raw->upstream.get(), &QTcpSocket::disconnected, client, [raw] {
                if (raw->client)
                    raw->client->disconnectFromHost();
            });
            m_links.push_back(std::move(link));
        }
    }

    void pump(Link& link)
    {
        if (link.upstream->state() != QAbstractSocket::ConnectedState)
            return;
        if (requestAt(link.pending, m_refusePrefix) >= 0) {
            ++m_refused;
            link.pending.clear();
            link.upstream->disconnect();
            link.upstream->abort();
            link.client->abort();
            return;
        }
        if (requestAt(link.pending, m_ownAnswerPrefix) >= 0) {
            ++m_answered;
            link.pending.clear();
            link.upstream->disconnect();
            link.upstream->abort();
            link.client->write(m_ownAnswer);
            link.client->disconnectFromHost();
            return;
        }
        if (requestAt(link.pending, m_losePrefix) >= 0)
            link.losesAnswer = true;
        // Such a request of the holding prefix is held from there.
        if (!link.held) {
            const qsizetype at = requestAt(link.pending, m_prefix);
            if (at >= 0) {
                link.upstream->write(link.pending.left(at));
                link.pending.remove(0, at);
                link.held = true;
                link.forwarded = 0;
            }
        }
        if (!link.answerHeld)
            holdAnswerOf(link);
        // A held upload forwards its head only, so the server sees it begin.
        const qsizetype allowed = link.held ? std::max<qsizetype>(0, 4096 - link.forwarded) : link.pending.size();
        const qsizetype n = std::min(allowed, link.pending.size());
        if (n > 0) {
            link.upstream->write(link.pending.left(n));
            link.pending.remove(0, n);
            link.forwarded += n;
        }
    }

    void pumpAnswer(Link& link)
    {
        if (!link.client)
            return;
        const qsizetype allowed =
            link.answerHeld ? std::max<qsizetype>(0, link.answerAllowance - link.answerForwarded) : link.answer.size();
        const qsizetype n = std::min(allowed, link.answer.size());
        if (n > 0) {
            link.client->write(link.answer.left(n));
            link.answer.remove(0, n);
            link.answerForwarded += n;
        }
    }

    quint16 m_upstreamPort;
    QByteArray m_prefix;
    QByteArray m_losePrefix;
    int m_lost = 0;
    QByteArray m_refusePrefix;
    int m_refused = 0;
    QByteArray m_ownAnswerPrefix;
    QByteArray m_ownAnswer;
    int m_answered = 0;
    QByteArray m_answerPrefix;
    qsizetype m_answerAllowance = 0;
    QList<QByteArray> m_answerHolds;
    std::vector<std::unique_ptr<Link>> m_links;
    QTcpServer m_server;
};

} // namespace yorv::test
