// The service role key: kept in a file of the data folder for server-side
// programs, it passes every row rule, as the hosted service role does, and
// is never printed or logged.
#include "backend_fixture.h"

#include "tests/support/file_modes.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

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

// A data folder an older version left open to everyone, served by a
// server started under an open umask that logs every request.
class ServiceKeyFileTest : public BackendTest {
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_parent.isValid());
        m_data = m_parent.filePath(QStringLiteral("backend"));
        ASSERT_TRUE(QDir().mkpath(m_data + QStringLiteral("/objects")));
        for (const QString& name : {QStringLiteral("server.log"), QStringLiteral("objects/old.enc")}) {
            QFile file(m_data + u'/' + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("left by an older version");
        }
        for (const auto& [path, mode] : {std::pair{m_data, 0755}, {m_data + QStringLiteral("/objects"), 0755},
                                         {m_data + QStringLiteral("/server.log"), 0644},
                                         {m_data + QStringLiteral("/objects/old.enc"), 0644}})
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
        m_backend.setLogRequests(true);
        {
            const ScopedUmask open(0);
            ASSERT_TRUE(m_backend.start({QStringLiteral("--sign-in-domain"), signInDomain()}, m_data))
                << m_backend.errorText().toStdString();
        }
        m_network = std::make_unique<QNetworkAccessManager>();
    }

    QTemporaryDir m_parent;
    QString m_data;
};

TEST_F(ServiceKeyFileTest, TheKeyIsNeitherPrintedNorLoggedAndItsFileAndFolderAreTheOwnersAlone)
{
    const QString key = m_backend.serviceKey();
    const QStringList parts = key.split(u'.');
    ASSERT_EQ(parts.size(), 3);
    const TestUser user = signUp(QStringLiteral("keeper"));
    createProfile(user);

    // Every way a request can carry it: as the token, as the key header and
    // as the key in the address; the rows it opens come back.
    const HttpReply asToken = send("GET", "/rest/v1/profiles?select=id", {}, key);
    EXPECT_EQ(asToken.status, 200);
    EXPECT_EQ(asToken.array().size(), 1);
    EXPECT_EQ(send("GET", "/rest/v1/user_devices?select=*", {}, key, {{"apikey", key.toUtf8()}}, false).status, 200);
    EXPECT_EQ(send("GET", "/rest/v1/profiles?select=id&apikey=" + key, {}, {}, {}, false).status, 200);
    EXPECT_EQ(send("POST", "/rest/v1/profiles?apikey=" + key + "x", "{}", {}, {}, false).status, 401);

    // The start line names the file and holds no part of the key but the
    // header every token of the project shares.
    const QString startLine = m_backend.startLine();
    EXPECT_TRUE(startLine.contains(QStringLiteral(" service_key_file=") + m_backend.serviceKeyFile())) << startLine.toStdString();
    EXPECT_EQ(QFileInfo(m_backend.serviceKeyFile()).absolutePath(), QFileInfo(m_data).absoluteFilePath());
    ASSERT_TRUE(waitUntil([&] { return m_backend.requestCount(QStringLiteral("GET"), QStringLiteral("/rest/v1/")) >= 3; }));
    const QString log = m_backend.errorOutput();
    for (const QString& part : {parts.at(1), parts.at(2)}) {
        EXPECT_FALSE(startLine.contains(part)) << startLine.toStdString();
        EXPECT_FALSE(log.contains(part)) << log.toStdString();
    }
    QFile secret(m_data + QStringLiteral("/jwt_secret"));
    ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
    const QString secretText = QString::fromLatin1(secret.readAll().trimmed());
    EXPECT_FALSE(startLine.contains(secretText) || log.contains(secretText));

    // The key file, the folder and all in it are the owner's alone, the
    // older entries tightened.
    EXPECT_EQ(modeOf(m_backend.serviceKeyFile()), 0600);
    EXPECT_EQ(modeOf(m_data), 0700);
    EXPECT_EQ(entriesOpenToOthers(m_data).join(u'\n').toStdString(), "");

    // A restart keeps the same key in the same file.
    ASSERT_TRUE(m_backend.restart());
    EXPECT_EQ(m_backend.serviceKey(), key);
    EXPECT_EQ(modeOf(m_backend.serviceKeyFile()), 0600);
}

} // namespace
} // namespace yorv::test
