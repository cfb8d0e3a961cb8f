// Faults the server must survive without losing or misreporting data: a
// failing database write, a crash in the middle of a burst of inserts; and
// limits that keep one client from stalling or reading the server.
#include "backend_fixture.h"
#include "phoenix_client.h"

#include "tests/support/direct_database.h"
#include "tests/support/file_modes.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace yorv::test {
namespace {

// The first test built on this drives storage through these helpers, which look at an object from
// two sides: what the server answers for its path, and which files lie in the data folder. The
// burst test at the end shares the fixture but sends its requests itself.
class FaultsTest : public BackendTest {
protected:
    // With x-upsert set, a second upload to the same path replaces the object, so the same call
    // serves both to create and to overwrite.
    HttpReply upload(const TestUser& who, const QString& path, const QByteArray& bytes)
    {
        return send("POST", "/storage/v1/object/media_files/" + path, bytes, who.accessToken,
                    {{"Content-Type", "application/octet-stream"}, {"x-upsert", "true"}});
    }
    // Reads through the public route with no access token. For a path with no object, the test
    // looks for the 404 in the JSON body's statusCode, not in the HTTP status.
    HttpReply fetch(const QString& path)
    {
        return send("GET", "/storage/v1/object/public/media_files/" + path, {}, {}, {}, false);
    }
    // Read from the disk and not asked of the server, so bytes that no database row points to are
    // counted too.
    QStringList objectFiles() const
    {
        return QDir(QDir(m_backend.dataDir()).filePath("objects")).entryList(QDir::Files);
    }
};

TEST_F(FaultsTest, AStorageWriteTheDatabaseRefusesIsNeitherAcknowledgedNorLosesTheOldObject)
{
    const TestUser user = signUp("keeper");
    const QString path = "encrypted_image_messages/" + user.id + "/" + newTestUuid() + ".enc";
    ASSERT_EQ(upload(user, path, "first version").status, 200);
    ASSERT_EQ(objectFiles().size(), 1);

    // A second connection to the live database. Triggers are part of the schema, so the server's
    // own statements run into them: RAISE(ABORT) fails the statement and undoes its changes.
    // Updates and inserts are both blocked because an overwrite and a first upload may reach the
    // table by different statements.
    DirectDatabase db(m_backend.databasePath());
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON storage_objects "
                        "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;"
                        "CREATE TRIGGER refuse_insert BEFORE INSERT ON storage_objects "
                        "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;"));
    const HttpReply overwrite = upload(user, path, "second version");
    EXPECT_EQ(overwrite.status, 500) << overwrite.body.toStdString();
    // A path with no row yet, so this covers a refused creation where the upload above covers a
    // refused replacement.
    const QString fresh = "encrypted_image_messages/" + user.id + "/" + newTestUuid() + ".enc";
    const HttpReply created = upload(user, fresh, "never recorded");
    EXPECT_EQ(created.status, 500) << created.body.toStdString();

    // The recorded object still has its bytes; nothing was left behind.
    const HttpReply kept = fetch(path);
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, "first version");
    EXPECT_EQ(fetch(fresh).object().value("statusCode").toString(), "404");
    // Still one file: the bytes of both refused uploads are gone, and those of the first version
    // are not.
    EXPECT_EQ(objectFiles().size(), 1);

    // With the triggers gone, the same overwrite must pass, which shows that the refusal left the
    // path usable. The count stays at one afterwards, so the replaced version leaves no file
    // behind.
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse_update; DROP TRIGGER refuse_insert;"));
    ASSERT_EQ(upload(user, path, "second version").status, 200);
    EXPECT_EQ(fetch(path).body, "second version");
    EXPECT_EQ(objectFiles().size(), 1);
}

// Starts its own process instead of using the fixture, because the umask has to be in force when
// the server starts.
TEST(LocalBackendFiles, DataFolderDatabaseAndObjectsAreTheOwnersAlone)
{
    // A child process inherits the umask. Under 022, a file created with mode 0666 ends up 0644
    // and a folder created with 0777 ends up 0755, so the 0600 and 0700 expected below have to
    // come from the server itself. The umask belongs to the whole test process, so it is put back
    // once the server runs.
    const mode_t previous = ::umask(022);
    QTemporaryDir parent;
    const QString dataDir = QDir(parent.path()).filePath("data");
    LocalBackendProcess backend;
    ASSERT_TRUE(backend.start({}, dataDir)) << backend.errorText().toStdString();
    ::umask(previous);

    QNetworkAccessManager network;
    const auto post = [&](const QString& path, const QByteArray& body, const QList<QPair<QByteArray, QByteArray>>& headers) {
        QNetworkRequest request(QUrl(backend.url() + path));
        request.setRawHeader("apikey", backend.anonKey().toUtf8());
        for (const auto& h : headers)
            request.setRawHeader(h.first, h.second);
        QNetworkReply* reply = network.post(request, body);
        waitUntil([reply] { return reply->isFinished(); });
        // Deletion waits until control is back in the event loop, so the body can still be read on
        // the next line.
        reply->deleteLater();
        return QJsonDocument::fromJson(reply->readAll()).object();
    };
    const QJsonObject session = post("/auth/v1/signup", R"({"email":"files@chat.example","password":"secret123"})",
                                     {{"Content-Type", "application/json"}});
    const QString token = session.value("access_token").toString();
    const QString userId = session.value("user").toObject().value("id").toString();
    ASSERT_FALSE(token.isEmpty());
    // Stores one object so that the objects folder holds a file whose mode can be checked.
    const QJsonObject stored = post("/storage/v1/object/media_files/encrypted_voice_messages/" + userId + "/"
                                        + newTestUuid() + ".enc",
                                    "voice", {{"Authorization", "Bearer " + token.toUtf8()},
                                              {"Content-Type", "application/octet-stream"}});
    ASSERT_TRUE(stored.contains("Key")) << QJsonDocument(stored).toJson().toStdString();

    EXPECT_EQ(modeOf(dataDir), 0700);
    EXPECT_EQ(modeOf(backend.databasePath()), 0600);
    // SQLite's side files in WAL mode can hold the same row data as the database, so they need the
    // same mode. They come and go with the connections, hence the check that each exists.
    for (const char* suffix : {"-wal", "-shm"}) {
        if (QFileInfo::exists(backend.databasePath() + suffix)) {
            EXPECT_EQ(modeOf(backend.databasePath() + suffix), 0600) << suffix;
        }
    }
    EXPECT_EQ(modeOf(QDir(dataDir).filePath("jwt_secret")), 0600);
    const QString objects = QDir(dataDir).filePath("objects");
    EXPECT_EQ(modeOf(objects), 0700);
    const QStringList files = QDir(objects).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(modeOf(QDir(objects).filePath(files.first())), 0600);
}

// Whether a token (the anon key) is signed with the secret a data folder's
// file holds.
bool signedWithSecretOf(const QString& token, const QString& dataDir)
{
    QFile file(QDir(dataDir).filePath("jwt_secret"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The file holds the secret as hex text: 64 digits give the 32 bytes required below. Trimming
    // drops a trailing newline.
    const QByteArray secret = QByteArray::fromHex(file.readAll().trimmed());
    const QByteArray text = token.toLatin1();
    // A JWT is header.payload.signature. The signature covers everything before the last dot,
    // without the dot itself.
    const qsizetype lastDot = text.lastIndexOf('.');
    const QByteArray signature =
        QMessageAuthenticationCode::hash(text.left(lastDot), secret, QCryptographicHash::Sha256);
    // The length is checked as well, so a token signed with a shortened secret does not pass. JWTs
    // write the signature in base64url without padding, so the 32 bytes of the HMAC become 43
    // characters.
    return secret.size() == 32
           && signature.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) == text.mid(lastDot + 1);
}

// Gives the raw text of the file. A missing file and an empty one both come back empty, which the
// crash test reads as no secret in place.
QByteArray secretFileOf(const QString& dataDir)
{
    QFile file(QDir(dataDir).filePath("jwt_secret"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// For each step, one start is killed by the preloaded library, then two ordinary starts run on the
// folder it left. A new folder for each case makes the killed start the first one there, so it has
// a secret to write.
TEST(LocalBackendFiles, AStartKilledAtAnyStepOfMakingItsSigningSecretLeavesTheNextStartSound)
{
    struct Case {
        const char* step;
        bool placed;  // the whole secret was in place when it was killed
    };
    // The temporary stays open (marked as its writer's) until it is in
    // place: it is closed only once the whole secret has its name.
    const QList<Case> cases{
        {"before-write", false}, {"mid-write", false}, {"before-close", true}, {"after-placing", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        QTemporaryDir dataDir;
        const QString mark = QDir(dataDir.path()).filePath("crashed");
        LocalBackendProcess crashing;
        // The variables are set on this process object alone, so the later starts run without the
        // preload.
        crashing.setEnvironmentVariable("LD_PRELOAD", YORV_CRASH_AT_PRELOAD);
        crashing.setEnvironmentVariable("YORV_CRASH_AT", c.step);
        crashing.setEnvironmentVariable("YORV_CRASH_MARK", mark);
        // A start can fail for other reasons as well. The mark is created just before the SIGKILL,
        // so its presence shows that the start ended at the chosen step.
        ASSERT_FALSE(crashing.start({}, dataDir.path()));
        ASSERT_TRUE(QFileInfo::exists(mark)) << "never reached the step";
        const QByteArray left = secretFileOf(dataDir.path());
        // For mid-write, placed is false: half the bytes were written, but under the temporary
        // name, so jwt_secret must read as empty. For before-close, placed is true and the file
        // must already have content.
        EXPECT_EQ(left.isEmpty(), !c.placed) << "a secret in place is whole, or there is none";

        // The next start is served, with the secret in place if there was
        // one, and the one after it has the same key.
        LocalBackendProcess next;
        ASSERT_TRUE(next.start({}, dataDir.path())) << next.errorText().toStdString();
        // The key handed out must match the secret on disk. A server signing with a secret it had
        // failed to store would fail here.
        EXPECT_TRUE(signedWithSecretOf(next.anonKey(), dataDir.path()));
        // Where nothing was in place, the next start makes a new secret and there is no earlier
        // one to compare.
        if (c.placed) {
            EXPECT_EQ(secretFileOf(dataDir.path()), left);
        }
        EXPECT_EQ(modeOf(QDir(dataDir.path()).filePath("jwt_secret")), 0600);
        // The same key after a restart means the secret was read back and not made anew, which
        // would void the keys already handed out.
        const QString key = next.anonKey();
        ASSERT_TRUE(next.restart()) << next.errorText().toStdString();
        EXPECT_EQ(next.anonKey(), key);
    }
}

// The two contents are an empty file and 30 hex digits cut from 64, which decode cleanly but to 15
// bytes instead of 32. So the length must be checked, not just the digits.
TEST(LocalBackendFiles, ASigningSecretFileHoldingLessThanAWholeSecretStaysRefused)
{
    // An older version that crashed after creating the file left it empty;
    // a file cut short may have had keys issued under it: neither is replaced.
    for (const QByteArray& content : {QByteArray(), QByteArray(32, '\x5a').toHex().left(30)}) {
        SCOPED_TRACE(content.toStdString());
        QTemporaryDir dataDir;
        const QString path = QDir(dataDir.path()).filePath("jwt_secret");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        LocalBackendProcess backend;
        // The second start shows that the first refusal did not repair or replace the file, which
        // would let a later start through.
        for (int start = 0; start < 2; ++start) {
            EXPECT_FALSE(backend.start({}, dataDir.path()));
            EXPECT_TRUE(backend.errorText().contains("the signing secret file is damaged"))
                << backend.errorText().toStdString();
        }
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), content);
    }
}

// An allowance of three lets a test use it up with few requests.
class SignInLimitTest : public BackendTest {
public:
    QStringList serverArguments() const override { return {"--sign-in-limit", "3"}; }

    HttpReply signIn(const QString& email, const QString& password)
    {
        return authPost("/token?grant_type=password", QJsonObject{{"email", email}, {"password", password}});
    }
};

TEST_F(SignInLimitTest, FailuresPastTheAllowanceAreSlowedAndTheRightPasswordStillPasses)
{
    const TestUser target = signUp("target");
    for (int i = 0; i < 3; ++i) {
        const HttpReply wrong = signIn(target.email, "wrong-password");
        EXPECT_EQ(wrong.status, 400);
        EXPECT_EQ(wrong.object().value("code").toString(), "invalid_credentials");
    }
    // Past the free failures, this address's attempts for the e-mail wait
    // their turn, a second and then two: slowed, never refused, and the
    // right password passes.
    QElapsedTimer clock;
    // The clock is read only against lower limits, set under the nominal waits: 500 ms for one
    // second, 1500 ms for two. A slow machine lengthens the measured time and so cannot fail them.
    clock.start();
    const HttpReply slowed = signIn(target.email, "wrong-password");
    EXPECT_EQ(slowed.status, 400);
    EXPECT_EQ(slowed.object().value("code").toString(), "invalid_credentials");
    EXPECT_GE(clock.elapsed(), 500);
    clock.restart();
    EXPECT_EQ(signIn(target.email, "secret123").status, 200);
    EXPECT_GE(clock.elapsed(), 1500);
    // The right password forgot the failures: the allowance is whole again.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(signIn(target.email, "wrong-password").status, 400);
    EXPECT_EQ(signIn(target.email, "secret123").status, 200);

    // Other e-mails from the same address are not slowed by these, unknown
    // ones answered like wrong passwords.
    const TestUser other = signUp("other");
    EXPECT_EQ(signIn(other.email, "secret123").status, 200);
    for (int i = 0; i < 3; ++i) {
        // A different unknown e-mail each time. The status and code match those of a wrong
        // password, so the answer does not tell whether an account exists.
        const HttpReply unknown = signIn(QStringLiteral("nobody%1@chat.example").arg(i), "secret123");
        EXPECT_EQ(unknown.status, 400);
        EXPECT_EQ(unknown.object().value("code").toString(), "invalid_credentials");
    }
    EXPECT_EQ(signIn(other.email, "secret123").status, 200);
}

class RealtimeLimitsTest : public BackendTest {};

TEST_F(RealtimeLimitsTest, ChannelsPerSocketAndBindingsPerJoinAreCapped)
{
    const TestUser user = signUp("joiner");
    PhoenixClient client;
    ASSERT_TRUE(client.open(m_backend.url(), m_backend.anonKey()));
    // Joins with no bindings, so only the number of channels can run into a limit.
    const QJsonObject plain{{"config", QJsonObject{{"postgres_changes", QJsonArray{}}}},
                            {"access_token", user.accessToken}};
    // Pushed without waiting for replies, with refs 0 to 99, which fills the cap exactly. After
    // the reply to ref 99, the count of ok replies must be 100, so room_100 below is the 101st
    // channel.
    for (int i = 0; i < 100; ++i)
        client.push(QStringLiteral("realtime:room_%1").arg(i), "phx_join", plain, QString::number(i), QString::number(i));
    ASSERT_TRUE(client.waitFor(PhoenixClient::replyTo("99")).has_value());
    EXPECT_EQ(client.matching([](const QJsonObject& f) {
                  return f.value("event").toString() == "phx_reply"
                         && f.value("payload").toObject().value("status").toString() == "ok";
              }).size(),
              100);
    const QJsonObject refused = client.join("realtime:room_100", plain, "100");
    EXPECT_EQ(refused.value("status").toString(), "error");
    EXPECT_EQ(refused.value("response").toObject().value("reason").toString(),
              "ChannelRateLimitReached: Too many channels");
    // Joining a topic again replaces it and stays within the cap.
    EXPECT_EQ(client.join("realtime:room_5", plain, "101").value("status").toString(), "ok");

    // A new socket with no channels yet, so the refusal below can come only from the number of
    // bindings.
    PhoenixClient second;
    ASSERT_TRUE(second.open(m_backend.url(), m_backend.anonKey()));
    QJsonArray bindings;
    // One more than the 100 allowed, each filtering on a different conversation so that no two are
    // alike.
    for (int i = 0; i < 101; ++i) {
        bindings.append(QJsonObject{{"event", "INSERT"}, {"schema", "public"}, {"table", "messages"},
                                    {"filter", QStringLiteral("conversation_id=eq.%1").arg(newTestUuid())}});
    }
    const QJsonObject tooMany = second.join(
        "realtime:messages_" + user.id,
        QJsonObject{{"config", QJsonObject{{"postgres_changes", bindings}}}, {"access_token", user.accessToken}}, "1");
    EXPECT_EQ(tooMany.value("status").toString(), "error");
    EXPECT_TRUE(tooMany.value("response").toObject().value("reason").toString().contains("at most 100"));
    // Only the join is refused; the connection stays up.
    EXPECT_TRUE(second.isOpen());
}

// Inserts sent with many in flight; the server is killed after some of them
// are acknowledged. What was acknowledged must be stored intact, nothing that
// was never sent may appear, and the file must be sound.
TEST_F(FaultsTest, KilledInABurstOfInsertsKeepsEveryAcknowledgedRow)
{
    const TestUser a = signUp("burst_a");
    const TestUser b = signUp("burst_b");
    const QString conversation = createConversation(a, b);
    // The total is well above what is needed, so work remains when the kill comes. If every insert
    // succeeds, the 80th acknowledgement finds at most 15 others in flight, about 95 of the 300
    // started.
    constexpr int kTotal = 300;
    constexpr int kInFlight = 16;
    constexpr int kKillAfter = 80;

    QNetworkAccessManager network;
    QHash<QString, QString> sent;   // id -> encrypted_content
    QSet<QString> acknowledged;
    int started = 0;
    int inFlight = 0;
    bool killed = false;
    // Tops the requests up to kInFlight, and each finished reply calls it again. It is a named
    // std::function so that the reply handlers can call it. They hold references to these locals,
    // so the test has to wait for all replies before it returns.
    std::function<void()> sendNext = [&] {
        while (!killed && inFlight < kInFlight && started < kTotal) {
            const QString id = newTestUuid();
            QJsonObject row = textMessage(id, conversation, a.id);
            const QString content = QStringLiteral("burst-%1-").arg(started) + id;
            // Content that differs for each row, so a row stored with another row's content is
            // noticed.
            row.insert("encrypted_content", content);
            // Recorded before the request goes out, so a row that reaches the database can be
            // found here even if its reply never arrives.
            sent.insert(id, content);
            ++started;
            ++inFlight;
            QNetworkRequest request(QUrl(url("/rest/v1/messages")));
            request.setRawHeader("apikey", anonKey());
            request.setRawHeader("Authorization", "Bearer " + a.accessToken.toUtf8());
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
            QNetworkReply* reply = network.post(request, QJsonDocument(row).toJson(QJsonDocument::Compact));
            QObject::connect(reply, &QNetworkReply::finished, [&, reply, id] {
                --inFlight;
                // A request cut off by the kill has no status, which reads as 0, and so does not
                // count as acknowledged.
                if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 201)
                    acknowledged.insert(id);
                reply->deleteLater();
                if (!killed && acknowledged.size() >= kKillAfter) {
                    // Set before the kill, so that handlers running from then on neither send more
                    // inserts nor kill a second time.
                    killed = true;
                    m_backend.killHard();
                }
                sendNext();
            });
        }
    };
    sendNext();
    // Requests broken by the kill also end in finished, with an error, so the count still falls to
    // zero.
    ASSERT_TRUE(waitUntil([&] { return killed && inFlight == 0; }, std::chrono::milliseconds(60000)));
    ASSERT_GE(acknowledged.size(), kKillAfter);

    {
        // The block closes this connection before the server is started again on the same file.
        DirectDatabase db(m_backend.databasePath());
        EXPECT_EQ(db.column("PRAGMA integrity_check"), QStringList{"ok"});
        const QStringList ids = db.column("SELECT id FROM messages");
        const QSet<QString> stored(ids.begin(), ids.end());
        // The list keeps duplicates and the set drops them, so equal sizes mean each id occurs
        // once.
        EXPECT_EQ(stored.size(), ids.size()) << "a row is stored twice";
        for (const QString& id : acknowledged)
            EXPECT_TRUE(stored.contains(id)) << "acknowledged but lost: " << id.toStdString();
        // Rows may be stored without having been acknowledged, when the kill fell between the
        // commit and the reply. They are allowed as long as they were sent and hold exactly the
        // content sent.
        for (const QString& id : stored) {
            ASSERT_TRUE(sent.contains(id)) << "stored but never sent: " << id.toStdString();
            const QStringList content =
                db.column("SELECT encrypted_content FROM messages WHERE id = '" + id.toUtf8() + "'");
            EXPECT_EQ(content, QStringList{sent.value(id)});
        }
    }
    // The server starts again on the same folder and serves what it kept.
    ASSERT_TRUE(m_backend.restart()) << m_backend.errorText().toStdString();
    // The access token dates from before the kill, so a 200 also shows that the restarted server
    // still accepts it.
    const HttpReply rows = send("GET", "/rest/v1/messages?select=id&conversation_id=eq." + conversation, {},
                                a.accessToken);
    ASSERT_EQ(rows.status, 200);
    // At least, not exactly: rows committed but never acknowledged are served as well.
    EXPECT_GE(rows.array().size(), acknowledged.size());
}

} // namespace
} // namespace yorv::test
