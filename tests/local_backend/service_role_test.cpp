// The service role key: printed at start for server-side programs, it
// passes every row rule, as the hosted service role does.
#include "backend_fixture.h"

namespace yorv::test {
namespace {

using ServiceRoleTest = BackendTest;

TEST_F(ServiceRoleTest, PassesTheRowRulesAsTheServer)
{
    ASSERT_FALSE(m_backend.serviceKey().isEmpty());
    const TestUser a = signUp(QStringLiteral("alice"));
    const TestUser b = signUp(QStringLiteral("bob"));
    const TestUser c = signUp(QStringLiteral("carol"));
    for (const TestUser* u : {&a, &b, &c})
        createProfile(*u);
    const QString conversation = createConversation(a, b);
    const QString message = insertMessage(a, conversation);
    const QString service = m_backend.serviceKey();

    const HttpReply read = send("GET", "/rest/v1/messages?select=id,status&id=eq." + message, {}, service);
    ASSERT_EQ(read.status, 200) << read.body.toStdString();
    EXPECT_EQ(read.array().size(), 1);

    // The server advances status and times, which no caller under the rules can.
    const HttpReply advanced = sendJson("PATCH", "/rest/v1/messages?id=eq." + message,
                                        QJsonObject{{"status", "read"}, {"read_at", "2026-01-01T10:00:00.000Z"}},
                                        service, {{"Prefer", "return=representation"}});
    ASSERT_EQ(advanced.status, 200) << advanced.body.toStdString();
    ASSERT_EQ(advanced.array().size(), 1);
    EXPECT_EQ(advanced.array().first().toObject().value("status").toString(), "read");
    EXPECT_EQ(advanced.array().first().toObject().value("read_at").toString(), "2026-01-01T10:00:00+00:00");

    // A third participant, which the per-request rule refuses to any user.
    const HttpReply third = sendJson("POST", "/rest/v1/participants",
                                     QJsonObject{{"conversation_id", conversation}, {"user_id", c.id}}, service);
    EXPECT_EQ(third.status, 201) << third.body.toStdString();

    // It is not a user: the functions refuse it as their caller.
    const HttpReply function = sendJson("POST", "/functions/v1/update-message-status",
                                        QJsonObject{{"updates", QJsonArray{}}}, service);
    EXPECT_EQ(function.status, 401);

    // A forged key with the service role claim gets nothing.
    QString forged = service;
    forged[forged.size() - 2] = forged.at(forged.size() - 2) == u'A' ? u'B' : u'A';
    const HttpReply refused = send("GET", "/rest/v1/messages?select=id&id=eq." + message, {}, forged);
    EXPECT_EQ(refused.status, 401);
}

} // namespace
} // namespace yorv::test
