// Realtime round trip: a message row inserted by A until B's channel
// delivers its INSERT, against a bare WebSocket echo on loopback measured in
// the same run. Reported as the ratio realtime/echo.

#include "bench/support/bench_support.h"
#include "backend/supabase_client.h"
#include "tests/support/local_backend_process.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

using namespace yorv::backend;

namespace {

// Times how long a row inserted by one signed-up client takes to reach another client's realtime
// channel, and sets that against a plain WebSocket echo. One fixture, built on first use, holds
// the local server, both users, the joined channel and the echo socket, and the iterations share
// it. The channel's callback adds row ids to a set, and the timing loop waits until the id it has
// just inserted appears there. The conversation and its two participants must exist before the
// subscription, because the subscription's filter names that conversation.
bool spinUntil(const std::function<bool()>& condition, int deadlineMs = 20000)
{
    return yorv::bench::spinUntil(condition, deadlineMs);
}

// Turns a coroutine into a blocking call: waitFor runs a nested event loop until the task
// finishes, so sockets and callbacks on this thread go on working meanwhile.
template <typename T>
T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A loopback WebSocket that echoes every text frame.
class EchoServer {
public:
    EchoServer() : m_server(QStringLiteral("echo"), QWebSocketServer::NonSecureMode)
    {
        // Port 0 lets the system pick a free port, so url() can name the real one only once this
        // call has run.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QWebSocketServer::newConnection, [this] {
            m_peers.emplace_back(m_server.nextPendingConnection());
            QWebSocket* peer = m_peers.back().get();
            // The peer is also the context object, so the connection ends with the socket that the
            // lambda captures.
            QObject::connect(peer, &QWebSocket::textMessageReceived, peer,
                             [peer](const QString& text) { peer->sendTextMessage(text); });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort())); }

private:
    QWebSocketServer m_server;
    // Declared after m_server and so destroyed before it: each accepted socket is a child of the
    // server, and must be deleted here before the server deletes its remaining children.
    std::vector<std::unique_ptr<QWebSocket>> m_peers;
};

struct User {
    std::unique_ptr<SupabaseClient> client;
    QString id;
};

// Members are destroyed in reverse order, so the channel goes before the clients, and the clients
// before the server process they talk to.
struct Setup {
    yorv::test::LocalBackendProcess server;
    EchoServer echo;
    QWebSocket echoSocket;
    User a;
    User b;
    QString conversation;
    std::shared_ptr<RealtimeChannel> channel;
    // Ids are added by the channel callback and never removed. Each iteration waits for a new
    // UUID, so older entries cannot match, and a repeated delivery changes nothing.
    QSet<QString> delivered;
    QString error;

    User signUp(const QString& prefix)
    {
        SupabaseOptions options;
        options.url = QUrl(server.url());
        options.anonKey = server.anonKey();
        User user{std::make_unique<SupabaseClient>(options), {}};
        // One name serves as both the username and the local part of the email. The number is
        // below 100000000 and is not padded, so 42 gives "benchA42".
        const QString name = prefix + QString::number(QRandomGenerator::global()->bounded(100000000));
        const auto session = await(user.client->auth().signUp(name + QStringLiteral("@chat.example"), QStringLiteral("secret1"),
                                                              QJsonObject{{QStringLiteral("username"), name}}));
        if (session.ok())
            user.id = session->user.id;
        else
            error = session.error().toString();
        return user;
    }

    bool start()
    {
        if (!server.start()) {
            error = server.errorText();
            return false;
        }
        a = signUp(QStringLiteral("benchA"));
        b = signUp(QStringLiteral("benchB"));
        // A failed sign-up leaves the id empty, which is the sign tested here; the reason is
        // already in error.
        if (a.id.isEmpty() || b.id.isEmpty())
            return false;
        const auto created = await(a.client->from(QStringLiteral("conversations"))
                                       .insert(QJsonObject{{QStringLiteral("is_group"), false}})
                                       .select(QStringLiteral("id")).single().execute());
        if (!created.ok()) {
            error = created.error().toString();
            return false;
        }
        conversation = created->object().value(QStringLiteral("id")).toString();
        // Both rows go in one insert made by A, so B is a participant before its channel
        // subscribes.
        const auto joined = await(a.client->from(QStringLiteral("participants"))
                                      .insert(QJsonArray{QJsonObject{{QStringLiteral("conversation_id"), conversation}, {QStringLiteral("user_id"), a.id}},
                                                         QJsonObject{{QStringLiteral("conversation_id"), conversation}, {QStringLiteral("user_id"), b.id}}})
                                      .execute());
        if (!joined.ok()) {
            error = joined.error().toString();
            return false;
        }
        channel = b.client->channel(QStringLiteral("messages_") + b.id);
        // The handler is attached before subscribe(), so no change can be delivered while nothing
        // records it.
        channel->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("messages"),
                                    PostgresChangesBinding::inFilter(QStringLiteral("conversation_id"), {conversation})},
                                   [this](const PostgresChangeEvent& change) {
                                       delivered.insert(change.record.value(QStringLiteral("id")).toString());
                                   });
        const auto subscribed = await(channel->subscribe());
        if (!subscribed.ok()) {
            error = subscribed.error().toString();
            return false;
        }
        echoSocket.open(echo.url());
        // open() returns at once and the handshake completes through events, hence the wait, which
        // gives up after the default 20 s.
        return spinUntil([this] { return echoSocket.state() == QAbstractSocket::ConnectedState; });
    }

    // The caller chooses the id, so it knows which delivery to look for before the insert has been
    // answered.
    QJsonObject messageRow(const QString& id) const
    {
        return {{QStringLiteral("id"), id},
                {QStringLiteral("conversation_id"), conversation},
                {QStringLiteral("sender_id"), a.id},
                {QStringLiteral("content"), QString()},
                {QStringLiteral("encrypted_content"), QStringLiteral("Y2lwaGVydGV4dCBvZiBhIHNob3J0IG1lc3NhZ2U=")},
                {QStringLiteral("encryption_metadata"), QJsonObject{{QStringLiteral("encrypted"), QStringLiteral("x")}, {QStringLiteral("iv"), QStringLiteral("aXY=")}}},
                {QStringLiteral("is_encrypted"), true},
                {QStringLiteral("message_type"), QStringLiteral("text")},
                {QStringLiteral("status"), QStringLiteral("sent")}};
    }
};

Setup* setup()
{
    static std::unique_ptr<Setup> instance = [] {
        auto created = std::make_unique<Setup>();
        created->start();
        return created;
    }();
    return instance.get();
}

// One raw echo of a frame the size of a change event.
qint64 echoOnce(Setup& s, const QString& frame)
{
    bool echoed = false;
    const auto connection = QObject::connect(&s.echoSocket, &QWebSocket::textMessageReceived,
                                             [&](const QString&) { echoed = true; });
    QElapsedTimer timer;
    timer.start();
    s.echoSocket.sendTextMessage(frame);
    spinUntil([&] { return echoed; });
    const qint64 elapsed = timer.nsecsElapsed();
    // The lambda holds a reference to the local flag, so it must be disconnected before this
    // function returns.
    QObject::disconnect(connection);
    return elapsed;
}

void BM_RealtimeInsertToDelivery(benchmark::State& state)
{
    Setup* s = setup();
    // The channel is still null when start() stopped at an earlier step, so that is tested before
    // isJoined().
    if (s->channel == nullptr || !s->channel->isJoined()) {
        state.SkipWithError(("local backend not available: " + s->error.toStdString()).c_str());
        return;
    }
    const QString frame = QString(1200, QLatin1Char('x'));
    double realtimeTotal = 0;
    double echoTotal = 0;
    for (auto _ : state) {
        const QString id = uuid();
        QElapsedTimer timer;
        timer.start();
        // The insert is started but not awaited here: the clock has to stop at B's delivery,
        // whether or not A has its answer by then.
        auto insert = s->a.client->from(QStringLiteral("messages")).insert(s->messageRow(id)).execute();
        if (!spinUntil([&] { return s->delivered.contains(id); })) {
            state.SkipWithError("change event did not arrive");
            return;
        }
        const qint64 realtime = timer.nsecsElapsed();
        (void)await(std::move(insert));
        // Manual time is in seconds: 1500000 ns is passed as 0.0015.
        state.SetIterationTime(static_cast<double>(realtime) / 1e9);
        realtimeTotal += static_cast<double>(realtime);
        echoTotal += static_cast<double>(echoOnce(*s, frame));
    }
    const double n = static_cast<double>(state.iterations());
    // Nanoseconds summed over the run become mean microseconds: 450000000 ns over 300 iterations
    // gives 1500.
    state.counters["realtime_us"] = realtimeTotal / n / 1e3;
    state.counters["echo_us"] = echoTotal / n / 1e3;
    state.counters["ratio"] = echoTotal > 0 ? realtimeTotal / echoTotal : 0;
}
BENCHMARK(BM_RealtimeInsertToDelivery)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Must exist before the fixture is built, since its sockets and awaits need an event loop;
    // setup() first runs inside the benchmark.
    QCoreApplication app(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
