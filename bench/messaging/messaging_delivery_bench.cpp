// Send to "delivered" over loopback. A is this process (its message service,
// store and keys), B a headless peer process (yorv_e2e_peer) whose engine
// stores each text and acknowledges it. Per message: from A's sendMessage
// until A's own stored row reads "delivered", found by polling that row in
// A's store once a millisecond. Interleaved with each message, the bare
// realtime round trip of the same run: a row inserted by one plain backend
// client until the postgres_changes INSERT reaches another client's channel
// (as bench/backend does). Reported as medians, 99th percentiles and the
// ratio of the medians, with the floor beside them: the 50 ms acknowledgement
// debounce plus the bare round trip.

#include "bench/support/bench_support.h"
#include "messaging_bench_support.h"

#include "backend/supabase_client.h"
#include "e2e_peer_process.h"
#include "providers/message_service_provider.h"
#include "providers/provider_scope.h"
#include "services/messaging/ack_batching_service.h"
#include "services/messaging/message_service.h"
#include "services/store/database_service.h"
#include "tests/support/local_backend_process.h"
#include "utils/uuid.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QSet>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace yorv::backend;
using yorv::bench::spinUntil;

namespace {

// Applies separately to the wait for the "delivered" mark and to the wait for the bare change
// event, so one pair of measurements can wait up to twice this long.
constexpr int kPerMessageDeadlineMs = 30000;
// Checked between messages, so a pair already started still finishes. Spread over 1,000 messages
// it allows an average of 420 ms per pair; a slower run ends early with fewer samples.
constexpr qint64 kRunBudgetMs = 420000; // the whole run stops after this

// Two plain backend clients sharing one conversation; B listens for INSERTs.
struct RawPair {
    std::unique_ptr<SupabaseClient> a;
    std::unique_ptr<SupabaseClient> b;
    QString aId;
    QString conversation;
    std::shared_ptr<RealtimeChannel> channel;
    // Ids of the rows whose INSERT event has reached b. The channel callback adds them and
    // roundTrip() takes its own id out again.
    QSet<QString> arrived;

    // Makes a separate client instance instead of using the process-wide one, so this pair does
    // not replace the session that the message service runs on.
    static std::unique_ptr<SupabaseClient> client(const yorv::test::LocalBackendProcess& server)
    {
        SupabaseOptions options;
        options.url = QUrl(server.url());
        options.anonKey = server.anonKey();
        return std::make_unique<SupabaseClient>(options);
    }

    // Blocks until the sign-up is answered. An empty string means failure, which start() checks
    // for both accounts.
    static QString signUp(SupabaseClient& client, const QString& name)
    {
        const QJsonObject metadata{{QStringLiteral("username"), name}};
        const auto session = QCoro::waitFor(client.auth().signUp(name + QStringLiteral("@chat.example"),
                                                                  QStringLiteral("secret-pass"), metadata));
        return session.ok() ? session->user.id : QString();
    }

    // Returns an empty string on success, otherwise the error text. Each step needs the one
    // before: the member rows need both user ids and the conversation id, and the channel filter
    // needs the conversation id.
    QString start(const yorv::test::LocalBackendProcess& server)
    {
        a = client(server);
        b = client(server);
        const QString suffix = Uuid::generateV4().left(8);
        aId = signUp(*a, QStringLiteral("rawa") + suffix);
        const QString bId = signUp(*b, QStringLiteral("rawb") + suffix);
        if (aId.isEmpty() || bId.isEmpty())
            return QStringLiteral("raw sign-up failed");
        const QJsonObject conversationRow{{QStringLiteral("is_group"), false}};
        const auto created = QCoro::waitFor(
            a->from(QStringLiteral("conversations")).insert(conversationRow).select(QStringLiteral("id")).single().execute());
        if (!created.ok())
            return created.error().toString();
        conversation = created->object().value(QStringLiteral("id")).toString();
        QJsonArray members;
        members.append(QJsonObject{{QStringLiteral("conversation_id"), conversation}, {QStringLiteral("user_id"), aId}});
        members.append(QJsonObject{{QStringLiteral("conversation_id"), conversation}, {QStringLiteral("user_id"), bId}});
        const auto joined = QCoro::waitFor(a->from(QStringLiteral("participants")).insert(members).execute());
        if (!joined.ok())
            return joined.error().toString();
        channel = b->channel(QStringLiteral("messages_") + bId);
        // The filter keeps the messages of the measured conversation out of the arrived set. The
        // callback captures this, so the object must stay at one address while the channel can
        // still deliver; Setup holds it as a member and is itself heap-allocated.
        channel->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("messages"),
                                    PostgresChangesBinding::inFilter(QStringLiteral("conversation_id"), {conversation})},
                                   [this](const PostgresChangeEvent& change) {
                                       arrived.insert(change.record.value(QStringLiteral("id")).toString());
                                   });
        // Waiting for the subscription here means that the first roundTrip() cannot insert its row
        // before the channel is listening.
        const auto subscribed = QCoro::waitFor(channel->subscribe());
        return subscribed.ok() ? QString() : subscribed.error().toString();
    }

    // One insert until its change event arrives; -1 when it did not.
    qint64 roundTrip()
    {
        // The id is chosen on this side, so the event can be recognised without waiting for the
        // insert's answer.
        const QString id = Uuid::generateV4();
        const QJsonObject row{{QStringLiteral("id"), id},
                              {QStringLiteral("conversation_id"), conversation},
                              {QStringLiteral("sender_id"), aId},
                              {QStringLiteral("content"), QString()},
                              {QStringLiteral("encrypted_content"), QStringLiteral("Y2lwaGVydGV4dCBvZiBhIHNob3J0IG1lc3NhZ2U=")},
                              {QStringLiteral("encryption_metadata"),
                               QJsonObject{{QStringLiteral("encrypted"), QStringLiteral("x")}, {QStringLiteral("iv"), QStringLiteral("aXY=")}}},
                              {QStringLiteral("is_encrypted"), true},
                              {QStringLiteral("message_type"), QStringLiteral("text")},
                              {QStringLiteral("status"), QStringLiteral("sent")}};
        QElapsedTimer timer;
        timer.start();
        // Not awaited yet: the change event may arrive before the insert's own answer, and it is
        // the event that ends the measurement.
        auto insert = a->from(QStringLiteral("messages")).insert(row).execute();
        if (!spinUntil([&] { return arrived.contains(id); }, kPerMessageDeadlineMs))
            return -1;
        // Read before the insert's answer is awaited, so any remaining wait for that answer does
        // not count. The task is still finished before returning, so it does not run on into the
        // next measurement.
        const qint64 elapsed = timer.nsecsElapsed();
        (void)QCoro::waitFor(std::move(insert));
        arrived.remove(id);
        return elapsed;
    }
};

// A's send of one text until its stored row is "delivered" (or later);
// -1 when the send failed or the mark did not come in time.
QCoro::Task<qint64> sendUntilDelivered(std::shared_ptr<MessageService> service, QString conversation, QString text)
{
    // Starts before the send, so all the work inside sendMessage counts towards the result, not
    // just the wait for the receipt.
    QElapsedTimer timer;
    timer.start();
    // Passed to the service as the message's id, which lets the loop below look up exactly this
    // row.
    const QString id = Uuid::generateV4();
    const bool sent = co_await service->sendMessage(text, conversation, id);
    if (!sent)
        co_return -1;
    // Starts once the send has returned, so it limits the polling and not the send itself.
    QDeadlineTimer deadline(kPerMessageDeadlineMs);
    while (!deadline.hasExpired()) {
        const std::optional<Message> row = co_await DatabaseService::instance().getMessageById(id);
        // "read" counts too, because the status may move past "delivered" between two polls.
        if (row && (row->status == QLatin1String("delivered") || row->status == QLatin1String("read")))
            co_return timer.nsecsElapsed();
        // Suspending instead of blocking lets the event loop run, which the service needs to take
        // in the receipt. The pause also limits the resolution: a mark can be noticed about a
        // millisecond late, plus the time of the store look-up.
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    }
    co_return -1;
}

// Holds everything one run needs. Members are destroyed in reverse order, so the raw clients and
// the service go before the peer, the peer before the backend, and the temporary folders last.
struct Setup {
    QTemporaryDir dirs;
    yorv::test::LocalBackendProcess server;
    std::unique_ptr<yorv::test::E2ePeer> b;
    std::shared_ptr<MessageService> service;
    QString conversation;
    RawPair raw;
    // Empty after a successful start(). The benchmark decides by this text and not by start()'s
    // return value.
    QString error;

    bool start()
    {
        if (!server.start()) {
            error = server.errorText();
            return false;
        }
        const QString suffix = Uuid::generateV4().left(8);
        b = std::make_unique<yorv::test::E2ePeer>(QStringLiteral("bob") + suffix, dirs.filePath(QStringLiteral("b")));
        if (!b->start(server.url(), server.anonKey())) {
            error = QStringLiteral("peer B did not start: ") + b->log().right(2000);
            return false;
        }
        // The peer keeps its data in folder "b" and this process in "a", so the two stores stay
        // separate and a status read here is A's own.
        yorv::bench::setUpProcessClient(dirs.filePath(QStringLiteral("a")));
        // signInProcessClient throws when the sign-up fails, and waitFor passes the exception on;
        // it becomes error text here so that the benchmark can be skipped with a reason.
        try {
            const QString aId = QCoro::waitFor(
                yorv::bench::signInProcessClient(server.url(), server.anonKey(), QStringLiteral("ann") + suffix));
            service = ProviderScope::root().read(messageServiceProvider).service();
            QCoro::waitFor(service->initialize());
            conversation = QCoro::waitFor(DatabaseService::instance().getOrCreateDirectChat(b->userId())).id;
            // The conversation was obtained after the service was initialised, so the subscription
            // is refreshed to cover it before the first message is sent.
            QCoro::waitFor(service->refreshConversationSubscription());
            // B opens its side with A's user id; an empty answer means that the expected "conv "
            // reply did not come.
            if (b->command(QStringLiteral("conv ") + aId, QStringLiteral("conv ")).isEmpty()) {
                error = QStringLiteral("peer B did not open the conversation");
                return false;
            }
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
            return false;
        }
        error = raw.start(server);
        return error.isEmpty();
    }
};

// Made by the first run, ended in main while the application still exists.
std::unique_ptr<Setup> g_setup;

// Picks the nearest rank without interpolating, and takes the vector by value because it sorts it.
// With 1,000 values, p = 0.99 gives 989.01 + 0.5, cut to index 989; p = 0.5 gives index 500, the
// upper of the two middle values. An empty input gives 0.
double percentile(std::vector<qint64> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return static_cast<double>(values[std::min(index, values.size() - 1)]);
}

// Sends the messages one at a time, each followed by a bare round trip, so both series meet the
// same machine load. A failed set-up stays in g_setup and is not tried again; its error skips the
// benchmark.
void BM_SendToDelivered(benchmark::State& state)
{
    if (!g_setup) {
        g_setup = std::make_unique<Setup>();
        g_setup->start();
    }
    Setup* s = g_setup.get();
    if (!s->error.isEmpty()) {
        state.SkipWithError(("setup failed: " + s->error.toStdString()).c_str());
        return;
    }
    // The number of messages within a single benchmark iteration, not a number of iterations.
    const int count = static_cast<int>(state.range(0));
    // Warm-up: first key fetches, profile lookups, connections.
    if (QCoro::waitFor(sendUntilDelivered(s->service, s->conversation, QStringLiteral("warm-up"))) < 0
        || s->raw.roundTrip() < 0) {
        state.SkipWithError("warm-up message was not delivered");
        return;
    }
    std::vector<qint64> delivered;
    std::vector<qint64> raw;
    delivered.reserve(count);
    raw.reserve(count);
    QElapsedTimer budget;
    budget.start();
    for (auto _ : state) {
        for (int i = 0; i < count && budget.elapsed() < kRunBudgetMs; ++i) {
            const qint64 d = QCoro::waitFor(
                sendUntilDelivered(s->service, s->conversation, QStringLiteral("benchmark text %1").arg(i)));
            const qint64 r = s->raw.roundTrip();
            // One missing measurement ends the run. Samples are stored in pairs below, so both
            // series always have the same length.
            if (d < 0 || r < 0) {
                state.SkipWithError(d < 0 ? "a message was not marked delivered in time" : "a change event did not arrive");
                return;
            }
            delivered.push_back(d);
            raw.push_back(r);
        }
        double total = 0;
        for (qint64 d : delivered)
            total += static_cast<double>(d);
        // Reports just the summed send-to-delivered times, converted from nanoseconds to seconds;
        // the interleaved bare round trips are left out of the iteration time.
        state.SetIterationTime(total / 1e9);
    }
    const double deliveredMedian = percentile(delivered, 0.5);
    const double rawMedian = percentile(raw, 0.5);
    state.counters["messages"] = static_cast<double>(delivered.size());
    state.counters["delivered_median_ms"] = deliveredMedian / 1e6;
    state.counters["delivered_p99_ms"] = percentile(delivered, 0.99) / 1e6;
    state.counters["raw_rt_median_ms"] = rawMedian / 1e6;
    state.counters["raw_rt_p99_ms"] = percentile(raw, 0.99) / 1e6;
    // The ratios fall back to 0 when there is no bare figure to divide by.
    state.counters["ratio_median"] = rawMedian > 0 ? deliveredMedian / rawMedian : 0;
    state.counters["ratio_p99"] = percentile(raw, 0.99) > 0 ? percentile(delivered, 0.99) / percentile(raw, 0.99) : 0;
    // What no engine can beat: the acknowledgement's debounce plus one bare
    // realtime round trip for the receipt.
    const double floorMs = AckBatchingService::kDebounceMs + rawMedian / 1e6;
    // With a 50 ms debounce and a bare median of 4 ms the floor is 54 ms; a delivered median of 81
    // ms then gives median_vs_floor 1.5.
    state.counters["floor_ms"] = floorMs;
    state.counters["median_vs_floor"] = floorMs > 0 ? (deliveredMedian / 1e6) / floorMs : 0;
}
// A single iteration keeps the library from repeating the whole message loop, and manual time
// makes it use the sum set above instead of wall time.
BENCHMARK(BM_SendToDelivered)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Must come before the application object, which picks its platform plugin on construction. A
    // value already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int result = yorv::bench::runBenchmarks(argc, argv);
    g_setup.reset();
    return result;
}
