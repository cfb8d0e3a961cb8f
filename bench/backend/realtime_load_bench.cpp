// Realtime under load: 50 subscribers, each in its own conversation with a
// partner; the partners send 1,000 messages in all through the REST insert.
// Every subscriber must receive exactly its conversation's rows (none lost,
// none twice, none of another conversation). Reported: the median
// insert-to-event latency under that load against one pair alone measured
// in the same run (their ratio), and the server's resident memory, idle and
// at its peak. All traffic is on loopback; the run is bounded in count and
// time.

#include "bench/support/bench_support.h"
#include "backend/supabase_client.h"
#include "tests/support/local_backend_process.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace yorv::backend;

namespace {

using yorv::bench::residentKiB;

// One shared setup builds a server and kPairs + 1 signed-in pairs, then the benchmark drives it in
// two phases: the extra last pair alone, then the first kPairs together. Senders note each
// message's id, pair and start time in a shared Ledger, and the subscription callbacks append
// arrivals and latencies to the same Ledger. Setup has to finish before the first send, because
// each subscription must already be live. After the load phase the benchmark compares the ids each
// subscriber received with the pair that sent them.
constexpr int kPairs = 50;
// Must divide evenly by kPairs: each pair sends kMessages / kPairs in integer arithmetic, here
// 1000 / 50 = 20, and the loss count and insert rate assume the shares add up to the full total.
constexpr int kMessages = 1000;
constexpr int kAloneMessages = 60;
// Two minutes for each wait, not for the whole run: the baseline and load phases each get their
// own deadline.
constexpr int kDeadlineMs = 120000;

bool spinUntil(const std::function<bool()>& condition, int deadlineMs = kDeadlineMs)
{
    return yorv::bench::spinUntil(condition, deadlineMs);
}

// Blocks the caller while an event loop keeps running, so network replies can still arrive. Setup
// uses it to make its steps strictly sequential; the senders use co_await instead so that they can
// overlap.
template <typename T>
T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Takes its argument by value because it sorts, leaving the ledger's arrival order alone. For an
// even count it returns the upper of the two middle values: 60 samples give index 30, the 31st
// smallest. Empty input gives 0, which the ratio later checks for.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// What the run records: send start per message, and per subscriber the ids
// it received.
struct Ledger {
    // Sends and arrivals are both read from this one clock in this process, so their difference is
    // a latency without any clock synchronisation.
    QElapsedTimer clock;
    QHash<QString, qint64> sentAtNs;
    QHash<QString, int> conversationOf;   // message id -> pair index
    // Grows across both phases and is never cleared, so a phase measures its progress against the
    // sizes it saw at its start.
    std::vector<QList<QString>> received;  // per pair
    // Holds the current phase only; sendAndDeliver empties it first, so the median must be taken
    // before the next phase begins.
    std::vector<double> latenciesUs;
    int failedInserts = 0;
};

// Movable because the clients sit behind unique_ptr: their addresses stay the same when the vector
// grows, and a running sender can hold a raw partner pointer.
struct Pair {
    std::unique_ptr<SupabaseClient> subscriber;
    std::unique_ptr<SupabaseClient> partner;
    QString subscriberId;
    QString partnerId;
    QString conversation;
    std::shared_ptr<RealtimeChannel> channel;
};

// Apart from the ids, every row is identical, so payload size does not vary between the baseline
// and the load.
QJsonObject messageRow(const QString& id, const QString& conversation, const QString& sender)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("conversation_id"), conversation},
            {QStringLiteral("sender_id"), sender},
            {QStringLiteral("content"), QString()},
            {QStringLiteral("encrypted_content"), QStringLiteral("Y2lwaGVydGV4dCBvZiBhIHNob3J0IG1lc3NhZ2U=")},
            {QStringLiteral("encryption_metadata"),
             QJsonObject{{QStringLiteral("encrypted"), QStringLiteral("x")}, {QStringLiteral("iv"), QStringLiteral("aXY=")}}},
            {QStringLiteral("is_encrypted"), true},
            {QStringLiteral("message_type"), QStringLiteral("text")},
            {QStringLiteral("status"), QStringLiteral("sent")}};
}

// One partner's share of the messages, one insert after the other.
QCoro::Task<void> sendMessages(SupabaseClient* partner, QString partnerId, QString conversation, int pairIndex,
                               int count, std::shared_ptr<Ledger> ledger)
{
    for (int i = 0; i < count; ++i) {
        const QString id = uuid();
        // Both entries are made before the insert is sent, since the realtime event can arrive
        // before the insert's own reply. Recorded later, such an event would find no start time
        // and leave no latency sample.
        ledger->conversationOf.insert(id, pairIndex);
        ledger->sentAtNs.insert(id, ledger->clock.nsecsElapsed());
        const auto inserted =
            co_await partner->from(QStringLiteral("messages")).insert(messageRow(id, conversation, partnerId)).execute();
        if (!inserted.ok())
            ++ledger->failedInserts;
    }
}

class LoadRun {
public:
    QString error;
    yorv::test::LocalBackendProcess server;
    std::vector<Pair> pairs;
    std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();

    std::unique_ptr<SupabaseClient> newClient() const
    {
        SupabaseOptions options;
        options.url = QUrl(server.url());
        options.anonKey = server.anonKey();
        return std::make_unique<SupabaseClient>(options);
    }

    // Returns the new user's id, or an empty string with the reason left in error. The random
    // suffix, the first 8 characters of a UUID, keeps names distinct between accounts that share a
    // prefix.
    QString signUp(SupabaseClient& client, const QString& prefix)
    {
        const QString name = prefix + uuid().left(8);
        const auto session = await(client.auth().signUp(name + QStringLiteral("@chat.example"), QStringLiteral("secret1"),
                                                        QJsonObject{{QStringLiteral("username"), name}}));
        if (!session.ok()) {
            error = session.error().toString();
            return {};
        }
        return session->user.id;
    }

    // Runs in dependency order: accounts, conversation, membership, then subscription. The pair
    // joins the list only after the subscription succeeds, so any failure leaves the list short,
    // which is how the benchmark detects a broken setup.
    bool makePair(int index, bool filtered)
    {
        Pair pair;
        pair.subscriber = newClient();
        pair.partner = newClient();
        pair.subscriberId = signUp(*pair.subscriber, QStringLiteral("sub"));
        pair.partnerId = signUp(*pair.partner, QStringLiteral("par"));
        if (pair.subscriberId.isEmpty() || pair.partnerId.isEmpty())
            return false;
        const auto created = await(pair.partner->from(QStringLiteral("conversations"))
                                       .insert(QJsonObject{{QStringLiteral("is_group"), false}})
                                       .select(QStringLiteral("id")).single().execute());
        if (!created.ok()) {
            error = created.error().toString();
            return false;
        }
        pair.conversation = created->object().value(QStringLiteral("id")).toString();
        const auto joined = await(pair.partner->from(QStringLiteral("participants"))
                                      .insert(QJsonArray{QJsonObject{{QStringLiteral("conversation_id"), pair.conversation},
                                                                     {QStringLiteral("user_id"), pair.partnerId}},
                                                         QJsonObject{{QStringLiteral("conversation_id"), pair.conversation},
                                                                     {QStringLiteral("user_id"), pair.subscriberId}}})
                                      .execute());
        if (!joined.ok()) {
            error = joined.error().toString();
            return false;
        }
        // Half the subscribers name their conversation; the other half rely
        // on the access rules alone to see only their rows.
        const QString filter = filtered ? PostgresChangesBinding::inFilter(QStringLiteral("conversation_id"),
                                                                           {pair.conversation})
                                        : QString();
        pair.channel = pair.subscriber->channel(QStringLiteral("messages_") + pair.subscriberId);
        // The callback keeps its own share of the ledger and captures no reference to the local
        // pair, which is moved into the vector below.
        auto ledgerRef = ledger;
        pair.channel->onPostgresChanges(
            {QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("messages"), filter},
            [ledgerRef, index](const PostgresChangeEvent& change) {
                const QString id = change.record.value(QStringLiteral("id")).toString();
                ledgerRef->received[index].append(id);
                const auto sent = ledgerRef->sentAtNs.constFind(id);
                // An id with no recorded send still counts as received but gives no latency.
                // Nanoseconds divided by 1e3 give microseconds.
                if (sent != ledgerRef->sentAtNs.constEnd())
                    ledgerRef->latenciesUs.push_back(double(ledgerRef->clock.nsecsElapsed() - *sent) / 1e3);
            });
        const auto subscribed = await(pair.channel->subscribe());
        if (!subscribed.ok()) {
            error = subscribed.error().toString();
            return false;
        }
        pairs.push_back(std::move(pair));
        return true;
    }

    bool start()
    {
        if (!server.start()) {
            error = server.errorText();
            return false;
        }
        ledger->clock.start();
        // Sized before any pair subscribes, because the callbacks index this vector directly. The
        // slot past kPairs belongs to the baseline pair.
        ledger->received.resize(kPairs + 1);
        for (int i = 0; i < kPairs + 1; ++i) {
            if (!makePair(i, i % 2 == 0))
                return false;
        }
        return true;
    }

    // Sends `perPair[i]` messages for each pair at once and waits until
    // every one is delivered (or the deadline passes).
    bool sendAndDeliver(const std::vector<int>& perPair, qint64* peakKiB)
    {
        ledger->latenciesUs.clear();
        std::vector<QCoro::Task<void>> senders;
        qsizetype expected = 0;
        std::vector<qsizetype> before;
        for (const auto& list : ledger->received)
            before.push_back(list.size());
        for (size_t i = 0; i < perPair.size(); ++i) {
            if (perPair[i] == 0)
                continue;
            expected += perPair[i];
            // Each task runs until its first suspension and then yields, so the pairs' inserts
            // overlap while those within one pair stay in sequence.
            senders.push_back(sendMessages(pairs[i].partner.get(), pairs[i].partnerId, pairs[i].conversation,
                                           static_cast<int>(i), perPair[i], ledger));
        }
        QTimer sampler;
        // Fires only while the event loop spins, which is what the waits below do; a rise and fall
        // between two 20 ms samples goes unseen.
        QObject::connect(&sampler, &QTimer::timeout, [&] { *peakKiB = std::max(*peakKiB, residentKiB(server.pid())); });
        sampler.start(20);
        const bool done = spinUntil([&] {
            qsizetype got = 0;
            for (size_t i = 0; i < ledger->received.size(); ++i)
                got += ledger->received[i].size() - before[i];
            // Arrivals alone are not enough: the last event may precede its insert's reply, and
            // failedInserts is final only once every sender is done. A duplicate can also fill in
            // for a lost row here, so the exact check is left to the benchmark.
            return got >= expected && std::all_of(senders.begin(), senders.end(), [](const auto& t) { return t.isReady(); });
        });
        // Stragglers (duplicates or leaks) would show up now.
        spinUntil([] { return false; }, 300);
        return done;
    }
};

LoadRun* run()
{
    static std::unique_ptr<LoadRun> instance = [] {
        auto created = std::make_unique<LoadRun>();
        // The result is not needed here: a failed start leaves fewer than kPairs + 1 pairs and a
        // message in error, and the caller checks for that. The static runs this setup once.
        created->start();
        return created;
    }();
    return instance.get();
}

void BM_RealtimeUnderLoad(benchmark::State& state)
{
    LoadRun* r = run();
    if (static_cast<int>(r->pairs.size()) != kPairs + 1) {
        state.SkipWithError(("setup failed: " + r->error.toStdString()).c_str());
        return;
    }
    for (auto _ : state) {
        // Idle means quiet but connected: all the pairs are already signed in and subscribed when
        // this is read.
        const qint64 idleKiB = residentKiB(r->server.pid());
        qint64 peakKiB = idleKiB;
        // Baseline: the last pair alone, the others silent.
        std::vector<int> alone(kPairs + 1, 0);
        alone[kPairs] = kAloneMessages;
        if (!r->sendAndDeliver(alone, &peakKiB)) {
            state.SkipWithError("baseline deliveries did not arrive");
            return;
        }
        const double aloneMedian = median(r->ledger->latenciesUs);
        // Load: 1,000 messages over the 50 conversations at once.
        std::vector<int> loaded(kPairs + 1, kMessages / kPairs);
        loaded[kPairs] = 0;
        QElapsedTimer wall;
        wall.start();
        const bool delivered = r->sendAndDeliver(loaded, &peakKiB);
        const double seconds = wall.nsecsElapsed() / 1e9;
        const double loadMedian = median(r->ledger->latenciesUs);

        // Exactly its own rows, each once, for every subscriber.
        int lost = 0, duplicated = 0, leaked = 0;
        for (int i = 0; i < kPairs; ++i) {
            const QList<QString>& got = r->ledger->received[i];
            const QSet<QString> unique(got.begin(), got.end());
            // For example, 21 arrivals with 20 distinct ids add one duplicate. Ownership is then
            // counted over the distinct ids, so a repeated row is not counted twice.
            duplicated += static_cast<int>(got.size() - unique.size());
            int own = 0;
            for (const QString& id : unique) {
                // The default of -1 matches no pair, so an id that no sender recorded counts as
                // leaked, just like a row from another pair's conversation.
                if (r->ledger->conversationOf.value(id, -1) == i)
                    ++own;
                else
                    ++leaked;
            }
            // Counts each missing row of the pair's share: 18 own ids out of 20 add 2.
            lost += kMessages / kPairs - own;
        }
        state.SetIterationTime(seconds);
        state.counters["delivered_all"] = delivered ? 1 : 0;
        state.counters["lost"] = lost;
        state.counters["duplicated"] = duplicated;
        state.counters["leaked"] = leaked;
        state.counters["failed_inserts"] = r->ledger->failedInserts;
        state.counters["median_load_us"] = loadMedian;
        state.counters["median_alone_us"] = aloneMedian;
        state.counters["latency_ratio"] = aloneMedian > 0 ? loadMedian / aloneMedian : 0;
        state.counters["inserts_per_s"] = kMessages / seconds;
        state.counters["server_idle_rss_mib"] = idleKiB / 1024.0;
        state.counters["server_peak_rss_mib"] = peakKiB / 1024.0;
        state.counters["server_peak_over_idle"] = idleKiB > 0 ? double(peakKiB) / double(idleKiB) : 0;
        if (lost || duplicated || leaked || !delivered)
            state.SkipWithError("subscribers did not receive exactly their rows");
    }
}
// One iteration is required because received ids accumulate: a second pass would find 40 own ids
// against a share of 20 and count -20 lost. Manual time makes the reported duration the load phase
// alone, without the baseline.
BENCHMARK(BM_RealtimeUnderLoad)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Must exist before the benchmarks run, since the timers, network calls and waits depend on
    // Qt's event loop.
    QCoreApplication app(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
