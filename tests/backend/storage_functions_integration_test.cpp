/*
 * Exercises file storage and server functions through real client calls against the server of the
 * fixture. Users are signed up inside each test, and the ids they get decide which folders and
 * messages they may touch, so most refusals are shown by using one user's client with the other's
 * id. Calls run to their end through runTask and give a result whose error carries the HTTP
 * status, a code and the body. The steps inside a test build on each other: a later check relies
 * on the file or message left by an earlier one.
 */
#include "tests/backend/backend_fixture.h"
#include "tests/support/wait.h"

#include <QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

using namespace yorv::backend;
using namespace yorv::test;

namespace {

// Filled by position in plainGet, so the order of the fields matters. A status of 0 means that no
// HTTP answer came.
struct PlainGet {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
};

// A GET with no headers at all, as a peer fetching a public object does.
PlainGet plainGet(const QUrl& url)
{
    QNetworkAccessManager network;
    // Declared after the manager, so the reply is destroyed first. The manager is the parent of
    // its replies and would otherwise delete it a second time.
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(url)));
    waitUntil([&] { return reply->isFinished(); });
    // Without an answer the attribute is an invalid QVariant, and toInt() turns that into 0.
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
            reply->header(QNetworkRequest::ContentTypeHeader).toByteArray()};
}

class ClientStorageIntegration : public BackendFixture {};

TEST_F(ClientStorageIntegration, UploadOverwritePublicReadAndRemove)
{
    TestUser a = signUpUser(QStringLiteral("anna"));
    TestUser b = signUpUser(QStringLiteral("bert"));
    auto media = a.api().storage().from(QStringLiteral("media_files"));
    // The folder below the message type is the user's own id, which is what the server checks on
    // upload. The new uuid keeps runs from meeting each other's files.
    const QString path = QStringLiteral("encrypted_image_messages/%1/%2.enc").arg(a.id, newUuid());

    // The last option allows overwriting. It makes no difference for a new path, but with false
    // the next upload to the same path is a conflict, and with true the third one replaces the
    // content.
    const auto uploaded = runTask(media.upload(path, QByteArray("first bytes"), UploadOptions{QStringLiteral("application/octet-stream"), true}));
    ASSERT_TRUE(uploaded.ok()) << uploaded.error().toString().toStdString();
    EXPECT_EQ(uploaded->key, QStringLiteral("media_files/") + path);
    EXPECT_FALSE(uploaded->id.isEmpty());

    const auto duplicate = runTask(media.upload(path, QByteArray("second"), UploadOptions{QStringLiteral("application/octet-stream"), false}));
    ASSERT_FALSE(duplicate.ok());
    EXPECT_EQ(duplicate.error().httpStatus, 409) << duplicate.error().toString().toStdString();
    // A conflict would come back the same on a second try, so it must not be marked for retry.
    EXPECT_FALSE(duplicate.error().isRetryable());

    ASSERT_TRUE(runTask(media.upload(path, QByteArray("last bytes"), UploadOptions{QStringLiteral("application/octet-stream"), true})).ok());
    const QUrl publicUrl = media.publicUrl(path);
    EXPECT_EQ(publicUrl.toString(), server.url() + QStringLiteral("/storage/v1/object/public/media_files/") + path);
    // Fetched without the client, so the bytes have to be readable with no key or token. They must
    // be those of the third upload, not of the refused second one.
    const PlainGet fetched = plainGet(publicUrl);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, QByteArray("last bytes"));
    EXPECT_TRUE(fetched.contentType.startsWith("application/octet-stream"));
    const auto downloaded = runTask(media.download(path));
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().toString().toStdString();
    EXPECT_EQ(*downloaded, QByteArray("last bytes"));

    // Someone else's folder.
    const auto foreign = runTask(media.upload(QStringLiteral("encrypted_image_messages/%1/%2.enc").arg(b.id, newUuid()), QByteArray("x"),
                                              UploadOptions{QStringLiteral("application/octet-stream"), true}));
    // The client is still anna's while the path names bert's folder, so the refusal is about the
    // owner and not about the form of the path.
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().httpStatus, 403);

    const auto removed = runTask(media.remove({path}));
    ASSERT_TRUE(removed.ok()) << removed.error().toString().toStdString();
    EXPECT_EQ(removed->size(), 1);
    // Removing a path that is already gone succeeds with an empty list, so a caller may repeat a
    // removal and must look at the list to learn whether something was deleted.
    const auto again = runTask(media.remove({path}));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->isEmpty());
    // Accepts whatever status is not 200, since the point is just that the file can no longer be
    // read publicly.
    EXPECT_EQ(plainGet(publicUrl).status == 200, false);
    const auto missing = runTask(media.download(path));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().httpStatus, 404);
}

TEST_F(ClientStorageIntegration, AvatarTypesAndUnsafePaths)
{
    TestUser a = signUpUser(QStringLiteral("anna"));
    auto avatars = a.api().storage().from(QStringLiteral("avatars"));
    const QString path = QStringLiteral("%1/avatar_%2.jpg").arg(a.id).arg(QDateTime::currentMSecsSinceEpoch());
    const auto jpeg = runTask(avatars.upload(path, QByteArray("\xff\xd8\xff jpeg"), UploadOptions{QStringLiteral("image/jpeg"), false}));
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().toString().toStdString();
    // The name still ends in .jpg; the 415 answers the declared type text/plain.
    const auto wrongType = runTask(avatars.upload(QStringLiteral("%1/avatar_1.jpg").arg(a.id), QByteArray("x"), UploadOptions{QStringLiteral("text/plain"), false}));
    ASSERT_FALSE(wrongType.ok());
    EXPECT_EQ(wrongType.error().httpStatus, 415);

    // The path starts in the user's own folder but climbs out of it with .., so a check of the
    // first segment alone would let it through.
    const auto traversal = runTask(avatars.upload(QStringLiteral("%1/../other/a.jpg").arg(a.id), QByteArray("x"), UploadOptions{QStringLiteral("image/jpeg"), false}));
    ASSERT_FALSE(traversal.ok());
    EXPECT_EQ(traversal.error().code, QStringLiteral("invalid_request"));
}

class ClientFunctionsIntegration : public BackendFixture {};

TEST_F(ClientFunctionsIntegration, UpdateMessageStatusAndSyncMessages)
{
    TestUser a = signUpUser(QStringLiteral("anna"));
    TestUser b = signUpUser(QStringLiteral("bert"));
    const QString c1 = createConversation(a, b);
    const QString mid = insertTextMessage(a, c1).value(QStringLiteral("id")).toString();
    ASSERT_FALSE(mid.isEmpty());
    // Sends one update for the message. The time key is made from the status: read gives read_at.
    auto update = [&](const TestUser& user, const QString& status) {
        return runTask(user.api().functions().invoke(
            QStringLiteral("update-message-status"),
            QJsonObject{{QStringLiteral("updates"), QJsonArray{QJsonObject{{QStringLiteral("message_id"), mid},
                                                                           {QStringLiteral("status"), status},
                                                                           {status + QStringLiteral("_at"), utcNow()}}}}}));
    };
    // The fallback of -1 keeps a missing or non-numeric count from passing as 0. The result must
    // have been checked with ok() before, as its value is read here.
    auto counts = [](const Result<FunctionResponse>& result) {
        const QJsonObject results = result->json.toObject().value(QStringLiteral("results")).toObject();
        return std::make_pair(results.value(QStringLiteral("successful")).toInt(-1), results.value(QStringLiteral("failed")).toInt(-1));
    };

    // Anna sent the message, so she cannot mark it as read. The call as a whole still succeeds and
    // the refusal shows up in the counts: 0 successful, 1 failed.
    const auto own = update(a, QStringLiteral("read"));
    ASSERT_TRUE(own.ok()) << own.error().toString().toStdString();
    EXPECT_EQ(counts(own), std::make_pair(0, 1));
    const auto read = update(b, QStringLiteral("read"));
    ASSERT_TRUE(read.ok()) << read.error().toString().toStdString();
    EXPECT_EQ(read->httpStatus, 200);
    EXPECT_EQ(counts(read), std::make_pair(1, 0));

    // The same id repeated 101 times is enough, because the size of the list is refused with a 400
    // for the whole call instead of being counted per entry.
    QJsonArray tooMany;
    for (int i = 0; i < 101; ++i)
        tooMany.append(QJsonObject{{QStringLiteral("message_id"), mid}, {QStringLiteral("status"), QStringLiteral("read")}});
    const auto refused = runTask(b.api().functions().invoke(QStringLiteral("update-message-status"), QJsonObject{{QStringLiteral("updates"), tooMany}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().httpStatus, 400);
    EXPECT_TRUE(refused.error().message.contains(QStringLiteral("too many updates")));
    EXPECT_FALSE(refused.error().body.isEmpty());

    const auto foreign = runTask(a.api().functions().invoke(
        QStringLiteral("sync-messages"),
        QJsonObject{{QStringLiteral("user_id"), b.id}, {QStringLiteral("conversation_ids"), QJsonArray{c1}},
                    {QStringLiteral("since_timestamp"), QStringLiteral("2020-01-01T00:00:00.000Z")}}));
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().httpStatus, 403);
    // Compared with a JSON false and not read through toBool(), which would also give false if the
    // field were missing.
    EXPECT_EQ(QJsonDocument::fromJson(foreign.error().body).object().value(QStringLiteral("success")), QJsonValue(false));
    // The same request with anna's own id. The start time lies before the message was inserted, so
    // the one message of the conversation must be in the answer.
    const auto synced = runTask(a.api().functions().invoke(
        QStringLiteral("sync-messages"),
        QJsonObject{{QStringLiteral("user_id"), a.id}, {QStringLiteral("conversation_ids"), QJsonArray{c1}},
                    {QStringLiteral("since_timestamp"), QStringLiteral("2020-01-01T00:00:00.000Z")}}));
    ASSERT_TRUE(synced.ok()) << synced.error().toString().toStdString();
    const QJsonArray conversations = synced->json.toObject().value(QStringLiteral("conversations")).toArray();
    ASSERT_EQ(conversations.size(), 1);
    EXPECT_EQ(conversations.first().toObject().value(QStringLiteral("messages")).toArray().size(), 1);

    // Signed out: the anon key is refused before the function runs.
    const auto anon = runTask(makeClient()->functions().invoke(QStringLiteral("update-message-status"), QJsonObject{}));
    ASSERT_FALSE(anon.ok());
    EXPECT_EQ(anon.error().httpStatus, 401);
    // The slash makes this an unacceptable function name, reported with the same code as the path
    // with .. in the storage test.
    EXPECT_EQ(runTask(a.api().functions().invoke(QStringLiteral("no/such"), QJsonObject{})).error().code,
              QStringLiteral("invalid_request"));
}

} // namespace
