// The realtime subscription's heartbeat and reconnection, and the start's
// retries of the conversation list, on a clock the test drives: a scripted
// realtime server and scripted table queries, the real store.
#include "messaging_test_support.h"

#include "backend/supabase_client.h"
#include "services/messaging/message_service.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_phoenix.h"
#include "utils/logger.h"

#include <QJsonArray>

#include <memory>

using yorv::test::ManualClock;
using yorv::test::ScriptedPhoenix;
using yorv::test::runTask;
using yorv::test::waitUntil;
using namespace std::chrono_literals;

namespace {

const QString kMe = QStringLiteral("9a1e4c2b-1111-4c1d-8e2f-000000000001");
const QString kConversation = QStringLiteral("9a1e4c2b-2222-4c1d-8e2f-000000000002");

// Answers of the table queries by label, and the labels asked.
struct ScriptedQueries {
    // One entry for each call of answer(), failed answers included, in the order asked; a size
    // that has not changed means no query was asked in between.
    QStringList asked;
    bool heartbeatAnswers = true;
    int conversationFailures = 0; // the next loads of the list that fail
    QJsonArray conversations;

    // The label alone decides the answer, since the fixture drops the query that comes with it. A
    // label without a case of its own succeeds with an empty array, so unrelated loads of the
    // engine go through without rows.
    MessagingQueryResult answer(const QString& label)
    {
        asked.append(label);
        if (label == QLatin1String("heartbeat_check"))
            return heartbeatAnswers ? MessagingQueryResult(QJsonValue(QJsonArray{}))
                                    : MessagingQueryResult(yorv::backend::BackendError::network(QStringLiteral("offline")));
        if (label == QLatin1String("get_user_conversations") && conversationFailures > 0) {
            // Counts down once per failed load: with 3 set, three loads answer offline and the
            // fourth returns the conversations.
            --conversationFailures;
            return yorv::backend::BackendError::network(QStringLiteral("offline"));
        }
        if (label == QLatin1String("get_user_conversations"))
            return QJsonValue(conversations);
        return QJsonValue(QJsonArray{});
    }
    int count(const QString& label) const { return static_cast<int>(asked.count(label)); }
};

// The hook has to return a task, so this wraps a ready answer in one. The result is taken by value
// and so lives in the coroutine's frame, not in the caller's.
QCoro::Task<MessagingQueryResult> answered(MessagingQueryResult result)
{
    co_return result;
}

class HeartbeatTest : public yorv::test::MessagingStoreFixture {
protected:
    void SetUp() override
    {
        MessagingStoreFixture::SetUp();
        // The manual clock goes in before the client and the engine are built, so that the
        // engine's waits and timers land on it.
        clock = ManualClock::install();
        // The tests follow the engine through its log messages. The sink captures the fixture,
        // which is why TearDown() has to take it out again.
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) { log.append(entry.message); });
        yorv::backend::SupabaseOptions options;
        options.url = phoenix.url();
        options.anonKey = QStringLiteral("anon-key-for-tests-only");
        options.reconnectDelays = {50ms};
        options.realtimeReplyTimeout = 5000ms;
        client = std::make_unique<yorv::backend::SupabaseClient>(options);
        // The context gets a bare pointer, and the fixture keeps the ownership; the engine must
        // therefore be gone before the client is.
        context->client = [backend = client.get()] { return backend; };
        context->currentUserId = [] { return std::optional<QString>(kMe); };
        // The lambda holds its own share of the scripted queries, so it stays valid for as long as
        // the context keeps it. The call it is handed is ignored and no request leaves the
        // process.
        context->guardedQuery = [queries = queries](QString label, MessagingContext::RestCall, int,
                                                    std::chrono::milliseconds) {
            return answered(queries->answer(label));
        };
        phoenix.onMessage = [this](ScriptedPhoenix& peer, const yorv::backend::PhoenixMessage& message) {
            if (message.event != QLatin1String("phx_join"))
                return;
            // Recorded before the join is held or refused, so joins counts attempts, not
            // successes. A test that expects an unchanged size proves that nothing even tried to
            // join.
            joins.append(message);
            if (holdJoins) {
                heldJoins.append(message);
                return;
            }
            if (refuseJoins) {
                peer.reply(message, QStringLiteral("error"), {{QStringLiteral("reason"), QStringLiteral("Unauthorized")}});
                return;
            }
            // The reply gives the bindings the ids 1 and 2; activityNow() sends its row change
            // under id 2, so the two places must agree.
            peer.reply(message, QStringLiteral("ok"), ScriptedPhoenix::echo(message, {1, 2}));
            peer.subscribedToPostgres(message.topic);
        };
        engine = std::make_unique<MessageService>(*service, context, nullptr);
    }

    void TearDown() override
    {
        // The engine goes first because its context hands out a bare pointer to the client. The
        // sink goes before the fixture's log is destroyed, and the clock stays until engine and
        // client are gone.
        engine.reset();
        client.reset();
        Logger::setDeveloperLogSink(nullptr);
        clock.reset();
        MessagingStoreFixture::TearDown();
    }

    // Matches by prefix, so the length of the text sets how much is counted: "Attempting
    // reconnection" counts every attempt, while "(attempt 1)" with its closing bracket picks out
    // the first.
    int logged(const QString& start) const
    {
        return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const QString& l) { return l.startsWith(start); }));
    }
    // Compares the exact length of a pending wait: sleeping(2s) is false while just a 4 s wait is
    // pending.
    bool sleeping(std::chrono::milliseconds wait) const { return clock->pendingSleeps().contains(wait); }

    // A status change arrives on the joined channel now.
    void activityNow()
    {
        // Taken before sending, so that an update logged earlier cannot end the wait below.
        const int before = logged(QStringLiteral("🔔 REAL-TIME: Received message update"));
        // Goes to the topic of the latest join, so at least one join must have arrived before this
        // is called.
        phoenix.rowChange(joins.last().topic, {2}, QStringLiteral("UPDATE"),
                          {{QStringLiteral("id"), QStringLiteral("9a1e4c2b-3333-4c1d-8e2f-000000000003")},
                           {QStringLiteral("conversation_id"), kConversation},
                           {QStringLiteral("status"), QStringLiteral("read")}});
        // The message travels in real time while the manual clock stands still, so the activity
        // counts from the moment of the call. A failed ASSERT leaves just this helper, hence the
        // ASSERT_NO_FATAL_FAILURE around its calls.
        ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("🔔 REAL-TIME: Received message update")) > before; }));
    }

    ScriptedPhoenix phoenix;
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<yorv::backend::SupabaseClient> client;
    std::shared_ptr<ScriptedQueries> queries = std::make_shared<ScriptedQueries>();
    std::unique_ptr<MessageService> engine;
    // Every join received, whether answered, refused or held, oldest first.
    QList<yorv::backend::PhoenixMessage> joins;
    bool refuseJoins = false;
    bool holdJoins = false; // joins wait for answerHeldJoins()
    QList<yorv::backend::PhoenixMessage> heldJoins;
    QStringList log;

    // Gives the held joins the same success that onMessage gives at once, without looking at
    // refuseJoins. With nothing held it does nothing, so a test may call it in every case; the
    // list is cleared so that no join is answered twice.
    void answerHeldJoins()
    {
        for (const auto& join : std::as_const(heldJoins)) {
            phoenix.reply(join, QStringLiteral("ok"), ScriptedPhoenix::echo(join, {1, 2}));
            phoenix.subscribedToPostgres(join.topic);
        }
        heldJoins.clear();
    }
};

} // namespace

// Ticks every 30 s; up to 120 s without activity is healthy, a moment more
// runs the one-attempt test query, and its answer starts a reconnection.
TEST_F(HeartbeatTest, SilencePastTwoMinutesRunsTheCheckAndReconnects)
{
    runTask(engine->initialize());
    ASSERT_EQ(joins.size(), 1);
    // Activity comes 1 ms before the first tick. The ticks at 30, 60, 90 and 120 s then see 0.001,
    // 30.001, 60.001 and 90.001 s of silence, and the one at 150 s is over the limit by a single
    // millisecond.
    clock->advance(29999ms);
    ASSERT_NO_FATAL_FAILURE(activityNow());

    clock->advance(120000ms); // ticks at 30, 60, 90, 120 s
    EXPECT_EQ(logged(QStringLiteral("💚 HEARTBEAT: Subscription healthy")), 4);
    EXPECT_EQ(queries->count(QStringLiteral("heartbeat_check")), 0);
    clock->advance(1ms); // the tick at 150 s: 120.001 s of silence
    EXPECT_EQ(queries->count(QStringLiteral("heartbeat_check")), 1);
    EXPECT_EQ(logged(QStringLiteral("⚠️ HEARTBEAT: No subscription activity for 2 minutes")), 1);
    EXPECT_EQ(logged(QStringLiteral("🔄 RECONNECT: Attempting reconnection (attempt 1)")), 1);
    // The attempt is announced before its wait, so at this point the reconnection is still pending
    // and needs the next 2 s to join.
    EXPECT_TRUE(sleeping(2s));

    clock->advance(2s);
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("✅ RECONNECT: Subscription successfully reconnected")) == 1; }));
    // One join from the start and one from the reconnection.
    EXPECT_EQ(joins.size(), 2);
    // The new subscription starts a new heartbeat: healthy again.
    clock->advance(30s);
    EXPECT_EQ(queries->count(QStringLiteral("heartbeat_check")), 1);
}

TEST_F(HeartbeatTest, ExactlyTwoMinutesOfSilenceIsStillHealthy)
{
    runTask(engine->initialize());
    clock->advance(30s);
    // The activity falls just after the tick at 30 s, so the later ticks see whole multiples of 30
    // s: 30, 60, 90 and then exactly 120.
    ASSERT_NO_FATAL_FAILURE(activityNow());
    clock->advance(120s); // the tick at 150 s sees exactly 120 s
    EXPECT_EQ(logged(QStringLiteral("💚 HEARTBEAT: Subscription healthy (last activity 120s ago)")), 1);
    EXPECT_EQ(queries->count(QStringLiteral("heartbeat_check")), 0);
    // The tick at 180 s sees 150 s of silence, which is past the limit and runs the check.
    clock->advance(30s);
    EXPECT_EQ(queries->count(QStringLiteral("heartbeat_check")), 1);
}

// Attempts whose start fails wait 2, 4, 6, 8 and 10 s, each scheduled 30 s
// after the one before; after the fifth failure none is scheduled, and only
// a later heartbeat that finds the backend starts another (waiting 10 s).
TEST_F(HeartbeatTest, ReconnectionWaitsGrowAndStopAfterFiveFailures)
{
    runTask(engine->initialize());
    // Set after the start, whose own join has to succeed for a heartbeat to run at all.
    refuseJoins = true;
    // No activity arrives after the start, so the tick at 120 s still passes and the one at 150 s
    // asks the backend. That query must still be answered here, because its answer is what begins
    // the first attempt.
    clock->advance(150s);
    ASSERT_EQ(queries->count(QStringLiteral("heartbeat_check")), 1);
    // From now on the heartbeat's test finds the backend offline: only the
    // reconnection's own schedule runs.
    queries->heartbeatAnswers = false;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // Gives 2, 4, 6, 8 and 10 s. The fifth attempt reaches the cap by itself; the sixth, at
        // the end of the test, shows it, waiting 10 s and not 12.
        const std::chrono::seconds wait(std::min(2 * attempt, 10));
        EXPECT_EQ(logged(QStringLiteral("🔄 RECONNECT: Attempting reconnection (attempt %1)").arg(attempt)), 1);
        ASSERT_TRUE(sleeping(wait)) << attempt;
        clock->advance(wait);
        // The refusal comes back over the socket in real time, so it has to be waited for. The
        // count runs over all attempts, which is why it equals the attempt's number.
        ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("❌ RECONNECT: Failed to reconnect subscription")) == attempt; }))
            << attempt;
        if (attempt < 5) {
            ASSERT_TRUE(sleeping(30s)) << attempt;
            clock->advance(30s);
        }
    }
    EXPECT_FALSE(sleeping(30s));
    // Three heartbeat periods pass and the number of attempts stays at 5: neither the old schedule
    // nor an offline check adds one.
    clock->advance(90s);
    EXPECT_EQ(logged(QStringLiteral("🔄 RECONNECT: Attempting reconnection")), 5);
    EXPECT_GE(logged(QStringLiteral("📵 HEARTBEAT: Offline - will retry when connection restored")), 1);

    queries->heartbeatAnswers = true;
    // Any 30 s hold one tick of the heartbeat, and this one finds the backend again. The count of
    // attempts goes on at 6 and does not restart.
    clock->advance(30s);
    EXPECT_EQ(logged(QStringLiteral("🔄 RECONNECT: Attempting reconnection (attempt 6)")), 1);
    EXPECT_TRUE(sleeping(10s));
}

// A list that cannot be loaded is asked for again after 2, 4 and 8 s; after
// the third retry fails the channel listens without a filter.
TEST_F(HeartbeatTest, InitializeRetriesTheConversationListAfterTwoFourAndEightSeconds)
{
    const struct {
        // Includes the first load, not just the retries: 1 means the first retry succeeds, 3 that
        // the third does, and 4 that the first load and all three retries fail.
        int failures;
        QList<std::chrono::seconds> waits;
        QString outcome;
        bool filtered;
    } cases[] = {
        {1, {2s}, QStringLiteral("✅ Retry 1 succeeded - loaded 1 conversations"), true},
        {3, {2s, 4s, 8s}, QStringLiteral("✅ Retry 3 succeeded - loaded 1 conversations"), true},
        {4, {2s, 4s, 8s}, QStringLiteral("❌ CRITICAL: All retries failed for loading conversations"), false},
    };
    queries->conversations = QJsonArray{QJsonObject{{QStringLiteral("conversation_id"), kConversation}}};
    for (const auto& c : cases) {
        queries->conversationFailures = c.failures;
        const int joinsBefore = static_cast<int>(joins.size());
        // Kept as a running task, because initialize() now waits on the manual clock; running it
        // to its end here would block before the test could advance that clock.
        QCoro::Task<void> starting = engine->initialize();
        for (const std::chrono::seconds wait : c.waits) {
            // Compares the whole list, so a second wait pending beside the expected one fails too.
            ASSERT_TRUE(waitUntil([&] { return clock->pendingSleeps() == QList<std::chrono::milliseconds>{wait}; }))
                << c.failures << " " << wait.count();
            clock->advance(wait);
        }
        // Joins pile up over the cases that share this engine, so a new one is recognised by the
        // growth of the list.
        ASSERT_TRUE(waitUntil([&] { return joins.size() > joinsBefore; })) << c.failures;
        runTask(std::move(starting));
        EXPECT_EQ(logged(c.outcome), 1) << c.failures;
        const QJsonArray bindings = joins.last().payload.value(QStringLiteral("config")).toObject()
                                        .value(QStringLiteral("postgres_changes")).toArray();
        ASSERT_EQ(bindings.size(), 2) << c.failures;
        // Both bindings must agree. A binding without a filter reads as an empty string, which
        // does not contain the conversation's id.
        for (const QJsonValue& binding : bindings)
            EXPECT_EQ(binding.toObject().value(QStringLiteral("filter")).toString().contains(kConversation), c.filtered)
                << c.failures;
        // Lets the next case count its outcome from zero.
        log.clear();
    }
}

// A start or a reconnection still on its way when the service is disposed
// (the account signed out), or when the account is no longer signed in,
// ends there: no channel is joined or kept, no heartbeat or reconciliation
// timer runs, and nothing more is asked of the backend.
TEST_F(HeartbeatTest, WorkOnItsWayWhenTheAccountEndsOpensNothing)
{
    enum class Wait { conversationRetry, join, reconnection };
    enum class End { dispose, signOut };
    const struct {
        const char* name;
        Wait wait;
        End end;
    } cases[] = {
        {"disposed while the list is retried", Wait::conversationRetry, End::dispose},
        {"signed out while the list is retried", Wait::conversationRetry, End::signOut},
        {"disposed while the channel joins", Wait::join, End::dispose},
        {"disposed while a reconnection waits", Wait::reconnection, End::dispose},
    };
    // Shared with the hook by value, since the context keeps the hook after this function's locals
    // are gone.
    auto signedIn = std::make_shared<bool>(true);
    context->currentUserId = [signedIn] { return *signedIn ? std::optional<QString>(kMe) : std::nullopt; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *signedIn = true;
        // The join case leaves this set, and the reconnection case after it needs its first join
        // answered.
        holdJoins = false;
        // Each case gets a fresh engine, as the one before it was disposed or lost its account;
        // the assignment destroys the old one.
        engine = std::make_unique<MessageService>(*service, context, nullptr);
        std::optional<QCoro::Task<void>> starting;
        if (c.wait == Wait::reconnection) {
            runTask(engine->initialize());
            clock->advance(150s); // silence: the heartbeat starts a reconnection
            ASSERT_TRUE(sleeping(2s));
        } else {
            // A single failed load is enough to park the start in its first 2 s wait.
            queries->conversationFailures = c.wait == Wait::conversationRetry ? 1 : 0;
            holdJoins = c.wait == Wait::join;
            const int joinsBefore = static_cast<int>(joins.size());
            starting.emplace(engine->initialize());
            if (c.wait == Wait::join)
                ASSERT_TRUE(waitUntil([&] { return joins.size() > joinsBefore; }));
            else
                ASSERT_TRUE(waitUntil([&] { return sleeping(2s); }));
        }
        // Counted again once the work is parked, so the joins and queries of the setup do not
        // weigh in the checks below.
        const int joinsBefore = static_cast<int>(joins.size());
        const int asksBefore = static_cast<int>(queries->asked.size());
        // The reconnection case has already logged an active channel and a heartbeat, which would
        // spoil the counts of zero.
        log.clear();

        if (c.end == End::dispose)
            engine->dispose();
        else
            *signedIn = false;
        // In the join case the success arrives after the disposal, and the engine must not keep
        // that channel. In the other cases nothing is held.
        answerHeldJoins();
        // Ends the 2 s wait of the retry or the reconnection, so the parked work resumes and has
        // to notice that the account is gone.
        clock->advance(2s);
        // An interrupted start must still run to its end instead of staying suspended.
        if (starting)
            runTask(std::move(*starting));
        // Long enough for four ticks of a 30 s heartbeat, had one been left running.
        clock->advance(120s);

        EXPECT_EQ(joins.size(), joinsBefore);
        EXPECT_EQ(queries->asked.size(), asksBefore) << queries->asked.join(' ').toStdString();
        EXPECT_TRUE(engine->channelTopic().isEmpty()) << engine->channelTopic().toStdString();
        EXPECT_EQ(clock->activeTimers(), 0);
        EXPECT_EQ(logged(QStringLiteral("✅ Real-time channel active")), 0);
        EXPECT_EQ(logged(QStringLiteral("💓 Starting subscription heartbeat monitoring")), 0);
        EXPECT_EQ(logged(QStringLiteral("✅ RECONNECT: Subscription successfully reconnected")), 0);
        EXPECT_EQ(logged(QStringLiteral("🔄 Performing initial sync for missed messages...")), 0);
    }
}
