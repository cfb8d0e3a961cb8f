// What each answer of "update-message-status" makes of the acknowledgements
// it was sent: taken, to be tried again, or never to be taken. A server is
// outside input: well-formed answers beside wrong types, counts that do not
// add up and bodies that are not what they claim.
#include "messaging_test_support.h"

#include "backend/supabase_client.h"
#include "services/messaging/ack_batching_service.h"
#include "tests/support/scripted_http_server.h"
#include "utils/uuid.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

using yorv::test::runTask;

namespace {

// The function's answer to a request for the given ids.
using Answer = std::function<yorv::test::ScriptedHttpServer::Reply(const QStringList& ids)>;

yorv::test::ScriptedHttpServer::Reply json(int status, const QJsonObject& body)
{
    return {.status = status, .body = QJsonDocument(body).toJson(QJsonDocument::Compact), .contentType = "application/json"};
}

// 200 with these per-update errors (id index, text) and the rest successful.
Answer resultsWith(QList<std::pair<int, QJsonValue>> errors, std::optional<QJsonValue> failedCount = std::nullopt)
{
    // Captures by value, because the returned function is called long after the arguments are
    // gone. An index below 0 gives a null id, a failure that names no message.
    return [errors, failedCount](const QStringList& ids) {
        QJsonArray listed;
        for (const auto& [index, text] : errors)
            listed.append(QJsonObject{{QStringLiteral("message_id"), index < 0 ? QJsonValue() : QJsonValue(ids.value(index))},
                                      {QStringLiteral("error"), text}});
        // The count matches the listed errors unless a case passes its own, which may disagree
        // with the list or not be a number.
        const QJsonValue failed = failedCount.value_or(QJsonValue(int(errors.size())));
        // For six ids and two errors this reports 4 successful and 2 failed.
        return json(200, {{QStringLiteral("results"),
                           QJsonObject{{QStringLiteral("successful"), int(ids.size() - errors.size())},
                                       {QStringLiteral("failed"), failed},
                                       {QStringLiteral("errors"), listed}}}});
    };
}

// Answers the same whatever ids were asked. By the cases below, 400, 404 and 410 mean refused for
// good, while 401, 403, 408, 429, 500 and 503 mean try again.
Answer status(int code, QJsonObject body = {{QStringLiteral("error"), QStringLiteral("refused")}})
{
    return [code, body](const QStringList&) { return json(code, body); };
}

struct AnswerCase {
    const char* name;
    int acks; // below 4 they go singly, from 4 on in one request
    Answer answer;
    // The three counts add up to the number sent: accepted, to be sent again, and given up.
    int taken;
    int failed;
    int refused;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class AckAnswerTest : public ::testing::TestWithParam<AnswerCase> {
protected:
    void SetUp() override
    {
        yorv::backend::SupabaseOptions options;
        options.url = server.url(QString());
        // The server is local and scripted, so the key just has to be there.
        options.anonKey = QStringLiteral("anon");
        client = std::make_unique<yorv::backend::SupabaseClient>(options);
        // A new id on each call: someone is signed in, and who it is makes no difference to these
        // cases.
        context->currentUserId = [] { return std::optional<QString>(Uuid::generateV4()); };
        context->client = [this]() { return client.get(); };
    }

    // Declared before the client, so it is destroyed after it and outlives the connections made to
    // it.
    yorv::test::ScriptedHttpServer server;
    std::unique_ptr<yorv::backend::SupabaseClient> client;
    std::shared_ptr<MessagingContext> context = std::make_shared<MessagingContext>();
    // Stays alive during the send, which is given a QPointer to it.
    QObject owner;
};

} // namespace

TEST_P(AckAnswerTest, EachAcknowledgementIsTakenTriedAgainOrRefusedAsTheAnswerSays)
{
    const AnswerCase& c = GetParam();
    QStringList ids;
    QList<PendingAck> acks;
    for (int i = 0; i < c.acks; ++i) {
        ids.append(Uuid::generateV4());
        acks.append(PendingAck{ids.last(), QDateTime::currentDateTime()});
    }
    server.setHandler([&](const yorv::test::ScriptedHttpServer::Request& request) {
        // Singly: the answer for the one id asked; together: for all.
        const QJsonArray updates =
            QJsonDocument::fromJson(request.body).object().value(QStringLiteral("updates")).toArray();
        // The ids keep the order of the request, so index 1 in a case means the second id sent.
        // For single sends index 0 fits each request.
        QStringList asked;
        for (const QJsonValue& update : updates)
            asked.append(update.toObject().value(QStringLiteral("message_id")).toString());
        return c.answer(asked);
    });

    // Runs until the send has ended, so the handler's references to locals are still valid
    // whenever it is called.
    const AckBatchingService::SendOutcome sent =
        runTask(AckBatchingService::send(QPointer<QObject>(&owner), context, acks, QStringLiteral("delivered")));
    EXPECT_EQ(sent.taken.size(), c.taken);
    EXPECT_EQ(sent.failed.size(), c.failed);
    EXPECT_EQ(sent.refused.size(), c.refused);
    // Catches an id that is lost or counted twice, even where a single count looks right.
    EXPECT_EQ(sent.taken.size() + sent.failed.size() + sent.refused.size(), c.acks) << "an acknowledgement went missing";
    // Shows how they were sent: 2 acknowledgements make 2 requests, while 6 make 1.
    EXPECT_EQ(server.requests().size(), c.acks < AckBatchingService::kBatchThreshold ? c.acks : 1);
}

// Error texts must match exactly to refuse: "Message Not Found!" is tried again. In a joint
// request, 6 sent with one named error and a failed count of 2 leaves one failure unnamed, so the
// named id is refused and the other 5 are tried again. With the count given as the text "1", the 5
// successes and the one named error still make 6, so those 5 are taken.
INSTANTIATE_TEST_SUITE_P(
    Answers, AckAnswerTest,
    ::testing::Values(
        AnswerCase{"taken", 1, resultsWith({}), 1, 0, 0},
        AnswerCase{"not_on_the_backend", 1, resultsWith({{0, QStringLiteral("message not found")}}), 0, 0, 1},
        AnswerCase{"own_message", 1, resultsWith({{0, QStringLiteral("sender cannot advance own message")}}), 0, 0, 1},
        AnswerCase{"invalid_update", 1, resultsWith({{0, QStringLiteral("invalid update")}}), 0, 0, 1},
        AnswerCase{"internal_error", 1, resultsWith({{0, QStringLiteral("internal error")}}), 0, 1, 0},
        AnswerCase{"unknown_error_text", 1, resultsWith({{0, QStringLiteral("Message Not Found!")}}), 0, 1, 0},
        AnswerCase{"error_not_a_text", 1, resultsWith({{0, 404}}), 0, 1, 0},
        AnswerCase{"failure_without_id", 1, resultsWith({{-1, QStringLiteral("message not found")}}), 0, 1, 0},
        AnswerCase{"function_not_there", 2, status(404), 0, 0, 2},
        AnswerCase{"bad_request", 1, status(400), 0, 0, 1},
        AnswerCase{"gone", 1, status(410), 0, 0, 1},
        AnswerCase{"expired_session", 1, status(401, {{QStringLiteral("code"), 401}, {QStringLiteral("message"), QStringLiteral("Invalid JWT")}}), 0, 1, 0},
        AnswerCase{"forbidden", 1, status(403), 0, 1, 0},
        AnswerCase{"request_timeout", 1, status(408), 0, 1, 0},
        AnswerCase{"rate_limited", 1, status(429), 0, 1, 0},
        AnswerCase{"server_error", 1, status(500), 0, 1, 0},
        AnswerCase{"unavailable", 1, status(503), 0, 1, 0},
        AnswerCase{"not_json", 1, [](const QStringList&) { return yorv::test::ScriptedHttpServer::Reply{.body = "ok", .contentType = "text/plain"}; }, 0, 1, 0},
        AnswerCase{"json_that_lies", 1, [](const QStringList&) { return yorv::test::ScriptedHttpServer::Reply{.body = "{\"results\"", .contentType = "application/json"}; }, 0, 1, 0},
        AnswerCase{"results_not_an_object", 1, [](const QStringList&) { return json(200, {{QStringLiteral("results"), QStringLiteral("all fine")}}); }, 0, 1, 0},
        AnswerCase{"together_each_as_named", 6,
                   resultsWith({{0, QStringLiteral("message not found")}, {1, QStringLiteral("internal error")}}), 4, 1, 1},
        AnswerCase{"together_a_failure_unnamed", 6,
                   resultsWith({{0, QStringLiteral("message not found")}}, QJsonValue(2)), 0, 5, 1},
        AnswerCase{"together_a_count_not_a_number", 6,
                   resultsWith({{2, QStringLiteral("message not found")}}, QJsonValue(QStringLiteral("1"))), 5, 0, 1},
        AnswerCase{"together_success_short_of_the_asked", 5,
                   [](const QStringList& ids) {
                       // Claims 4 successes and no failures for 5 ids. One is unaccounted for and
                       // nothing says which, so none is taken and the 5 are tried again.
                       return json(200, {{QStringLiteral("results"), QJsonObject{{QStringLiteral("successful"), int(ids.size()) - 1},
                                                                               {QStringLiteral("failed"), 0},
                                                                               {QStringLiteral("errors"), QJsonArray()}}}});
                   },
                   0, 5, 0},
        AnswerCase{"together_refused_whole", 5, status(404), 0, 0, 5}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });
