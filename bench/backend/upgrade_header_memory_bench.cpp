// The server's memory under 100 connections that each send a request with
// an "Upgrade: websocket" header (and no other upgrade header), then push a
// chunked body that never ends. The guard must hold such connections to the
// limits of plain HTTP: Transfer-Encoding is refused and the connection
// closed, so the server's resident memory stays near its idle figure.
// Reported: the resident memory idle, at its peak while the bodies are
// pushed, and their ratio; the body bytes the server took in; and the
// connections still open when the push ends. Set YORV_LOCAL_BACKEND to
// measure another build of the server. All traffic is on loopback; each
// connection pushes at most 4 MiB and the run stops after 20 s.

#include "bench/support/bench_support.h"
#include "tests/support/local_backend_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpSocket>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using yorv::bench::residentKiB;
using yorv::bench::spinUntil;

constexpr int kSockets = 100;
constexpr qint64 kMaxPushBytes = 4LL * 1024 * 1024;
constexpr qint64 kHighWater = 256 * 1024;
constexpr int kPushMs = 20000;
constexpr int kSetUpMs = 30000;

// One connection: the upgrade-header request, its answer, then a chunked
// POST whose chunks are written as fast as the server reads them.
struct Pusher {
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray received;
    qint64 pushed = 0;
    bool pushing = false;

    bool answered() const { return received.contains("\r\n\r\n"); }
    bool open() const { return socket->state() == QAbstractSocket::ConnectedState; }
    void topUp(const QByteArray& chunk)
    {
        while (pushing && open() && pushed < kMaxPushBytes && socket->bytesToWrite() < kHighWater) {
            socket->write(chunk);
            pushed += chunk.size();
        }
    }
};

void BM_UpgradeHeaderWithEndlessChunkedBodies(benchmark::State& state)
{
    for (auto _ : state) {
        yorv::test::LocalBackendProcess server;
        if (!server.start()) {
            state.SkipWithError(server.errorText().toUtf8().constData());
            return;
        }
        const QUrl url(server.url());
        const QByteArray key = server.anonKey().toUtf8();
        const qint64 idleKiB = residentKiB(server.pid());

        std::vector<Pusher> pushers(kSockets);
        for (Pusher& p : pushers) {
            QObject::connect(p.socket.get(), &QTcpSocket::readyRead, [&p] { p.received += p.socket->readAll(); });
            p.socket->connectToHost(url.host(), static_cast<quint16>(url.port()));
        }
        const QByteArray upgradeHeader = "GET /x HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n";
        if (!spinUntil([&] {
                for (Pusher& p : pushers) {
                    if (p.socket->state() == QAbstractSocket::ConnectedState && p.socket->bytesToWrite() == 0
                        && p.received.isEmpty() && !p.pushing && p.pushed == 0) {
                        p.socket->write(upgradeHeader);
                        p.pushed = -1;   // head sent
                    }
                }
                for (const Pusher& p : pushers) {
                    if (!p.answered())
                        return false;
                }
                return true;
            }, kSetUpMs)) {
            state.SkipWithError("the upgrade-header requests were not answered");
            return;
        }
        const QByteArray chunkedHead = "POST /rest/v1/profiles HTTP/1.1\r\nHost: x\r\napikey: " + key
                                       + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        const QByteArray chunk = "1000\r\n" + QByteArray(4096, ' ') + "\r\n";
        for (Pusher& p : pushers) {
            p.pushed = 0;
            p.pushing = true;
            if (p.open())
                p.socket->write(chunkedHead);
            QObject::connect(p.socket.get(), &QTcpSocket::bytesWritten, [&p, &chunk] { p.topUp(chunk); });
            p.topUp(chunk);
        }
        qint64 peakKiB = idleKiB;
        QDeadlineTimer sample(100);
        spinUntil([&] {
            if (sample.hasExpired()) {
                peakKiB = std::max(peakKiB, residentKiB(server.pid()));
                sample.setRemainingTime(100);
            }
            for (const Pusher& p : pushers) {
                if (p.open() && p.pushed < kMaxPushBytes)
                    return false;
            }
            return true;
        }, kPushMs);
        // Sent before the server closed the connection or the cap was reached.
        peakKiB = std::max(peakKiB, residentKiB(server.pid()));
        qint64 accepted = 0;
        int stillOpen = 0;
        int refused = 0;
        for (const Pusher& p : pushers) {
            accepted += p.pushed - p.socket->bytesToWrite();
            stillOpen += p.open() ? 1 : 0;
            refused += p.received.contains("HTTP/1.1 411") ? 1 : 0;
        }
        state.SetIterationTime(1);
        state.counters["server_idle_rss_mib"] = idleKiB / 1024.0;
        state.counters["server_peak_rss_mib"] = peakKiB / 1024.0;
        state.counters["server_peak_over_idle"] = idleKiB > 0 ? double(peakKiB) / double(idleKiB) : 0;
        state.counters["body_mib_sent"] = accepted / (1024.0 * 1024.0);
        state.counters["connections_still_open"] = stillOpen;
        state.counters["chunked_refused_411"] = refused;
        for (Pusher& p : pushers)
            p.socket->abort();
        server.stop();
    }
}
BENCHMARK(BM_UpgradeHeaderWithEndlessChunkedBodies)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
