/*
 * Checks the realtime wire format in both directions without opening a socket. PhoenixMessage is
 * encoded to JSON text and decoded from frames as a server would send them. PostgresChangesBinding
 * produces the filter strings and subscription objects that go into a join, and recognises the
 * server's echo of them. PostgresChangeEvent reads the data of a single row change.
 */
#include "backend/realtime/phoenix_message.h"
#include "backend/realtime/postgres_changes.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace yorv::backend;

namespace {

// Text that does not parse gives an empty object, so a broken encoder shows up as missing keys in
// the expectations.
QJsonObject parse(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

TEST(ClientPhoenixMessage, EncodeAlwaysCarriesRefAndJoinRef)
{
    // An empty payload must still be written as an object, and an absent reference as an explicit
    // null rather than a missing key.
    const PhoenixMessage heartbeat{QStringLiteral("phoenix"), QStringLiteral("heartbeat"), {}, QStringLiteral("7"), std::nullopt};
    const QJsonObject object = parse(heartbeat.encode());
    EXPECT_EQ(object.value(QStringLiteral("topic")).toString(), QStringLiteral("phoenix"));
    EXPECT_EQ(object.value(QStringLiteral("event")).toString(), QStringLiteral("heartbeat"));
    EXPECT_TRUE(object.value(QStringLiteral("payload")).isObject());
    EXPECT_EQ(object.value(QStringLiteral("ref")).toString(), QStringLiteral("7"));
    // value() yields Undefined for a missing key, which is not null, so checking contains first
    // tells a dropped join_ref from a wrongly typed one.
    ASSERT_TRUE(object.contains(QStringLiteral("join_ref")));
    EXPECT_TRUE(object.value(QStringLiteral("join_ref")).isNull());

    const PhoenixMessage noRef{QStringLiteral("realtime:x"), QStringLiteral("broadcast"), {}, std::nullopt, std::nullopt};
    ASSERT_TRUE(parse(noRef.encode()).contains(QStringLiteral("ref")));
    EXPECT_TRUE(parse(noRef.encode()).value(QStringLiteral("ref")).isNull());
}

TEST(ClientPhoenixMessage, RoundTrip)
{
    // A join carries the same value in ref and join_ref, so the comparison needs both to survive
    // separately.
    const PhoenixMessage join{QStringLiteral("realtime:messages_u"), QStringLiteral("phx_join"),
                              QJsonObject{{QStringLiteral("access_token"), QStringLiteral("t")}},
                              QStringLiteral("1"), QStringLiteral("1")};
    const auto decoded = PhoenixMessage::decode(join.encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->topic, join.topic);
    EXPECT_EQ(decoded->event, join.event);
    EXPECT_EQ(decoded->payload, join.payload);
    EXPECT_EQ(decoded->ref, join.ref);
    EXPECT_EQ(decoded->joinRef, join.joinRef);
}

TEST(ClientPhoenixMessage, DecodesServerFrames)
{
    const auto reply = PhoenixMessage::decode(
        R"({"topic":"realtime:m","event":"phx_reply","ref":"1","payload":{"status":"ok","response":{"postgres_changes":[{"id":555}]}}})");
    ASSERT_TRUE(reply);
    // The ref comes back as the string that was sent, which lets a reply be paired with its
    // request. The frame has no join_ref, so that field stays unset.
    EXPECT_EQ(reply->ref, QStringLiteral("1"));
    EXPECT_FALSE(reply->joinRef);

    // An explicit null ref decodes to an unset optional, just as a missing key does, and not to an
    // empty string.
    const auto pushed = PhoenixMessage::decode(R"({"topic":"realtime:m","event":"postgres_changes","ref":null,"payload":{"ids":[555]}})");
    ASSERT_TRUE(pushed);
    EXPECT_FALSE(pushed->ref);

    // A numeric ref is turned into text, so 12 compares equal to "12".
    const auto numeric = PhoenixMessage::decode(R"({"topic":"phoenix","event":"phx_reply","ref":12,"payload":{}})");
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->ref, QStringLiteral("12"));

    const auto noPayload = PhoenixMessage::decode(R"({"topic":"t","event":"phx_close","ref":"3"})");
    ASSERT_TRUE(noPayload);
    EXPECT_TRUE(noPayload->payload.isEmpty());
}

TEST(ClientPhoenixMessage, GarbageIsRefused)
{
    // Besides broken JSON, this covers the array framing, a topic of the wrong type, a missing
    // event, a payload that is not an object and a ref that is neither text, number nor null.
    // Refusal is an empty optional.
    for (const QByteArray& text :
         {QByteArray("not json"), QByteArray("[null,null,\"t\",\"e\",{}]"), QByteArray("{\"topic\":1,\"event\":\"e\"}"),
          QByteArray("{\"topic\":\"t\"}"), QByteArray("{\"topic\":\"t\",\"event\":\"e\",\"payload\":[1]}"),
          QByteArray("{\"topic\":\"t\",\"event\":\"e\",\"ref\":{}}"), QByteArray(), QByteArray("\xff\x00")}) {
        EXPECT_FALSE(PhoenixMessage::decode(text)) << text.toStdString();
    }
}

TEST(ClientPostgresChangesBinding, InFiltersQuoteAndChunk)
{
    // Each value is wrapped in quotes and an embedded quote gets a backslash, so c"2 cannot end
    // its own item early.
    EXPECT_EQ(PostgresChangesBinding::inFilter(QStringLiteral("conversation_id"), {QStringLiteral("c1"), QStringLiteral("c\"2")}),
              QStringLiteral("conversation_id=in.(\"c1\",\"c\\\"2\")"));
    QStringList ids;
    for (int i = 0; i < 250; ++i)
        ids << QStringLiteral("id%1").arg(i);
    // Filters hold at most 100 values, so 250 ids split into 100, 100 and 50. A list of n items
    // has n - 1 commas, hence 99 in the first and 49 in the last.
    const QStringList filters = PostgresChangesBinding::inFilters(QStringLiteral("conversation_id"), ids);
    ASSERT_EQ(filters.size(), 3);
    EXPECT_EQ(filters.at(0).count(QLatin1Char(',')), 99);
    EXPECT_EQ(filters.at(2).count(QLatin1Char(',')), 49);
    EXPECT_TRUE(filters.at(2).contains(QStringLiteral("\"id249\"")));
    // No ids gives no filters at all, rather than one with an empty list.
    EXPECT_TRUE(PostgresChangesBinding::inFilters(QStringLiteral("c"), {}).isEmpty());
}

TEST(ClientPostgresChangesBinding, JsonAndEchoMatch)
{
    const PostgresChangesBinding binding{QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("messages"),
                                         QStringLiteral("conversation_id=in.(\"c1\")")};
    QJsonObject echoed = binding.toJson();
    // The server's echo adds an id of its own, which matches() must ignore while still comparing
    // the fields that were sent.
    echoed.insert(QStringLiteral("id"), 31268311);
    EXPECT_TRUE(binding.matches(echoed));
    echoed.insert(QStringLiteral("event"), QStringLiteral("UPDATE"));
    EXPECT_FALSE(binding.matches(echoed));

    const PostgresChangesBinding unfiltered{QStringLiteral("*"), QStringLiteral("public"), QStringLiteral("messages"), {}};
    // An empty filter is left out of the object instead of being sent as an empty string.
    EXPECT_FALSE(unfiltered.toJson().contains(QStringLiteral("filter")));
}

TEST(ClientPostgresChangeEvent, ReadsData)
{
    const QJsonObject data = parse(
        R"({"schema":"public","table":"messages","commit_timestamp":"2026-01-01T10:00:00.123Z","type":"UPDATE",
            "columns":[{"name":"id","type":"uuid"}],"record":{"id":"m","status":"read"},"old_record":{"id":"m"},"errors":null})");
    PostgresChangeEvent change;
    // fromData reports success by its return value and fills the object passed in, so the fields
    // may be read only after it returned true. Keys it does not need, such as columns and errors,
    // do no harm.
    ASSERT_TRUE(PostgresChangeEvent::fromData(data, change));
    EXPECT_EQ(change.type, QStringLiteral("UPDATE"));
    EXPECT_EQ(change.record.value(QStringLiteral("status")).toString(), QStringLiteral("read"));
    EXPECT_EQ(change.oldRecord.value(QStringLiteral("id")).toString(), QStringLiteral("m"));
    EXPECT_EQ(change.commitTimestamp, QStringLiteral("2026-01-01T10:00:00.123Z"));
    EXPECT_FALSE(PostgresChangeEvent::fromData(QJsonObject{}, change));
}

} // namespace
