/*
 * Checks the REST query builder at its two ends: the method, URL, headers and body it would send,
 * and the result or error it makes from an answer. Builders come from a real client configured
 * with a loopback address, and are inspected without contacting a server; the one test that
 * executes queries uses only ones that must be refused beforehand. The parsing tests feed status
 * and body straight into static functions. Encoding gets the closest attention, because values
 * from outside end up inside a URL that has its own syntax.
 */
#include "backend/rest/query_builder.h"
#include "backend/supabase_client.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace yorv::backend;

namespace {

SupabaseOptions offlineOptions()
{
    SupabaseOptions options;
    options.url = QUrl(QStringLiteral("http://127.0.0.1:9"));
    options.anonKey = QStringLiteral("anon-key-for-tests-only");
    return options;
}

// The decoded value of one query parameter, as a server reads it.
QString decodedParam(const QueryBuilder& query, const QString& key)
{
    // The query is taken fully encoded so that an escaped ampersand inside a value is not mistaken
    // for a separator; decoding happens only after the split.
    const QUrlQuery parsed(query.url().query(QUrl::FullyEncoded));
    return parsed.queryItemValue(key, QUrl::FullyDecoded);
}

// Names are compared exactly, including case, and the first match wins. A missing header gives an
// empty array, which the delete case below relies on.
QByteArray header(const QueryBuilder& query, const QByteArray& name)
{
    for (const auto& [key, value] : query.headers()) {
        if (key == name)
            return value;
    }
    return {};
}

class ClientQueryBuilder : public ::testing::Test {
protected:
    // GoogleTest creates a new fixture object for each test, so no client state carries over
    // between them.
    SupabaseClient client{offlineOptions()};
};

TEST_F(ClientQueryBuilder, PlainReadBuildsSelectFiltersOrderAndLimit)
{
    auto query = client.from(QStringLiteral("messages"))
                     .select(QStringLiteral("id,status"))
                     .eq(QStringLiteral("conversation_id"), QStringLiteral("c1"))
                     .neq(QStringLiteral("sender_id"), QStringLiteral("me"))
                     .gte(QStringLiteral("created_at"), QStringLiteral("2026-01-01T10:00:00.000Z"))
                     .order(QStringLiteral("created_at"), SortOrder::Descending, NullsOrder::Last)
                     .limit(50)
                     .offset(10);
    EXPECT_EQ(query.method(), "GET");
    EXPECT_EQ(query.url().path(), QStringLiteral("/rest/v1/messages"));
    // The whole string is compared, so this pins parameter order and escaping as well as values:
    // the comma becomes %2C and each colon in the timestamp %3A.
    EXPECT_EQ(query.queryString(),
              QStringLiteral("select=id%2Cstatus&conversation_id=eq.c1&sender_id=neq.me"
                             "&created_at=gte.2026-01-01T10%3A00%3A00.000Z"
                             "&order=created_at.desc.nullslast&limit=50&offset=10"));
    EXPECT_EQ(header(query, "Accept"), "application/json");
    EXPECT_TRUE(query.problem().isEmpty());
    // QUrl keeps the encoding as built.
    EXPECT_EQ(query.url().toEncoded(), "http://127.0.0.1:9/rest/v1/messages?" + query.queryString().toLatin1());
}

TEST_F(ClientQueryBuilder, OutsideValuesCannotAddParameters)
{
    // The value holds each character that could break out of a parameter: an ampersand, an equals
    // sign, a plus, a space and a hash. The literal %26 must come back as those three characters
    // and not as an ampersand, which requires the percent sign itself to be escaped.
    const QString hostile = QStringLiteral("x&select=password&id=eq.1+2 #frag=%26\"");
    auto query = client.from(QStringLiteral("profiles")).select(QStringLiteral("id")).eq(QStringLiteral("username"), hostile);
    const QUrlQuery parsed(query.url().query(QUrl::FullyEncoded));
    // Two items are expected, select and username. Raw ampersands would have split the value and
    // produced four.
    EXPECT_EQ(parsed.queryItems().size(), 2);
    EXPECT_EQ(decodedParam(query, QStringLiteral("username")), QStringLiteral("eq.") + hostile);
    EXPECT_EQ(decodedParam(query, QStringLiteral("select")), QStringLiteral("id"));
    // '+' must not turn into a space on the server.
    EXPECT_TRUE(query.queryString().contains(QStringLiteral("%2B")));
    // An unescaped hash would start the fragment, and the rest of the query would never reach the
    // server.
    EXPECT_FALSE(query.url().toEncoded().contains('#'));
}

TEST_F(ClientQueryBuilder, FilterValuesRenderByType)
{
    // The zone is given in seconds, so this is noon at UTC+2. The expected text is 10:00 with a Z,
    // which shows that times are converted to UTC and keep their milliseconds.
    const QDateTime local(QDate(2026, 1, 1), QTime(12, 0, 0, 123), QTimeZone(7200));
    struct Case {
        QVariant value;
        QString expected;
    };
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; going through one
    // would print a value ending in 992. The last case shows that a plain filter leaves dots and
    // commas unquoted, unlike the lists and groups tested below.
    const QList<Case> cases{{true, QStringLiteral("eq.true")},
                            {false, QStringLiteral("eq.false")},
                            {QVariant(), QStringLiteral("eq.null")},
                            {42, QStringLiteral("eq.42")},
                            {qint64(9007199254740993LL), QStringLiteral("eq.9007199254740993")},
                            {local, QStringLiteral("eq.2026-01-01T10:00:00.123Z")},
                            {QStringLiteral("a.b,c"), QStringLiteral("eq.a.b,c")}};
    for (const Case& c : cases) {
        auto query = client.from(QStringLiteral("t")).eq(QStringLiteral("col"), c.value);
        EXPECT_EQ(decodedParam(query, QStringLiteral("col")), c.expected);
    }
}

TEST_F(ClientQueryBuilder, InListQuotesItemsWithReservedCharacters)
{
    // Only items that need it are quoted, so the UUID stays bare. Commas and brackets would
    // otherwise be read as list syntax, quotes and backslashes are escaped with a backslash, and
    // an empty item becomes a pair of quotes so that it still counts as an item.
    auto query = client.from(QStringLiteral("t")).in(
        QStringLiteral("id"), {QStringLiteral("8d1e0d4c-6b1e-4c36-9a51-8d1f7a3e2b10"), QStringLiteral("a,b"),
                               QStringLiteral("say \"hi\""), QStringLiteral("back\\slash"), QString(),
                               QStringLiteral("(x)")});
    EXPECT_EQ(decodedParam(query, QStringLiteral("id")),
              QStringLiteral("in.(8d1e0d4c-6b1e-4c36-9a51-8d1f7a3e2b10,\"a,b\",\"say \\\"hi\\\"\","
                             "\"back\\\\slash\",\"\",\"(x)\")"));
}

TEST_F(ClientQueryBuilder, OrGroupQuotesValuesAndKeepsLists)
{
    // Commas separate the conditions in a group, so the pattern *a,b* must be quoted here, while
    // the brackets of the nested in list must stay bare. The value for is comes out in lower case.
    auto query = client.from(QStringLiteral("t")).or_(
        {FilterCondition::eq(QStringLiteral("status"), QStringLiteral("sent")),
         FilterCondition::ilike(QStringLiteral("name"), QStringLiteral("*a,b*")),
         FilterCondition::in(QStringLiteral("id"), {QStringLiteral("1"), QStringLiteral("2")}),
         FilterCondition::is(QStringLiteral("read_at"), QStringLiteral("NULL"))});
    EXPECT_EQ(decodedParam(query, QStringLiteral("or")),
              QStringLiteral("(status.eq.sent,name.ilike.\"*a,b*\",id.in.(1,2),read_at.is.null)"));
}

TEST_F(ClientQueryBuilder, IlikeKeepsWildcardsAndEncodesPercent)
{
    // The star is PostgREST's URL-friendly wildcard and passes through as it is. The backslash
    // before the percent sign must survive too, so that the percent is matched literally and not
    // as a wildcard.
    auto query = client.from(QStringLiteral("profiles")).ilike(QStringLiteral("username"), QStringLiteral("*b\\%*"));
    EXPECT_EQ(decodedParam(query, QStringLiteral("username")), QStringLiteral("ilike.*b\\%*"));
    EXPECT_TRUE(query.queryString().contains(QStringLiteral("%25")));
}

TEST_F(ClientQueryBuilder, MalformedQueriesAreRefusedWithoutSending)
{
    // These cover a bad value for is, names and column lists containing syntax, and a negative
    // limit. The newline cases matter because a pattern ending in $ also matches before a final
    // newline. Update and remove without a filter are refused since they would touch the whole
    // table.
    const QList<QueryBuilder> bad{
        client.from(QStringLiteral("t")).is(QStringLiteral("c"), QStringLiteral("maybe")),
        client.from(QStringLiteral("t")).eq(QStringLiteral("c=eq.1&x"), 1),
        client.from(QStringLiteral("t; drop")).select(),
        client.from(QStringLiteral("t\n")).select(),
        client.from(QStringLiteral("t")).eq(QStringLiteral("c\n"), 1),
        client.from(QStringLiteral("t")).order(QStringLiteral("c.desc,x")),
        client.from(QStringLiteral("t")).limit(-1),
        client.from(QStringLiteral("t")).update(QJsonObject{{QStringLiteral("a"), 1}}),
        client.from(QStringLiteral("t")).remove(),
        client.from(QStringLiteral("t")).upsert(QJsonObject{}, QStringLiteral("a,b);--")),
    };
    for (const QueryBuilder& query : bad) {
        // waitFor runs the event loop until the task finishes. The builder calls themselves do not
        // fail; the problem surfaces as an invalid_request result on execution.
        const auto result = QCoro::waitFor(query.execute());
        ASSERT_FALSE(result.ok()) << query.queryString().toStdString();
        EXPECT_EQ(result.error().code, QStringLiteral("invalid_request"));
    }
}

TEST_F(ClientQueryBuilder, SingleAndMaybeSingleHeaders)
{
    // single() asks the server for one object, leaving it to reject any other row count.
    // maybeSingle() asks for an ordinary list, and the client judges the count itself, as the
    // parsing tests below show.
    EXPECT_EQ(header(client.from(QStringLiteral("t")).single(), "Accept"), "application/vnd.pgrst.object+json");
    EXPECT_EQ(header(client.from(QStringLiteral("t")).maybeSingle(), "Accept"), "application/json");
}

TEST_F(ClientQueryBuilder, WritesSetMethodPreferAndBody)
{
    const QJsonObject row{{QStringLiteral("id"), QStringLiteral("m1")}};
    // Calling select() after a write keeps the POST and only asks for the stored rows back, which
    // changes the Prefer header. Without column names it selects a star, escaped as %2A.
    auto insert = client.from(QStringLiteral("messages")).insert(row).select().single();
    EXPECT_EQ(insert.method(), "POST");
    EXPECT_EQ(header(insert, "Prefer"), "return=representation");
    EXPECT_EQ(header(insert, "Content-Type"), "application/json");
    EXPECT_EQ(header(insert, "Accept"), "application/vnd.pgrst.object+json");
    EXPECT_EQ(insert.queryString(), QStringLiteral("select=%2A"));
    EXPECT_EQ(insert.body(), R"({"id":"m1"})");

    // Without select() nothing is requested back: the header says minimal and the URL has no
    // query. An array is sent as an array, so several rows fit in one request.
    auto minimal = client.from(QStringLiteral("messages")).insert(QJsonArray{row, row});
    EXPECT_EQ(header(minimal, "Prefer"), "return=minimal");
    EXPECT_TRUE(minimal.queryString().isEmpty());
    EXPECT_EQ(minimal.body(), R"([{"id":"m1"},{"id":"m1"}])");

    // The conflict columns travel in the URL, while the way to resolve a conflict goes into the
    // Prefer header, ahead of the return preference.
    auto upsert = client.from(QStringLiteral("participants"))
                      .upsert(QJsonArray{row}, QStringLiteral("conversation_id,user_id"));
    EXPECT_EQ(header(upsert, "Prefer"), "resolution=merge-duplicates,return=minimal");
    EXPECT_EQ(decodedParam(upsert, QStringLiteral("on_conflict")), QStringLiteral("conversation_id,user_id"));

    // The third argument switches from merging duplicates to ignoring them. An empty column list
    // is accepted here.
    auto ignore = client.from(QStringLiteral("t")).upsert(row, {}, true).select(QStringLiteral("id"));
    EXPECT_EQ(header(ignore, "Prefer"), "resolution=ignore-duplicates,return=representation");

    auto update = client.from(QStringLiteral("profiles")).update(row).eq(QStringLiteral("id"), QStringLiteral("u")).select();
    EXPECT_EQ(update.method(), "PATCH");
    EXPECT_EQ(header(update, "Prefer"), "return=representation");

    // A delete has no body, so it must not announce a content type either.
    auto remove = client.from(QStringLiteral("user_devices")).remove().eq(QStringLiteral("user_id"), QStringLiteral("u"));
    EXPECT_EQ(remove.method(), "DELETE");
    EXPECT_TRUE(remove.body().isEmpty());
    EXPECT_EQ(header(remove, "Content-Type"), QByteArray());
    EXPECT_EQ(header(remove, "Prefer"), "return=minimal");
}

TEST(ClientRestParsing, SuccessShapes)
{
    // The three flags are, in order, whether rows are expected, single and maybeSingle. They have
    // to match what the request asked for, because the body alone does not say which shape was
    // meant.
    auto rows = QueryBuilder::parseSuccess(200, R"([{"id":1},{"id":2}])", QStringLiteral("0-1/*"), true, false, false);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->rows().size(), 2);
    EXPECT_EQ(rows->contentRange, QStringLiteral("0-1/*"));

    auto single = QueryBuilder::parseSuccess(200, R"({"id":1})", {}, true, true, false);
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(single->object().value(QStringLiteral("id")).toInt(), 1);

    // For maybeSingle an empty list is a success with a null value, so callers must test isNull()
    // before reading the object.
    auto none = QueryBuilder::parseSuccess(200, "[]", {}, true, false, true);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->isNull());
    EXPECT_TRUE(none->rows().isEmpty());

    auto one = QueryBuilder::parseSuccess(200, R"([{"id":7}])", {}, true, false, true);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->object().value(QStringLiteral("id")).toInt(), 7);

    // Two rows break the maybeSingle promise. Although the answer had status 200, the client
    // reports PGRST116 with status 406 itself, the error PostgREST gives when a single object was
    // requested.
    auto many = QueryBuilder::parseSuccess(200, R"([{"id":1},{"id":2}])", {}, true, false, true);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().code, QStringLiteral("PGRST116"));
    EXPECT_EQ(many.error().httpStatus, 406);

    // With no rows expected, an empty body is a success; the same body is an error when they are,
    // as the next test checks.
    auto minimal = QueryBuilder::parseSuccess(201, "", {}, false, false, false);
    ASSERT_TRUE(minimal.ok());
    EXPECT_TRUE(minimal->isNull());
}

TEST(ClientRestParsing, MalformedAnswersAreErrors)
{
    struct Case {
        QByteArray body;
        bool expectRows, single, maybeSingle;
    };
    // Valid JSON of the wrong shape must fail like broken JSON: numbers instead of row objects, an
    // object where a list was due, a list where single needs an object, and a bare string.
    // Otherwise callers would mistake them for an empty result.
    const QList<Case> cases{{"not json", true, false, false},
                            {"[1,2]", true, false, false},
                            {R"({"id":1})", true, false, false},
                            {"[{\"id\":1}", true, false, false},
                            {"", true, false, false},
                            {"[]", true, true, false},
                            {"\"text\"", true, false, true},
                            {"\x00\xff\xfe", true, false, false}};
    for (const Case& c : cases) {
        auto result = QueryBuilder::parseSuccess(200, c.body, {}, c.expectRows, c.single, c.maybeSingle);
        ASSERT_FALSE(result.ok()) << c.body.toStdString();
        EXPECT_EQ(result.error().code, QStringLiteral("invalid_response"));
    }
}

TEST(ClientRestParsing, ErrorBodies)
{
    auto unique = QueryBuilder::parseError(
        409, R"({"code":"23505","details":"Key (id)=(x) already exists.","hint":null,"message":"duplicate key value violates unique constraint \"profiles_pkey\""})");
    EXPECT_EQ(unique.httpStatus, 409);
    EXPECT_EQ(unique.code, QStringLiteral("23505"));
    EXPECT_EQ(unique.details, QStringLiteral("Key (id)=(x) already exists."));
    // A JSON null becomes an empty string, so callers need only one check for a missing hint.
    EXPECT_TRUE(unique.hint.isEmpty());
    EXPECT_TRUE(unique.message.contains(QStringLiteral("duplicate key")));

    auto expired = QueryBuilder::parseError(401, R"({"code":"PGRST303","details":null,"hint":null,"message":"JWT expired"})");
    EXPECT_TRUE(expired.isJwtExpired());
    EXPECT_TRUE(expired.isAuthorization());
    // Expiry is recognised under both codes, while the status alone is not enough: the next line
    // has 401 with another code and must not count as expired.
    EXPECT_TRUE(QueryBuilder::parseError(401, R"({"code":"PGRST301","message":"JWT expired"})").isJwtExpired());
    EXPECT_FALSE(QueryBuilder::parseError(401, R"({"code":"42501","message":"x"})").isJwtExpired());

    auto garbage = QueryBuilder::parseError(502, "<html>Bad gateway</html>");
    EXPECT_EQ(garbage.httpStatus, 502);
    EXPECT_TRUE(garbage.isRetryable());
    EXPECT_FALSE(garbage.message.isEmpty());

    // Fields of an unexpected type are kept as text instead of being dropped: the number 500
    // becomes "500" and the details array becomes its compact JSON.
    auto numeric = QueryBuilder::parseError(400, R"({"code":500,"message":"odd","details":["a"]})");
    EXPECT_EQ(numeric.code, QStringLiteral("500"));
    EXPECT_EQ(numeric.details, QStringLiteral("[\"a\"]"));
}

} // namespace
