// The stand-in server under the eight hostile clients it was found to fall
// to, each replayed on a server of its own: realtime joins of many
// bindings, large answers nobody reads, a long pattern search, every
// connection held from one address, large broadcasts to another user's
// topic, wrong passwords for another user's e-mail, slow declared uploads,
// and a crowd of sign-ups. Reported per attack: the server's resident
// memory idle and at its peak (and their ratio), and a victim's request:
// its time idle, its median and longest time while the attack runs (and
// the ratio to idle), and whether it was refused. Set YORV_LOCAL_BACKEND to
// measure another build of the server. All traffic is on loopback; every
// attack is bounded in bytes and stops within a minute.

#include "bench/support/bench_support.h"
#include "tests/support/local_backend_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

using yorv::bench::residentKiB;
using yorv::bench::spinUntil;

constexpr qint64 kMiB = 1024 * 1024;
const QHostAddress kAttacker(QStringLiteral("127.0.0.2"));

QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

struct Reply {
    int status = 0;
    QByteArray body;
    qint64 ms = 0;
};

struct Account {
    QString id;
    QString email;
    QString token;
};

// One server for one attack, and the victim's side of it.
class Arena {
public:
    explicit Arena(const QHash<QString, QString>& environment = {})
    {
        for (auto it = environment.cbegin(); it != environment.cend(); ++it)
            server.setEnvironmentVariable(it.key(), it.value());
    }
    bool start(benchmark::State& state)
    {
        if (!server.start()) {
            state.SkipWithError(server.errorText().toUtf8().constData());
            return false;
        }
        idleKiB = residentKiB(server.pid());
        peakKiB = idleKiB;
        sampler.setInterval(50);
        QObject::connect(&sampler, &QTimer::timeout, [this] { peakKiB = std::max(peakKiB, residentKiB(server.pid())); });
        sampler.start();
        return true;
    }

    Reply send(const QByteArray& method, const QString& path, const QByteArray& body = {}, const QString& token = {},
               const QByteArray& contentType = "application/json", int deadlineMs = 120000,
               const QList<QPair<QByteArray, QByteArray>>& headers = {}, QNetworkAccessManager* through = nullptr)
    {
        QNetworkRequest request(QUrl(server.url() + path));
        request.setRawHeader("apikey", server.anonKey().toUtf8());
        for (const auto& header : headers)
            request.setRawHeader(header.first, header.second);
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        if (!body.isEmpty())
            request.setRawHeader("Content-Type", contentType);
        QElapsedTimer clock;
        clock.start();
        QNetworkReply* reply = (through ? through : &network)->sendCustomRequest(request, method, body);
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        deadline.start(deadlineMs);
        if (!reply->isFinished())
            loop.exec();
        Reply out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.ms = clock.elapsed();
        reply->abort();
        reply->deleteLater();
        return out;
    }
    Reply sendJson(const QByteArray& method, const QString& path, const QJsonObject& body, const QString& token = {})
    {
        return send(method, path, QJsonDocument(body).toJson(QJsonDocument::Compact), token);
    }
    Account signUp(const QString& name)
    {
        Account account;
        account.email = name + QStringLiteral("_") + uuid().left(8) + QStringLiteral("@yorv.chat");
        const Reply reply = sendJson("POST", "/auth/v1/signup",
                                     QJsonObject{{"email", account.email}, {"password", "secret123"},
                                                 {"data", QJsonObject{{"username", account.email.section('@', 0, 0)}}}});
        const QJsonObject session = QJsonDocument::fromJson(reply.body).object();
        account.token = session.value("access_token").toString();
        account.id = session.value("user").toObject().value("id").toString();
        sendJson("POST", "/rest/v1/profiles",
                 QJsonObject{{"id", account.id}, {"username", account.email.section('@', 0, 0)}}, account.token);
        return account;
    }
    QString conversation(const Account& creator, const QList<Account>& members)
    {
        const Reply created = send("POST", "/rest/v1/conversations?select=id", R"({"is_group":false,"name":null})",
                                   creator.token, "application/json", 120000, {{"Prefer", "return=representation"}});
        const QString id = QJsonDocument::fromJson(created.body).array().first().toObject().value("id").toString();
        QJsonArray rows;
        for (const Account& member : members)
            rows.append(QJsonObject{{"conversation_id", id}, {"user_id", member.id}});
        send("POST", "/rest/v1/participants", QJsonDocument(rows).toJson(QJsonDocument::Compact), creator.token);
        return id;
    }

    // The victim's one-row read, timed; on a new connection, as a client
    // that just started, when `freshConnections` is set.
    Reply victimRead()
    {
        std::unique_ptr<QNetworkAccessManager> fresh;
        if (freshConnections)
            fresh = std::make_unique<QNetworkAccessManager>();
        return send("GET", "/rest/v1/profiles?select=id&id=eq." + victim.id, {}, victim.token, {}, 60000, {},
                    fresh.get());
    }
    // Its time idle: the median of a few reads.
    void measureIdle()
    {
        std::vector<qint64> times;
        for (int i = 0; i < 15; ++i)
            times.push_back(victimRead().ms);
        std::sort(times.begin(), times.end());
        idleVictimMs = std::max<qint64>(1, times.at(times.size() / 2));
    }
    // Reads one after another while `attacking` holds (at least one).
    void probeWhile(const std::function<bool()>& attacking, int deadlineMs)
    {
        QDeadlineTimer deadline(deadlineMs);
        do {
            const Reply reply = victimRead();
            victimTimes.push_back(reply.ms);
            refused += reply.status == 200 ? 0 : 1;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        } while (attacking() && !deadline.hasExpired());
    }

    void report(benchmark::State& state)
    {
        peakKiB = std::max(peakKiB, residentKiB(server.pid()));
        std::vector<qint64> times = victimTimes;
        std::sort(times.begin(), times.end());
        const double median = times.empty() ? 0 : double(times.at(times.size() / 2));
        const double longest = times.empty() ? 0 : double(times.back());
        state.SetIterationTime(1);
        state.counters["server_idle_rss_mib"] = idleKiB / 1024.0;
        state.counters["server_peak_rss_mib"] = peakKiB / 1024.0;
        state.counters["server_peak_over_idle"] = idleKiB > 0 ? double(peakKiB) / double(idleKiB) : 0;
        state.counters["victim_idle_ms"] = double(idleVictimMs);
        state.counters["victim_median_ms"] = median;
        state.counters["victim_longest_ms"] = longest;
        state.counters["victim_longest_over_idle"] = longest / double(std::max<qint64>(1, idleVictimMs));
        state.counters["victim_refused"] = refused;
    }

    yorv::test::LocalBackendProcess server;
    QNetworkAccessManager network;
    QTimer sampler;
    Account victim;
    qint64 idleKiB = 0;
    qint64 peakKiB = 0;
    qint64 idleVictimMs = 1;
    bool freshConnections = false;
    std::vector<qint64> victimTimes;
    int refused = 0;
};

// A raw connection, from `from` when given, that keeps what it receives
// unless told to stop reading. It connects without blocking the event loop:
// what is written first goes out once it is connected.
class Raw {
public:
    Raw(const QString& baseUrl, const QHostAddress& from = {})
    {
        const QUrl url(baseUrl);
        if (!from.isNull())
            socket.bind(from, 0);
        QObject::connect(&socket, &QTcpSocket::connected, [this] { connected = true; });
        socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
        reading = QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
    }
    // Has connected, and is still open or was never refused at once.
    bool settled() const { return connected || socket.state() == QAbstractSocket::UnconnectedState; }
    void stopReading()
    {
        QObject::disconnect(reading);
        socket.setReadBufferSize(8 * 1024);
    }
    bool open() const { return socket.state() == QAbstractSocket::ConnectedState; }

    QTcpSocket socket;
    QByteArray received;
    QMetaObject::Connection reading;
    bool connected = false;
};

QByteArray rawRequest(const QByteArray& key, const QByteArray& method, const QByteArray& target,
                      const QByteArray& body = {}, const QString& token = {},
                      const QByteArray& contentType = "application/json", qint64 declared = -1)
{
    QByteArray text = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + key + "\r\n";
    if (!token.isEmpty())
        text += "Authorization: Bearer " + token.toUtf8() + "\r\n";
    if (!body.isEmpty() || declared >= 0) {
        text += "Content-Type: " + contentType + "\r\nContent-Length: "
                + QByteArray::number(declared >= 0 ? declared : body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

QString websocketUrl(const QString& baseUrl, const QString& key)
{
    QString ws = baseUrl;
    ws.replace(0, 4, QStringLiteral("ws"));
    return ws + QStringLiteral("/realtime/v1/websocket?apikey=") + key + QStringLiteral("&vsn=1.0.0");
}

QString frame(const QString& topic, const QString& event, const QJsonObject& payload, const QString& ref)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"topic", topic}, {"event", event}, {"payload", payload},
                                                       {"ref", ref}, {"join_ref", ref}})
                                 .toJson(QJsonDocument::Compact));
}

// 1. Two sockets of one account, each joining 100 channels of 100 bindings
// filtered by 100 conversations (about 390 KB a join); a message inserted
// meanwhile is the victim's request. Then the sockets close.
void BM_JoinsOfManyBindings(benchmark::State& state)
{
    for (auto _ : state) {
        Arena arena;
        if (!arena.start(state))
            return;
        arena.victim = arena.signUp("victim");
        const Account partner = arena.signUp("partner");
        const Account attacker = arena.signUp("attacker");
        const QString conversation = arena.conversation(partner, {partner, arena.victim});
        arena.measureIdle();
        QStringList quoted;
        for (int i = 0; i < 100; ++i)
            quoted.append('"' + uuid() + '"');
        QJsonArray bindings;
        for (int i = 0; i < 100; ++i)
            bindings.append(QJsonObject{{"event", "INSERT"}, {"schema", "public"}, {"table", "messages"},
                                        {"filter", "conversation_id=in.(" + quoted.join(',') + ")"}});
        const QJsonObject join{{"config", QJsonObject{{"postgres_changes", bindings}}}, {"access_token", attacker.token}};
        // Each socket sends its next join once the last is answered, as a
        // client that reads does.
        std::vector<std::unique_ptr<QWebSocket>> sockets;
        int replies = 0;
        for (int s = 0; s < 2; ++s) {
            sockets.push_back(std::make_unique<QWebSocket>());
            QWebSocket* socket = sockets.back().get();
            auto sent = std::make_shared<int>(0);
            QObject::connect(socket, &QWebSocket::textMessageReceived, [&, socket, sent](const QString& text) {
                if (!text.contains(QLatin1String("\"phx_reply\"")))
                    return;
                ++replies;
                if (*sent < 100) {
                    socket->sendTextMessage(
                        frame(QStringLiteral("realtime:room_%1").arg(*sent), "phx_join", join, QString::number(*sent)));
                    ++*sent;
                }
            });
            socket->open(QUrl(websocketUrl(arena.server.url(), arena.server.anonKey())));
        }
        spinUntil([&] {
            return std::all_of(sockets.begin(), sockets.end(),
                               [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
        });
        for (auto& socket : sockets)   // answered as unmatched: the first turn
            socket->sendTextMessage(frame(QStringLiteral("phoenix"), "heartbeat", {}, QStringLiteral("h")));
        spinUntil([&] { return replies >= 202; }, 120000);
        // The victim's request: a message of the partner's, inserted.
        for (int i = 0; i < 10; ++i) {
            const QJsonObject row{{"id", uuid()}, {"conversation_id", conversation}, {"sender_id", partner.id},
                                  {"content", ""}, {"encrypted_content", "Y2lwaGVy"}, {"is_encrypted", true},
                                  {"message_type", "text"}, {"status", "sent"}};
            const Reply inserted = arena.sendJson("POST", "/rest/v1/messages", row, partner.token);
            arena.victimTimes.push_back(inserted.ms);
            arena.refused += inserted.status == 201 ? 0 : 1;
        }
        const qint64 heldKiB = residentKiB(arena.server.pid());
        sockets.clear();
        QDeadlineTimer settle(5000);
        spinUntil([&] { return settle.hasExpired(); }, 6000);
        state.counters["server_rss_held_mib"] = heldKiB / 1024.0;
        state.counters["server_rss_after_close_mib"] = residentKiB(arena.server.pid()) / 1024.0;
        state.counters["joins_answered"] = replies;
        arena.report(state);
    }
}
BENCHMARK(BM_JoinsOfManyBindings)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 2. A conversation with its creator alone, 20 messages of 4 MiB; four
// connections ask for all of them and never read.
void BM_LargeAnswersNobodyReads(benchmark::State& state)
{
    for (auto _ : state) {
        Arena arena;
        if (!arena.start(state))
            return;
        arena.victim = arena.signUp("victim");
        const Account hoarder = arena.signUp("hoarder");
        const QString conversation = arena.conversation(hoarder, {hoarder});
        const QString bulk(4 * kMiB - 64 * 1024, QLatin1Char('A'));
        for (int i = 0; i < 20; ++i) {
            const QJsonObject row{{"id", uuid()}, {"conversation_id", conversation}, {"sender_id", hoarder.id},
                                  {"content", ""}, {"encrypted_content", bulk}, {"is_encrypted", true},
                                  {"message_type", "text"}, {"status", "sent"}};
            arena.sendJson("POST", "/rest/v1/messages", row, hoarder.token);
        }
        arena.measureIdle();
        arena.idleKiB = residentKiB(arena.server.pid());
        arena.peakKiB = arena.idleKiB;
        const QByteArray ask = rawRequest(arena.server.anonKey().toUtf8(), "GET",
                                          "/rest/v1/messages?select=encrypted_content&conversation_id=eq."
                                              + conversation.toUtf8(),
                                          {}, hoarder.token);
        std::vector<std::unique_ptr<Raw>> readers;
        for (int i = 0; i < 4; ++i) {
            readers.push_back(std::make_unique<Raw>(arena.server.url(), kAttacker));
            readers.back()->stopReading();
            readers.back()->socket.write(ask + ask + ask);
        }
        QElapsedTimer attack;
        attack.start();
        arena.probeWhile([&] { return attack.elapsed() < 10000; }, 60000);
        arena.report(state);
    }
}
BENCHMARK(BM_LargeAnswersNobodyReads)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 3. A 3 MB display name and, twice, a 4 KB pattern of 2000 "a_" against
// it, as far as the server lets each in.
void BM_LongPatternSearch(benchmark::State& state)
{
    for (auto _ : state) {
        Arena arena;
        if (!arena.start(state))
            return;
        arena.victim = arena.signUp("victim");
        const Account searcher = arena.signUp("searcher");
        arena.measureIdle();
        const Reply named = arena.sendJson("PATCH", "/rest/v1/profiles?id=eq." + searcher.id,
                                           QJsonObject{{"display_name", QString(3000000, QLatin1Char('a'))}},
                                           searcher.token);
        const QString pattern = "*" + QString("a_").repeated(2000) + "b*";
        int searches = 0;
        int refusedSearches = 0;
        Raw searching(arena.server.url(), kAttacker);
        const QByteArray search = rawRequest(arena.server.anonKey().toUtf8(), "GET",
                                             "/rest/v1/profiles?select=id&display_name=ilike."
                                                 + QUrl::toPercentEncoding(pattern),
                                             {}, searcher.token);
        const auto next = [&] {
            searching.received.clear();
            searching.socket.write(search);
        };
        QObject::connect(&searching.socket, &QTcpSocket::readyRead, [&] {
            if (searching.received.contains("\r\n\r\n")) {
                ++searches;
                refusedSearches += searching.received.startsWith("HTTP/1.1 400") ? 1 : 0;
                if (searches < 2)
                    next();
            }
        });
        next();
        arena.probeWhile([&] { return searches < 2 && searching.open(); }, 120000);
        state.counters["name_write_status"] = named.status;
        state.counters["searches_refused"] = refusedSearches;
        arena.report(state);
    }
}
BENCHMARK(BM_LongPatternSearch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 4. 520 raw connections from one address that send nothing, each opened
// again when the server ends it, while the victim asks, each time on a new
// connection.
void BM_EveryConnectionFromOneAddress(benchmark::State& state)
{
    for (auto _ : state) {
        Arena arena;
        if (!arena.start(state))
            return;
        arena.victim = arena.signUp("victim");
        arena.freshConnections = true;   // each read needs a free slot
        arena.measureIdle();
        // Each connection the server ends is opened again a moment later,
        // so that every slot it frees is taken.
        std::vector<std::unique_ptr<Raw>> held(520);
        int refusedHeld = 0;
        bool attacking = true;
        std::function<void(std::size_t)> hold = [&](std::size_t i) {
            held[i] = std::make_unique<Raw>(arena.server.url(), kAttacker);
            QObject::connect(&held[i]->socket, &QTcpSocket::disconnected, [&, i] {
                refusedHeld += held[i]->received.startsWith("HTTP/1.1 503") ? 1 : 0;
                if (attacking)
                    QTimer::singleShot(50, [&, i] { if (attacking) hold(i); });
            });
        };
        for (std::size_t i = 0; i < held.size(); ++i)
            hold(i);
        spinUntil([&] { return std::all_of(held.begin(), held.end(), [](const auto& raw) { return raw->settled(); }); });
        QElapsedTimer attack;
        attack.start();
        arena.probeWhile([&] { return attack.elapsed() < 3000; }, 30000);
        attacking = false;
        state.counters["attacker_connections_refused"] = refusedHeld;
        arena.report(state);
    }
}
BENCHMARK(BM_EveryConnectionFromOneAddress)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 5. Twenty broadcasts of 1 MB at once to the victim's public topic, from
// an account that shares nothing with the victim, while the victim's socket
// reads as a client does.
void BM_LargeBroadcastsToAnotherUsersTopic(benchmark::State& state)
{
    for (auto _ : state) {
        Arena arena;
        if (!arena.start(state))
            return;
        arena.victim = arena.signUp("victim");
        const Account stranger = arena.signUp("stranger");
        arena.measureIdle();
        QWebSocket socket;
        bool joined = false;
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [&](const QString& text) { joined = joined || text.contains(QLatin1String("\"ok\"")); });
        socket.open(QUrl(websocketUrl(arena.server.url(), arena.server.anonKey())));
        spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; });
        socket.sendTextMessage(frame("realtime:messages_" + arena.victim.id, "phx_join",
                                     QJsonObject{{"config", QJsonObject{{"postgres_changes", QJsonArray{}}}},
                                                 {"access_token", arena.victim.token}},
                                     "1"));
        spinUntil([&] { return joined; });
        const QJsonObject message{{"topic", "messages_" + arena.victim.id}, {"event", "INSERT"},
                                  {"payload", QJsonObject{{"fill", QString(1000000, QLatin1Char('b'))}}},
                                  {"private", false}};
        const QByteArray body = QJsonDocument(QJsonObject{{"messages", QJsonArray{message}}}).toJson(QJsonDocument::Compact);
        std::vector<std::unique_ptr<Raw>> senders;
        for (int i = 0; i < 20; ++i) {
            senders.push_back(std::make_unique<Raw>(arena.server.url(), kAttacker));
            senders.back()->socket.write(
                rawRequest(arena.server.anonKey().toUtf8(), "POST", "/realtime/v1/api/broadcast", body, stranger.token));
        }
        QElapsedTimer attack;
        attack.start();
        arena.probeWhile([&] { return attack.elapsed() < 3000; }, 30000);
        int accepted = 0;
        for (const auto& sender : senders)
            accepted += sender->received.startsWith("HTTP/1.1 202") ? 1 : 0;
        state.counters["broadcasts_accepted"] = accepted;
        state.counters["victim_socket_closed"] = socket.state() == QAbstractSocket::ConnectedState ? 0 : 1;
        arena.report(state);
    }
}
BENCHMARK(BM_LargeBroadcastsToAnotherUsersTopic)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 6. Ten wrong passwords for the victim's e-mail from the victim's own
// address, then thirty for unknown e-mails; the victim's request is its
// own sign-in with the right password, then another account's.
void BM_WrongPasswordsForAnotherUsersEmail(benchmark::State& state)
{
    for (auto _ : state) {
        Arena arena;
        if (!arena.start(state))
            return;
        arena.victim = arena.signUp("victim");
        const Account other = arena.signUp("other");
        arena.measureIdle();
        const auto signIn = [&](const QString& email, const QString& password) {
            return arena.sendJson("POST", "/auth/v1/token?grant_type=password",
                                  QJsonObject{{"email", email}, {"password", password}});
        };
        for (int i = 0; i < 10; ++i)
            signIn(arena.victim.email, QStringLiteral("guess%1").arg(i));
        const Reply own = signIn(arena.victim.email, "secret123");
        for (int i = 0; i < 30; ++i)
            signIn(QStringLiteral("nobody%1@yorv.chat").arg(i), "secret123");
        const Reply others = signIn(other.email, "secret123");
        for (const Reply& reply : {own, others}) {
            arena.victimTimes.push_back(reply.ms);
            arena.refused += reply.status == 200 ? 0 : 1;
        }
        state.counters["own_sign_in_status"] = own.status;
        state.counters["own_sign_in_ms"] = double(own.ms);
        state.counters["other_sign_in_status"] = others.status;
        state.counters["other_sign_in_ms"] = double(others.ms);
        arena.report(state);
    }
}
BENCHMARK(BM_WrongPasswordsForAnotherUsersEmail)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 7. Three accounts declare uploads of 110, 110 and 36 MiB and send 8 KiB
// a second; the victim's request is a 1 MiB upload of its own.
void BM_SlowDeclaredUploads(benchmark::State& state)
{
    for (auto _ : state) {
        Arena arena;
        if (!arena.start(state))
            return;
        arena.victim = arena.signUp("victim");
        arena.measureIdle();
        std::vector<std::unique_ptr<Raw>> bodies;
        for (const qint64 declared : {110 * kMiB, 110 * kMiB, 36 * kMiB}) {
            const Account holder = arena.signUp("holder");
            bodies.push_back(std::make_unique<Raw>(arena.server.url(), kAttacker));
            bodies.back()->socket.write(
                rawRequest(arena.server.anonKey().toUtf8(), "POST",
                           "/storage/v1/object/media_files/encrypted_video_messages/" + holder.id.toUtf8() + "/"
                               + uuid().toUtf8() + ".enc",
                           QByteArray(8 * 1024, 'x'), holder.token, "application/octet-stream", declared));
        }
        QTimer drip;
        drip.setInterval(1000);
        QObject::connect(&drip, &QTimer::timeout, [&] {
            for (auto& body : bodies) {
                if (body->open())
                    body->socket.write(QByteArray(8 * 1024, 'x'));
            }
        });
        drip.start();
        spinUntil([&] { return std::all_of(bodies.begin(), bodies.end(), [](const auto& b) { return b->connected; }); });
        QDeadlineTimer settle(1000);
        spinUntil([&] { return settle.hasExpired(); }, 2000);
        int uploads = 0;
        for (int i = 0; i < 3; ++i) {
            const Reply stored = arena.send("POST",
                                            "/storage/v1/object/media_files/encrypted_video_messages/" + arena.victim.id
                                                + "/" + uuid() + ".enc",
                                            QByteArray(kMiB, 'v'), arena.victim.token, "application/octet-stream");
            arena.victimTimes.push_back(stored.ms);
            arena.refused += stored.status == 200 ? 0 : 1;
            uploads += stored.status == 200 ? 1 : 0;
        }
        // How long the slow bodies stay open, up to a minute.
        QElapsedTimer held;
        held.start();
        spinUntil([&] { return std::none_of(bodies.begin(), bodies.end(), [](const auto& b) { return b->open(); }); },
                  60000);
        state.counters["victim_uploads_stored"] = uploads;
        state.counters["slow_bodies_held_s"] = held.elapsed() / 1000.0;
        arena.report(state);
    }
}
BENCHMARK(BM_SlowDeclaredUploads)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 8. 200 sign-up loops for 10 s from one address, under the server's own
// sign-up limit, while the victim reads.
void BM_SignUpCrowd(benchmark::State& state)
{
    for (auto _ : state) {
        // The server's default, which the test support otherwise lifts.
        Arena arena({{QStringLiteral("YORV_SIGN_UP_LIMIT"), QStringLiteral("30")}});
        if (!arena.start(state))
            return;
        arena.victim = arena.signUp("victim");
        arena.measureIdle();
        const QByteArray key = arena.server.anonKey().toUtf8();
        int created = 0;
        int limited = 0;
        int serial = 0;
        QElapsedTimer attack;
        attack.start();
        struct Loop {
            std::unique_ptr<Raw> raw;
        };
        std::vector<Loop> loops(200);
        std::function<void(Loop&)> start = [&](Loop& loop) {
            if (attack.elapsed() > 10000)
                return;
            loop.raw = std::make_unique<Raw>(arena.server.url());
            const QString name = QStringLiteral("crowd%1").arg(serial++);
            loop.raw->socket.write(rawRequest(
                key, "POST", "/auth/v1/signup",
                QJsonDocument(QJsonObject{{"email", name + "@yorv.chat"}, {"password", "secret123"},
                                          {"data", QJsonObject{{"username", name}}}})
                    .toJson(QJsonDocument::Compact)));
            Raw* raw = loop.raw.get();
            QObject::connect(&raw->socket, &QTcpSocket::readyRead, [&, raw, &loop = loop] {
                if (!raw->received.contains("\r\n\r\n") || raw->received.isEmpty())
                    return;
                created += raw->received.startsWith("HTTP/1.1 200") ? 1 : 0;
                limited += raw->received.startsWith("HTTP/1.1 429") ? 1 : 0;
                raw->received.clear();
                QTimer::singleShot(0, [&] { start(loop); });
            });
        };
        for (Loop& loop : loops)
            start(loop);
        arena.probeWhile([&] { return attack.elapsed() < 10000; }, 60000);
        state.counters["accounts_created"] = created;
        state.counters["sign_ups_limited"] = limited;
        arena.report(state);
        loops.clear();
    }
}
BENCHMARK(BM_SignUpCrowd)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
