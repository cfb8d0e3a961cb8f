// A profile's user name belongs to the account whose e-mail is the name
// followed by the sign-in domain the client appends: the built-in
// "@yorv.chat", the client's YORV_SIGNIN_DOMAIN, or --sign-in-domain. An
// account of any other domain holds no name, and user names are unique
// whatever their case, also across an upgrade of an older data folder.
#include "backend_fixture.h"

#include <QDir>

#include <sqlite3.h>

namespace yorv::test {
namespace {

// The server as scripts/run starts it: no domain named on the command line.
class BuiltInDomainTest : public BackendTest {
public:
    QString signInDomain() const override { return {}; }

    int insertProfile(const TestUser& user, const QString& username)
    {
        const HttpReply reply = sendJson("POST", QStringLiteral("/rest/v1/profiles"),
                                         QJsonObject{{"id", user.id}, {"username", username}}, user.accessToken);
        EXPECT_TRUE(reply.status == 201 || !reply.object().value("code").toString().isEmpty()) << reply.body.toStdString();
        return reply.status;
    }
};

TEST_F(BuiltInDomainTest, AnotherDomainsAccountCannotTakeANameBeforeItsPersonRegisters)
{
    const TestUser squatter = signUpWithEmail("carol", "carol@evil.example");
    EXPECT_EQ(insertProfile(squatter, "carol"), 403);
    EXPECT_EQ(insertProfile(squatter, "Carol"), 403);
    const TestUser carol = signUpWithEmail("carol", "carol@yorv.chat");
    EXPECT_EQ(insertProfile(carol, "carol"), 201);
    const HttpReply found = send("GET", "/rest/v1/profiles?select=id&username=ilike.carol", {}, squatter.accessToken);
    ASSERT_EQ(found.array().size(), 1);
    EXPECT_EQ(found.array().first().toObject().value("id").toString(), carol.id);
    // The squatter cannot take a registered name in another case either.
    EXPECT_EQ(insertProfile(squatter, "CAROL"), 403);
}

TEST_F(BuiltInDomainTest, TheServiceRoleCannotPutANameBesideTheSameNameInAnotherCase)
{
    const TestUser bob = signUpWithEmail("bob", "bob@yorv.chat");
    ASSERT_EQ(insertProfile(bob, "bob"), 201);
    const TestUser other = signUpWithEmail("other", "other@yorv.chat");
    const HttpReply beside = sendJson("POST", QStringLiteral("/rest/v1/profiles"),
                                      QJsonObject{{"id", other.id}, {"username", "Bob"}}, m_backend.serviceKey());
    EXPECT_EQ(beside.status, 409) << beside.body.toStdString();
    EXPECT_EQ(beside.object().value("code").toString().toStdString(), "23505");
    EXPECT_EQ(beside.object().value("details").toString().toStdString(), "Key (lower(username))=(bob) already exists.");
}

// A data folder of an older version may hold names that differ only in
// case; the start stops, names them, and changes nothing.
TEST_F(BuiltInDomainTest, AnOlderFolderWithNamesClashingInCaseStopsTheStartAndKeepsItsRows)
{
    const TestUser bob = signUpWithEmail("bob", "bob@yorv.chat");
    ASSERT_EQ(insertProfile(bob, "bob"), 201);
    const TestUser other = signUpWithEmail("bob", "bob@evil.example");
    m_network.reset();
    m_backend.stop();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_backend.databasePath().toUtf8().constData(), &db), SQLITE_OK);
    const QByteArray older = "DROP INDEX profiles_username_lower_key; INSERT INTO profiles (id, username, created_at, "
                             "updated_at) VALUES ('" + other.id.toUtf8() + "', 'Bob', 0, 0);";
    EXPECT_EQ(sqlite3_exec(db, older.constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    EXPECT_FALSE(m_backend.restart({}));
    EXPECT_TRUE(m_backend.errorText().contains("user names that differ only in case (Bob / bob)"))
        << m_backend.errorText().toStdString();

    ASSERT_EQ(sqlite3_open(m_backend.databasePath().toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM profiles", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 2);
    sqlite3_finalize(count);
    sqlite3_close(db);
}

// The client's run-time setting, when given, is the server's default too.
class EnvironmentDomainTest : public BuiltInDomainTest {
public:
    void SetUp() override
    {
        m_backend.setEnvironmentVariable(QStringLiteral("YORV_SIGNIN_DOMAIN"), QStringLiteral("@Chat.Example"));
        BuiltInDomainTest::SetUp();
    }
};

TEST_F(EnvironmentDomainTest, TheClientsSettingNamesTheDomain)
{
    const TestUser builtIn = signUpWithEmail("erin", "erin@yorv.chat");
    EXPECT_EQ(insertProfile(builtIn, "erin"), 403);
    const TestUser erin = signUpWithEmail("erin", "erin@chat.example");
    EXPECT_EQ(insertProfile(erin, "Erin"), 201);
}

TEST(SignInDomainOptionTest, ADomainThatIsNoHostNameStopsTheStart)
{
    for (const char* domain : {"yorv.chat", "@", "@a b", "@x@y", "@.example", ""}) {
        SCOPED_TRACE(domain);
        LocalBackendProcess backend;
        EXPECT_FALSE(backend.start({QStringLiteral("--sign-in-domain"), QString::fromUtf8(domain)}));
        EXPECT_TRUE(backend.errorText().contains("invalid --sign-in-domain")) << backend.errorText().toStdString();
    }
}

} // namespace
} // namespace yorv::test
