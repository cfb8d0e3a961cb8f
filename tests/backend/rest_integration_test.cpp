#include "tests/backend/backend_fixture.h"
#include "tests/support/wait.h"

#include <QJsonArray>
#include <QUuid>

using namespace yorv::backend;
using namespace yorv::test;

namespace {

Result<RestResponse> run(const QueryBuilder& query)
{
    return runTask(query.execute());
}

#define EXPECT_OK(result) EXPECT_TRUE((result).ok()) << (result).error().toString().toStdString()
#define ASSERT_OK(result) ASSERT_TRUE((result).ok()) << (result).error().toString().toStdString()

void expectRefused(const Result<RestResponse>& result, int status, const QString& code)
{
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().httpStatus, status) << result.error().toString().toStdString();
    EXPECT_EQ(result.error().code, code) << result.error().toString().toStdString();
}

QStringList ids(const QJsonArray& rows, const QString& column = QStringLiteral("id"))
{
    QStringList out;
    for (const QJsonValue& row : rows)
        out << row.toObject().value(column).toString();
    out.sort();
    return out;
}

// Users A and B share a conversation; C shares nothing with them.
class ClientRestIntegration : public BackendFixture {
protected:
    void SetUp() override
    {
        BackendFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        a = signUpUser(QStringLiteral("anna"));
        b = signUpUser(QStringLiteral("bert"));
        c = signUpUser(QStringLiteral("carl"));
        c1 = createConversation(a, b);
        ASSERT_FALSE(c1.isEmpty());
    }

    QJsonObject profileRow(const TestUser& user, const QString& id) const
    {
        return {{QStringLiteral("id"), id},
                {QStringLiteral("username"), user.username},
                {QStringLiteral("display_name"), user.username},
                {QStringLiteral("avatar_url"), QJsonValue::Null},
                {QStringLiteral("created_at"), QStringLiteral("2026-01-01T10:00:00.000Z")},
                {QStringLiteral("updated_at"), utcNow()}};
    }

    void insertProfile(const TestUser& user)
    {
        ASSERT_OK(run(user.api().from(QStringLiteral("profiles")).insert(profileRow(user, user.id))));
    }

    TestUser a, b, c;
    QString c1;
};

TEST_F(ClientRestIntegration, ProfilesRequestForms)
{
    // P1 and its duplicate.
    const auto first = run(a.api().from(QStringLiteral("profiles")).insert(profileRow(a, a.id)));
    ASSERT_OK(first);
    EXPECT_EQ(first->httpStatus, 201);
    EXPECT_TRUE(first->isNull());
    const auto duplicate = run(a.api().from(QStringLiteral("profiles")).insert(profileRow(a, a.id)));
    expectRefused(duplicate, 409, QStringLiteral("23505"));
    EXPECT_TRUE(duplicate.error().message.contains(QStringLiteral("duplicate key")));
    insertProfile(b);

    // Someone else's row is refused.
    expectRefused(run(a.api().from(QStringLiteral("profiles")).insert(profileRow(c, c.id))), 403, QStringLiteral("42501"));

    // P2 maybeSingle: found and absent.
    const auto found = run(a.api().from(QStringLiteral("profiles")).select(QStringLiteral("id,created_at")).eq(QStringLiteral("id"), a.id).maybeSingle());
    ASSERT_OK(found);
    EXPECT_EQ(found->object().value(QStringLiteral("id")).toString(), a.id);
    EXPECT_EQ(found->object().value(QStringLiteral("created_at")).toString(), QStringLiteral("2026-01-01T10:00:00+00:00"));
    const auto absent = run(a.api().from(QStringLiteral("profiles")).select(QStringLiteral("id")).eq(QStringLiteral("id"), c.id).maybeSingle());
    ASSERT_OK(absent);
    EXPECT_TRUE(absent->isNull());

    // P3 with representation: own row changes, another's yields no rows.
    const QJsonObject change{{QStringLiteral("updated_at"), utcNow()}, {QStringLiteral("avatar_url"), QStringLiteral("https://x/a.jpg")}};
    const auto own = run(a.api().from(QStringLiteral("profiles")).update(change).eq(QStringLiteral("id"), a.id).select());
    ASSERT_OK(own);
    EXPECT_EQ(own->rows().size(), 1);
    const auto others = run(a.api().from(QStringLiteral("profiles")).update(change).eq(QStringLiteral("id"), b.id).select());
    ASSERT_OK(others);
    EXPECT_TRUE(others->rows().isEmpty());

    // P4 single.
    const auto single = run(a.api().from(QStringLiteral("profiles")).select(QStringLiteral("id,username,display_name")).eq(QStringLiteral("id"), b.id).single());
    ASSERT_OK(single);
    EXPECT_EQ(single->object().value(QStringLiteral("username")).toString(), b.username);
    expectRefused(run(a.api().from(QStringLiteral("profiles")).select(QStringLiteral("id")).eq(QStringLiteral("id"), c.id).single()),
                  406, QStringLiteral("PGRST116"));

    // P5/P7 in-lists, P6.
    const auto listed = run(a.api().from(QStringLiteral("profiles")).select(QStringLiteral("id,avatar_url,updated_at")).in(QStringLiteral("id"), {a.id, b.id, c.id}));
    ASSERT_OK(listed);
    QStringList expected{a.id, b.id};
    expected.sort();
    EXPECT_EQ(ids(listed->rows()), expected);
    const auto avatar = run(b.api().from(QStringLiteral("profiles")).select(QStringLiteral("avatar_url")).eq(QStringLiteral("id"), a.id));
    ASSERT_OK(avatar);
    EXPECT_EQ(avatar->object().value(QStringLiteral("avatar_url")).toString(), QStringLiteral("https://x/a.jpg"));

    // P8: search by name, never oneself; outside text cannot widen it.
    const auto search = run(a.api().from(QStringLiteral("profiles")).select(QStringLiteral("id,username,display_name"))
                                .neq(QStringLiteral("id"), a.id).ilike(QStringLiteral("username"), QStringLiteral("*") + b.username.toUpper() + QStringLiteral("*")));
    ASSERT_OK(search);
    EXPECT_EQ(ids(search->rows()), QStringList{b.id});
    const auto hostile = run(a.api().from(QStringLiteral("profiles")).select(QStringLiteral("id"))
                                 .ilike(QStringLiteral("username"), QStringLiteral("zz&id=neq.x")));
    ASSERT_OK(hostile);
    EXPECT_TRUE(hostile->rows().isEmpty());

    // P9: set and clear the push token.
    const QString token = uniqueName(QStringLiteral("fcm"));
    ASSERT_OK(run(a.api().from(QStringLiteral("profiles")).update({{QStringLiteral("fcm_token"), token}}).eq(QStringLiteral("id"), a.id)));
    const auto cleared = run(a.api().from(QStringLiteral("profiles")).update({{QStringLiteral("fcm_token"), QJsonValue::Null}})
                                 .eq(QStringLiteral("fcm_token"), token).select(QStringLiteral("id,fcm_token")));
    ASSERT_OK(cleared);
    ASSERT_EQ(cleared->rows().size(), 1);
    EXPECT_TRUE(cleared->object().value(QStringLiteral("fcm_token")).isNull());
}

TEST_F(ClientRestIntegration, PublicKeyRequestForms)
{
    auto keyRow = [](const TestUser& user, const QString& keyId, int version) {
        return QJsonObject{{QStringLiteral("key_id"), keyId},
                           {QStringLiteral("user_id"), user.id},
                           {QStringLiteral("public_key"), QStringLiteral("ECDH_NOT_SUPPORTED_ON_DEVICE")},
                           {QStringLiteral("key_version"), version},
                           {QStringLiteral("algorithm"), QStringLiteral("ECDH_P256")},
                           {QStringLiteral("created_at"), utcNow()},
                           {QStringLiteral("is_active"), true},
                           {QStringLiteral("key_type"), QStringLiteral("master")}};
    };
    const QString k1 = newUuid();
    const QString k2 = newUuid();
    // K4 twice on one key id: the upsert merges.
    ASSERT_OK(run(b.api().from(QStringLiteral("user_public_keys")).upsert(keyRow(b, k1, 1))));
    ASSERT_OK(run(b.api().from(QStringLiteral("user_public_keys")).upsert(keyRow(b, k1, 1))));
    ASSERT_OK(run(b.api().from(QStringLiteral("user_public_keys")).upsert(keyRow(b, k2, 2))));
    // K5: older versions inactive.
    ASSERT_OK(run(b.api().from(QStringLiteral("user_public_keys")).update({{QStringLiteral("is_active"), false}})
                      .eq(QStringLiteral("user_id"), b.id).neq(QStringLiteral("key_version"), 2)));
    // K3.
    const auto newest = run(b.api().from(QStringLiteral("user_public_keys")).select(QStringLiteral("key_version"))
                                .eq(QStringLiteral("user_id"), b.id).order(QStringLiteral("key_version"), SortOrder::Descending).limit(1));
    ASSERT_OK(newest);
    EXPECT_EQ(newest->object().value(QStringLiteral("key_version")).toInt(), 2);
    // K1 and K2 by a contact; K2 by a stranger finds nothing.
    const auto version = run(a.api().from(QStringLiteral("user_public_keys")).select(QStringLiteral("key_version"))
                                 .eq(QStringLiteral("user_id"), b.id).eq(QStringLiteral("is_active"), true).limit(1));
    ASSERT_OK(version);
    EXPECT_EQ(version->rows().size(), 1);
    const auto key = run(a.api().from(QStringLiteral("user_public_keys")).select(QStringLiteral("public_key,key_version"))
                             .eq(QStringLiteral("user_id"), b.id).eq(QStringLiteral("is_active"), true).limit(1).single());
    ASSERT_OK(key);
    EXPECT_EQ(key->object().value(QStringLiteral("key_version")).toInt(), 2);
    expectRefused(run(c.api().from(QStringLiteral("user_public_keys")).select(QStringLiteral("public_key,key_version"))
                          .eq(QStringLiteral("user_id"), b.id).eq(QStringLiteral("is_active"), true).limit(1).single()),
                  406, QStringLiteral("PGRST116"));
    // K6.
    const auto own = run(b.api().from(QStringLiteral("user_public_keys")).select(QStringLiteral("public_key"))
                             .eq(QStringLiteral("user_id"), b.id).eq(QStringLiteral("is_active"), true).limit(1));
    ASSERT_OK(own);
    EXPECT_EQ(own->rows().size(), 1);
}

TEST_F(ClientRestIntegration, ConversationAndParticipantRules)
{
    // T1, T2, T4, T5, T7 as members see them.
    const auto mine = run(a.api().from(QStringLiteral("participants")).select(QStringLiteral("conversation_id")).eq(QStringLiteral("user_id"), a.id));
    ASSERT_OK(mine);
    EXPECT_EQ(ids(mine->rows(), QStringLiteral("conversation_id")), QStringList{c1});
    const auto peer = run(a.api().from(QStringLiteral("participants")).select(QStringLiteral("user_id"))
                              .eq(QStringLiteral("conversation_id"), c1).eq(QStringLiteral("user_id"), b.id).maybeSingle());
    ASSERT_OK(peer);
    EXPECT_EQ(peer->object().value(QStringLiteral("user_id")).toString(), b.id);
    const auto all = run(b.api().from(QStringLiteral("participants")).select(QStringLiteral("user_id")).eq(QStringLiteral("conversation_id"), c1));
    ASSERT_OK(all);
    EXPECT_EQ(all->rows().size(), 2);
    const auto member = run(b.api().from(QStringLiteral("participants")).select(QStringLiteral("conversation_id"))
                                .eq(QStringLiteral("user_id"), b.id).eq(QStringLiteral("conversation_id"), c1).maybeSingle());
    ASSERT_OK(member);
    EXPECT_FALSE(member->isNull());
    const auto others = run(a.api().from(QStringLiteral("participants")).select(QStringLiteral("user_id"))
                                .eq(QStringLiteral("conversation_id"), c1).neq(QStringLiteral("user_id"), a.id));
    ASSERT_OK(others);
    EXPECT_EQ(ids(others->rows(), QStringLiteral("user_id")), QStringList{b.id});

    // C2 for a member; nothing for a stranger.
    const auto conversation = run(b.api().from(QStringLiteral("conversations")).select().eq(QStringLiteral("id"), c1).maybeSingle());
    ASSERT_OK(conversation);
    EXPECT_FALSE(conversation->object().value(QStringLiteral("is_group")).toBool(true));
    const auto hidden = run(c.api().from(QStringLiteral("conversations")).select().eq(QStringLiteral("id"), c1).maybeSingle());
    ASSERT_OK(hidden);
    EXPECT_TRUE(hidden->isNull());

    // T6 by the creator; by a stranger it is refused.
    const QJsonArray rejoin{QJsonObject{{QStringLiteral("conversation_id"), c1}, {QStringLiteral("user_id"), a.id}, {QStringLiteral("joined_at"), utcNow()}}};
    EXPECT_OK(run(a.api().from(QStringLiteral("participants")).upsert(rejoin, QStringLiteral("conversation_id,user_id"))));
    const QJsonArray intrude{QJsonObject{{QStringLiteral("conversation_id"), c1}, {QStringLiteral("user_id"), c.id}, {QStringLiteral("joined_at"), utcNow()}}};
    expectRefused(run(c.api().from(QStringLiteral("participants")).upsert(intrude, QStringLiteral("conversation_id,user_id"))),
                  403, QStringLiteral("42501"));

    // A third participant in a direct conversation is refused.
    const QString c2 = createConversation(a, b);
    ASSERT_FALSE(c2.isEmpty());
    expectRefused(run(a.api().from(QStringLiteral("participants"))
                          .insert(QJsonObject{{QStringLiteral("conversation_id"), c2}, {QStringLiteral("user_id"), c.id}})),
                  403, QStringLiteral("42501"));

    // R1, once per conversation and again as an update.
    const QJsonObject readStatus{{QStringLiteral("user_id"), a.id}, {QStringLiteral("conversation_id"), c1},
                                 {QStringLiteral("last_read_at"), utcNow()}, {QStringLiteral("updated_at"), utcNow()}};
    EXPECT_OK(run(a.api().from(QStringLiteral("conversation_read_status")).upsert(readStatus, QStringLiteral("user_id,conversation_id"))));
    EXPECT_OK(run(a.api().from(QStringLiteral("conversation_read_status")).upsert(readStatus, QStringLiteral("user_id,conversation_id"))));
}

TEST_F(ClientRestIntegration, MessageRequestFormsAndRules)
{
    const QJsonObject m = insertTextMessage(a, c1);
    ASSERT_FALSE(m.isEmpty());
    const QString mid = m.value(QStringLiteral("id")).toString();
    EXPECT_EQ(m.value(QStringLiteral("status")).toString(), QStringLiteral("sent"));
    EXPECT_TRUE(m.value(QStringLiteral("encryption_metadata")).isObject());
    EXPECT_FALSE(m.value(QStringLiteral("created_at")).toString().isEmpty());

    // M11: the retry form answers the stored row instead of a duplicate error.
    QJsonObject retry = m;
    for (const char* key : {"created_at", "delivered_at", "read_at"})
        retry.remove(QLatin1String(key));
    const auto again = run(a.api().from(QStringLiteral("messages")).upsert(retry, QStringLiteral("id")).select().single());
    ASSERT_OK(again);
    EXPECT_EQ(again->object().value(QStringLiteral("id")).toString(), mid);
    expectRefused(run(a.api().from(QStringLiteral("messages")).insert(retry)), 409, QStringLiteral("23505"));

    // M3, M4, M5.
    const auto byId = run(b.api().from(QStringLiteral("messages")).select().eq(QStringLiteral("id"), mid).single());
    ASSERT_OK(byId);
    EXPECT_EQ(byId->object().value(QStringLiteral("sender_id")).toString(), a.id);
    EXPECT_OK(run(b.api().from(QStringLiteral("messages")).select(QStringLiteral("id")).limit(1)));
    const auto senders = run(b.api().from(QStringLiteral("messages")).select(QStringLiteral("sender_id")).eq(QStringLiteral("conversation_id"), c1).limit(10));
    ASSERT_OK(senders);
    EXPECT_EQ(senders->rows().size(), 1);

    // M6: what B has not acknowledged yet.
    const auto pending = run(b.api().from(QStringLiteral("messages")).select()
                                 .in(QStringLiteral("conversation_id"), {c1}).gte(QStringLiteral("created_at"), QStringLiteral("2020-01-01T00:00:00.000Z"))
                                 .eq(QStringLiteral("status"), QStringLiteral("sent")).neq(QStringLiteral("sender_id"), b.id)
                                 .order(QStringLiteral("created_at")));
    ASSERT_OK(pending);
    EXPECT_EQ(ids(pending->rows()), QStringList{mid});

    // M7/M8 over more than 100 ids, chunked by the caller.
    QStringList many;
    for (int i = 0; i < 150; ++i)
        many << newUuid();
    many << mid;
    QStringList seen;
    for (qsizetype start = 0; start < many.size(); start += 100) {
        const auto chunk = run(b.api().from(QStringLiteral("messages")).select(QStringLiteral("id,status,delivered_at,read_at"))
                                   .in(QStringLiteral("id"), many.mid(start, 100)));
        ASSERT_OK(chunk);
        seen += ids(chunk->rows());
    }
    EXPECT_EQ(seen, QStringList{mid});

    // M9, M10.
    const auto recent = run(b.api().from(QStringLiteral("messages")).select(QStringLiteral("sender_id")).neq(QStringLiteral("sender_id"), b.id)
                                .gte(QStringLiteral("created_at"), QStringLiteral("2020-01-01T00:00:00.000Z"))
                                .order(QStringLiteral("created_at"), SortOrder::Descending).limit(50));
    ASSERT_OK(recent);
    EXPECT_EQ(recent->rows().size(), 1);
    const auto any = run(a.api().from(QStringLiteral("messages")).select(QStringLiteral("id")).eq(QStringLiteral("conversation_id"), c1)
                             .gte(QStringLiteral("created_at"), QStringLiteral("2020-01-01T00:00:00.000Z")).limit(1));
    ASSERT_OK(any);
    EXPECT_EQ(any->rows().size(), 1);

    // Rules: a forged sender, a stranger's conversation, a stranger's read.
    QJsonObject forged = retry;
    forged.insert(QStringLiteral("id"), newUuid());
    forged.insert(QStringLiteral("sender_id"), b.id);
    expectRefused(run(a.api().from(QStringLiteral("messages")).insert(forged)), 403, QStringLiteral("42501"));
    const QString bc = createConversation(b, c);
    QJsonObject intrude = retry;
    intrude.insert(QStringLiteral("id"), newUuid());
    intrude.insert(QStringLiteral("conversation_id"), bc);
    expectRefused(run(a.api().from(QStringLiteral("messages")).insert(intrude)), 403, QStringLiteral("42501"));
    const auto strangerRead = run(c.api().from(QStringLiteral("messages")).select().eq(QStringLiteral("conversation_id"), c1));
    ASSERT_OK(strangerRead);
    EXPECT_TRUE(strangerRead->rows().isEmpty());
    const auto strangerIds = run(c.api().from(QStringLiteral("messages")).select(QStringLiteral("id,status,delivered_at,read_at")).in(QStringLiteral("id"), {mid}));
    ASSERT_OK(strangerIds);
    EXPECT_TRUE(strangerIds->rows().isEmpty());
}

TEST_F(ClientRestIntegration, DeviceRequestForms)
{
    auto device = [&](const QString& identifier, const QString& token) {
        return QJsonObject{{QStringLiteral("user_id"), a.id}, {QStringLiteral("fcm_token"), token},
                           {QStringLiteral("device_identifier"), identifier}, {QStringLiteral("device_type"), QStringLiteral("desktop")},
                           {QStringLiteral("device_name"), QStringLiteral("test")}, {QStringLiteral("platform"), QStringLiteral("linux")},
                           {QStringLiteral("app_version"), QStringLiteral("0.1")}, {QStringLiteral("is_active"), true},
                           {QStringLiteral("token_status"), QStringLiteral("active")}, {QStringLiteral("last_used_at"), utcNow()}};
    };
    auto devices = [&] {
        return run(a.api().from(QStringLiteral("user_devices")).select(QStringLiteral("device_identifier")).eq(QStringLiteral("user_id"), a.id));
    };
    // D2 twice on one device, then another.
    ASSERT_OK(run(a.api().from(QStringLiteral("user_devices")).upsert(device(QStringLiteral("d1"), QStringLiteral("t1")), QStringLiteral("user_id,device_identifier"))));
    ASSERT_OK(run(a.api().from(QStringLiteral("user_devices")).upsert(device(QStringLiteral("d1"), QStringLiteral("t2")), QStringLiteral("user_id,device_identifier"))));
    ASSERT_OK(run(a.api().from(QStringLiteral("user_devices")).upsert(device(QStringLiteral("d2"), QStringLiteral("t3")), QStringLiteral("user_id,device_identifier"))));
    EXPECT_EQ(devices()->rows().size(), 2);
    // D1: others than this device.
    const auto removed = run(a.api().from(QStringLiteral("user_devices")).remove().eq(QStringLiteral("user_id"), a.id)
                                 .neq(QStringLiteral("device_identifier"), QStringLiteral("d1")).select(QStringLiteral("device_identifier")));
    ASSERT_OK(removed);
    EXPECT_EQ(ids(removed->rows(), QStringLiteral("device_identifier")), QStringList{QStringLiteral("d2")});
    // D3, D4, D5.
    EXPECT_OK(run(a.api().from(QStringLiteral("user_devices")).remove().eq(QStringLiteral("user_id"), a.id).eq(QStringLiteral("token_status"), QStringLiteral("invalid"))));
    EXPECT_EQ(devices()->rows().size(), 1);
    // Another user's delete touches nothing of A's.
    EXPECT_OK(run(b.api().from(QStringLiteral("user_devices")).remove().eq(QStringLiteral("fcm_token"), QStringLiteral("t2"))));
    EXPECT_EQ(devices()->rows().size(), 1);
    EXPECT_OK(run(a.api().from(QStringLiteral("user_devices")).remove().eq(QStringLiteral("fcm_token"), QStringLiteral("t2"))));
    EXPECT_TRUE(devices()->rows().isEmpty());
    EXPECT_OK(run(a.api().from(QStringLiteral("user_devices")).remove().eq(QStringLiteral("user_id"), a.id)));
}

TEST_F(ClientRestIntegration, ServerRefusalsAreTypedErrors)
{
    expectRefused(run(a.api().from(QStringLiteral("profiles")).select(QStringLiteral("id")).eq(QStringLiteral("id"), QStringLiteral("not-a-uuid"))),
                  400, QStringLiteral("22P02"));
    const auto unknownColumn = run(a.api().from(QStringLiteral("profiles")).update({{QStringLiteral("no_such_column"), 1}}).eq(QStringLiteral("id"), a.id));
    ASSERT_FALSE(unknownColumn.ok());
    EXPECT_EQ(unknownColumn.error().httpStatus, 400);
    EXPECT_TRUE(unknownColumn.error().code == QLatin1String("PGRST204") || unknownColumn.error().code == QLatin1String("42703"))
        << unknownColumn.error().toString().toStdString();
    expectRefused(run(a.api().from(QStringLiteral("user_public_keys"))
                          .insert(QJsonObject{{QStringLiteral("key_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                              {QStringLiteral("user_id"), a.id}})),
                  400, QStringLiteral("23502"));
    // A profile without a user name is not the account's: refused by the rule first.
    expectRefused(run(a.api().from(QStringLiteral("profiles")).insert(QJsonObject{{QStringLiteral("id"), a.id}})),
                  403, QStringLiteral("42501"));

    // Anon: reads give nothing, writes are refused with 401.
    auto anon = makeClient();
    const auto anonRead = run(anon->from(QStringLiteral("conversations")).select());
    ASSERT_OK(anonRead);
    EXPECT_TRUE(anonRead->rows().isEmpty());
    expectRefused(run(anon->from(QStringLiteral("conversations")).insert(QJsonObject{{QStringLiteral("is_group"), false}})),
                  401, QStringLiteral("42501"));
}

class ClientStrictTimes : public BackendFixture {
protected:
    QStringList serverArguments() const override { return {QStringLiteral("--strict-times")}; }
};

TEST_F(ClientStrictTimes, ZonelessTimeIsRefused)
{
    TestUser a = signUpUser(QStringLiteral("anna"));
    ASSERT_OK(run(a.api().from(QStringLiteral("profiles")).insert(QJsonObject{{QStringLiteral("id"), a.id}, {QStringLiteral("username"), a.username}})));
    expectRefused(run(a.api().from(QStringLiteral("profiles")).update({{QStringLiteral("updated_at"), QStringLiteral("2026-01-01T10:00:00")}})
                          .eq(QStringLiteral("id"), a.id)),
                  400, QStringLiteral("22007"));
    EXPECT_OK(run(a.api().from(QStringLiteral("profiles")).update({{QStringLiteral("updated_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}})
                      .eq(QStringLiteral("id"), a.id)));
}

} // namespace
