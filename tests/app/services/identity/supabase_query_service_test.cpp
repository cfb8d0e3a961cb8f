/*
 * Runs the query wrapper against scripted functions in place of a backend: they return a reply or
 * an error, answer late or throw, and many count their calls. The tests then compare the number of
 * attempts, the final error and the log lines. The fixture shrinks the retry delay factor to 1 ms
 * so that repeated attempts finish quickly, and collects log messages through a sink. Both
 * settings are static, so teardown puts them back for whatever test runs next.
 */
#include "services/identity/supabase_query_service.h"

#include "backend/rest/rest_response.h"

#include "tests/plugins/run_task.h"
#include "utils/logger.h"

#include <QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

using yorv::backend::BackendError;
using yorv::backend::RestResponse;
using yorv::backend::Result;
using yorv::test::runThrowing;
using namespace std::chrono_literals;

namespace {

using Fn = SupabaseQueryService::QueryFn<RestResponse>;

// Turns a ready result into a task. It is taken by value so that it stays in the coroutine frame
// until the task is awaited.
QCoro::Task<Result<RestResponse>> answer(Result<RestResponse> result) { co_return result; }

// Succeeds, but only after 300 ms. The timeout test allows 50 ms, so the limit has to end the
// attempt before this answer arrives.
QCoro::Task<Result<RestResponse>> late()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(300);
    co_await timer;
    co_return RestResponse{};
}

class QueryServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SupabaseQueryService::setDelayFactorForTesting(1ms);
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) { lines << entry.message; });
    }
    void TearDown() override
    {
        // The sink captures the fixture. Left in place, it would write into a destroyed object at
        // the next log entry.
        Logger::setDeveloperLogSink({});
        SupabaseQueryService::setDelayFactorForTesting(1000ms);
    }
    int count(const QString& prefix) const
    {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); }));
    }
    // The attempts include the first call: 3 means one call and at most two retries. The default
    // limit of 5 seconds is far above what the immediate answers need, so it matters only where a
    // test passes its own.
    Result<RestResponse> run(Fn fn, int attempts, std::chrono::milliseconds timeout = 5s)
    {
        return runThrowing(SupabaseQueryService::query<RestResponse>(QStringLiteral("op"), std::move(fn), attempts, timeout));
    }
    QStringList lines;
};

TEST_F(QueryServiceTest, EmptyAnswersAreSuccessfulAndEmpty)
{
    for (const QJsonValue& data : {QJsonValue(QJsonArray{}), QJsonValue(QJsonValue::Null)}) {
        const auto result = run([data] { return answer(RestResponse{200, data, {}}); }, 3);
        ASSERT_TRUE(result.ok());
        EXPECT_TRUE(result->rows().isEmpty());
    }
    // One object without fields is still one row, unlike the empty array and the null body above,
    // which give none.
    const auto rows = run([] { return answer(RestResponse{200, QJsonArray{QJsonObject{}}, {}}); }, 3);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->rows().size(), 1);
}

TEST_F(QueryServiceTest, TimeoutWithOneAttemptIsNotRetried)
{
    const auto result = run([] { return late(); }, 1, 50ms);
    ASSERT_FALSE(result.ok());
    // A timeout also counts as a network error, so code that wants to tell the two apart has to
    // ask for the timeout first.
    EXPECT_TRUE(result.error().isTimeout());
    EXPECT_TRUE(result.error().isNetwork());
    // The text gives the limit in whole seconds, so 50 ms appears as 0s.
    EXPECT_EQ(result.error().message, QStringLiteral("Query timeout after 0s"));
    EXPECT_EQ(count(QStringLiteral("⏱️ TIMEOUT: op")), 1);
    EXPECT_EQ(count(QStringLiteral("❌ QUERY FAILED: op - All 1 retries failed")), 1);
}

TEST_F(QueryServiceTest, ServerErrorsAreRetriedOtherRepliesAreNot)
{
    int calls = 0;
    const auto server = run([&calls] {
        ++calls;
        return answer(BackendError{503, QStringLiteral("x"), QStringLiteral("unavailable"), {}, {}});
    }, 3);
    // A 503 uses up the three attempts, and the last reply's status reaches the caller.
    EXPECT_EQ(calls, 3);
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().httpStatus, 503);

    calls = 0;
    const auto conflict = run([&calls] {
        ++calls;
        return answer(BackendError{409, QStringLiteral("23505"), QStringLiteral("duplicate key"), {}, {}});
    }, 3);
    // A conflict would be answered the same way again, so it ends after the first call although
    // two attempts remain.
    EXPECT_EQ(calls, 1);
    // The caller decides on the code, the text is for the log.
    EXPECT_EQ(conflict.error().code, QStringLiteral("23505"));
    EXPECT_EQ(conflict.error().httpStatus, 409);
    EXPECT_FALSE(conflict.error().isNetwork());
    EXPECT_EQ(conflict.error().message, QStringLiteral("Database error: duplicate key"));
}

TEST_F(QueryServiceTest, AuthorisationFailureWithoutSessionEndsAtOnce)
{
    int calls = 0;
    const auto result = run([&calls] {
        ++calls;
        return answer(BackendError{401, QStringLiteral("PGRST303"), QStringLiteral("JWT expired"), {}, {}});
    }, 3);
    // A 401 leads to an attempt to repair the session instead of a plain retry. There is no
    // session here, so the repair fails, the query ends with two attempts unused, and the suffix
    // of the message records the reason.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result.error().httpStatus, 401);
    EXPECT_EQ(result.error().message, QStringLiteral("Auth error: JWT expired (refresh failed)"));
    EXPECT_EQ(count(QStringLiteral("🔐 AUTH ERROR: op")), 1);
}

TEST_F(QueryServiceTest, NetworkFailureIsRetriedThenSucceeds)
{
    int calls = 0;
    const auto result = run([&calls]() -> QCoro::Task<Result<RestResponse>> {
        // The first call fails and the second succeeds, so the third attempt is never used and the
        // success line names attempt 2.
        if (++calls < 2)
            return answer(BackendError{0, QStringLiteral("network"), QStringLiteral("Connection refused"), {}, {}});
        return answer(RestResponse{200, QJsonArray{}, {}});
    }, 3);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(count(QStringLiteral("✅ QUERY SUCCESS: op (attempt 2)")), 1);
}

TEST_F(QueryServiceTest, NetworkErrorKeepsItsKindAfterTheLastAttempt)
{
    int calls = 0;
    const auto result = run([&calls] {
        ++calls;
        return answer(BackendError::network(QStringLiteral("Connection refused")));
    }, 2);
    EXPECT_EQ(calls, 2);
    ASSERT_FALSE(result.ok());
    // Using up the attempts must not turn the error into a general one: callers can still tell a
    // lost connection from a slow answer.
    EXPECT_TRUE(result.error().isNetwork());
    EXPECT_FALSE(result.error().isTimeout());
}

// Replies and exceptions that are not retried by their kind are retried
// when their text names a server or client fault (a plain substring test),
// whether they end as "Database error: ", "Query failed: " or a failed
// session repair.
TEST_F(QueryServiceTest, RetryFollowsTheKindOfFailureAndTheWordsOfItsText)
{
    // One scripted failure, the same on each attempt, with the total number of calls and the final
    // message it must lead to.
    struct Case {
        const char* name;
        std::optional<BackendError> reply; // else the query throws
        const char* thrown;
        int calls;
        QString message;
    };
    const auto reply = [](int status, const char* code, const char* text) {
        return std::optional<BackendError>(BackendError{status, QString::fromLatin1(code), QString::fromUtf8(text), {}, {}});
    };
    // The status alone would end these after one call; the text decides whether they go on. The
    // match ignores number boundaries: 1500 contains 500 and is tried three times, while 5010
    // contains no such number and is tried once. The failed session repair follows the same rule,
    // since its text names 503, unlike the plain expired token in the test above.
    const Case cases[] = {
        {"plain conflict", reply(409, "23505", "duplicate key"), nullptr, 1, QStringLiteral("Database error: duplicate key")},
        {"reply naming a bad gateway", reply(400, "PGRST100", "upstream answered 502 Bad Gateway"), nullptr, 3,
         QStringLiteral("Database error: upstream answered 502 Bad Gateway")},
        {"reply naming a client exception", reply(404, "PGRST205", "ClientException: no route"), nullptr, 3,
         QStringLiteral("Database error: ClientException: no route")},
        {"reply naming a refused connection", reply(422, "", "Connection refused by the pool"), nullptr, 3,
         QStringLiteral("Database error: Connection refused by the pool")},
        {"digits inside a longer number", reply(400, "22P02", "invalid input syntax for type integer: 1500"), nullptr,
         3, QStringLiteral("Database error: invalid input syntax for type integer: 1500")},
        {"other digits", reply(400, "22P02", "invalid input syntax for type integer: 5010"), nullptr, 1,
         QStringLiteral("Database error: invalid input syntax for type integer: 5010")},
        {"refused repair naming a server fault", reply(401, "PGRST303", "gateway 503 while checking the JWT"),
         nullptr, 3, QStringLiteral("Auth error: gateway 503 while checking the JWT (refresh failed)")},
        {"client exception naming a refused connection", std::nullopt, "Connection refused 503", 3,
         QStringLiteral("Query failed: Connection refused 503")},
        {"client exception of another kind", std::nullopt, "socket closed", 1,
         QStringLiteral("Query failed: socket closed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one list, so earlier lines would spoil the counts below.
        lines.clear();
        int calls = 0;
        // The lambda is not a coroutine itself: a throw leaves at the call, before there is a task
        // to await, and the wrapper has to catch it there too.
        const auto result = run([&calls, &c]() -> QCoro::Task<Result<RestResponse>> {
            ++calls;
            if (!c.reply)
                throw std::runtime_error(c.thrown);
            return answer(*c.reply);
        }, 3);
        EXPECT_EQ(calls, c.calls);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.message);
        // A retry line stands between two attempts and not after the last: three calls give two
        // lines, a single call gives none.
        EXPECT_EQ(count(QStringLiteral("⚠️ RETRY: op failed, retrying...")), c.calls - 1);
        if (c.reply) {
            // The caller still decides on the code and status.
            EXPECT_EQ(result.error().code, c.reply->code);
            EXPECT_EQ(result.error().httpStatus, c.reply->httpStatus);
        } else {
            // An exception brings no backend code, so the error carries this fixed one instead.
            EXPECT_EQ(result.error().code, QStringLiteral("client_exception"));
        }
    }
}

TEST_F(QueryServiceTest, BackoffIsCapped)
{
    // Uses the full factor instead of the fixture's 1 ms; the delays are only computed here, not
    // waited for. The first may lie anywhere from 1.5 to 2.5 seconds, and by the fifth attempt the
    // limit of 5 seconds must hold.
    SupabaseQueryService::setDelayFactorForTesting(1000ms);
    const auto first = SupabaseQueryService::backoffDelay(1);
    EXPECT_GE(first, 1500ms);
    EXPECT_LE(first, 2500ms);
    EXPECT_LE(SupabaseQueryService::backoffDelay(5), 5000ms);
}

TEST_F(QueryServiceTest, ProgrammingFaultsPassThrough)
{
    // A std::logic_error reaches the caller as it is, while the std::runtime_error in the table
    // above becomes a failed result. The return type must be written out, because a body that only
    // throws would be deduced as void.
    EXPECT_THROW(run([]() -> QCoro::Task<Result<RestResponse>> { throw std::logic_error("bug"); }, 3),
                 std::logic_error);
}

} // namespace
