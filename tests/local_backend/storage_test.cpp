// Bucket limits, path rules and removal.
#include "backend_fixture.h"

namespace yorv::test {
namespace {

// Exercises the storage endpoints of a running backend over HTTP: which uploads are refused, that
// an avatar is not replaced, and what removal reports. SetUp signs up one user, whose id goes into
// the object paths and whose access token goes with the uploads, so BackendTest::SetUp has to run
// first. A refused request comes back as HTTP 400 with the real status as text in the JSON body,
// which is why the tests compare code() as well as the HTTP status.
class StorageTest : public BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        a = signUp("alice");
    }

    // Gives a new name on each call, because the file part is a fresh id. A test that needs the
    // same object twice must keep the result; a second call names an object that was not uploaded.
    QString mediaPath(const QString& folder = "encrypted_voice_messages") const
    {
        return folder + "/" + a.id + "/" + newTestUuid() + ".enc";
    }
    HttpReply upload(const QString& bucket, const QString& name, const QByteArray& bytes, const QByteArray& type,
                     const QString& token, bool upsert = false)
    {
        // The x-upsert header is sent only when asked for, so a default upload is a plain create.
        Headers headers{{"Content-Type", type}};
        if (upsert)
            headers.append(qMakePair(QByteArray("x-upsert"), QByteArray("true")));
        return send("POST", "/storage/v1/object/" + bucket + "/" + name, bytes, token, headers);
    }
    // The status in the body is a JSON string. A reply without one gives an empty string, so it
    // cannot match an expected code by accident.
    static QString code(const HttpReply& reply) { return reply.object().value("statusCode").toString(); }

    TestUser a;
};

TEST_F(StorageTest, UploadRefusals)
{
    struct Case {
        const char* name;
        QString bucket;
        QString object;
        QByteArray bytes;
        QByteArray type;
        bool withToken;
        const char* statusCode;
        const char* errorCode;
    };
    // Each row breaks one rule and is otherwise a plausible upload, so the expected code points at
    // that rule. The large avatar has 5 * 1024 * 1024 + 1 = 5242881 bytes, one more than 5 MiB. In
    // the bad key, %3C%3E is the URL-encoded form of the characters < and >.
    const Case cases[] = {
        {"wrong type for media", "media_files", mediaPath(), "x", "image/jpeg", true, "415", "InvalidMimeType"},
        {"wrong type for avatars", "avatars", a.id + "/avatar_1.jpg", "x", "application/octet-stream", true, "415",
         "InvalidMimeType"},
        {"avatar too large", "avatars", a.id + "/avatar_2.jpg", QByteArray(5 * 1024 * 1024 + 1, 'x'), "image/jpeg", true,
         "413", "EntityTooLarge"},
        {"unknown folder", "media_files", "encrypted_other_messages/" + a.id + "/" + newTestUuid() + ".enc", "x",
         "application/octet-stream", true, "403", "AccessDenied"},
        {"file name not a message id", "media_files", "encrypted_voice_messages/" + a.id + "/voice.enc", "x",
         "application/octet-stream", true, "403", "AccessDenied"},
        {"someone else's avatar folder", "avatars", newTestUuid() + "/avatar_3.jpg", "x", "image/jpeg", true, "403",
         "AccessDenied"},
        {"no user token", "media_files", mediaPath(), "x", "application/octet-stream", false, "403", "AccessDenied"},
        {"bad key", "avatars", a.id + "/avatar_%3C%3E.jpg", "x", "image/jpeg", true, "400", "InvalidKey"},
        {"unknown bucket", "private_stuff", a.id + "/x", "x", "image/jpeg", true, "404", "NoSuchBucket"},
    };
    for (const Case& c : cases) {
        // The checks below do not stop the loop, so the trace tells which row a failure belongs
        // to.
        SCOPED_TRACE(c.name);
        const HttpReply reply = upload(c.bucket, c.object, c.bytes, c.type, c.withToken ? a.accessToken : QString());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(code(reply), c.statusCode) << reply.body.toStdString();
        EXPECT_EQ(reply.object().value("code").toString(), c.errorCode);
    }
    // An expired token is refused with the same 403 as no user token in the table.
    const HttpReply expired = upload("media_files", mediaPath(), "x", "application/octet-stream", tokenFor(a, -5));
    EXPECT_EQ(code(expired), "403");
}

TEST_F(StorageTest, AvatarsAreNeverOverwritten)
{
    const QString name = a.id + "/avatar_1767225600000.jpg";
    const HttpReply first = upload("avatars", name, "jpeg-bytes", "image/jpeg", a.accessToken);
    // The rest of the test needs this object to exist, so a failure here stops it.
    ASSERT_EQ(first.status, 200) << first.body.toStdString();
    EXPECT_EQ(first.object().value("Key").toString(), "avatars/" + name);
    // The two refusals differ: a plain second upload is a conflict, 409, while asking to overwrite
    // is denied, 403, even for the owner.
    EXPECT_EQ(code(upload("avatars", name, "other", "image/jpeg", a.accessToken)), "409");
    EXPECT_EQ(code(upload("avatars", name, "other", "image/jpeg", a.accessToken, true)), "403");
    // Reading the object back shows that neither refused upload changed it: the body is still that
    // of the first one.
    const HttpReply fetched = send("GET", "/storage/v1/object/public/avatars/" + name, {}, {}, {}, false);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "jpeg-bytes");
    EXPECT_EQ(fetched.header("content-type"), "image/jpeg");
}

TEST_F(StorageTest, RemovalListsOnlyDeletedObjects)
{
    const TestUser b = signUp("bob");
    const QString mine = mediaPath("encrypted_image_messages");
    const QString theirs = "encrypted_image_messages/" + b.id + "/" + newTestUuid() + ".enc";
    ASSERT_EQ(upload("media_files", mine, "a", "application/octet-stream", a.accessToken).status, 200);
    ASSERT_EQ(upload("media_files", theirs, "b", "application/octet-stream", b.accessToken).status, 200);
    // Three names go in: the user's own object, another user's, and one that was never uploaded.
    // The request still succeeds, and only the first is listed in the reply.
    const HttpReply removed = sendJson("DELETE", "/storage/v1/object/media_files",
                                       QJsonObject{{"prefixes", QJsonArray{mine, theirs, mediaPath()}}}, a.accessToken);
    ASSERT_EQ(removed.status, 200) << removed.body.toStdString();
    ASSERT_EQ(removed.array().size(), 1);
    EXPECT_EQ(removed.array().first().toObject().value("name").toString(), mine);
    EXPECT_EQ(removed.array().first().toObject().value("bucket_id").toString(), "media_files");

    const HttpReply gone = send("GET", "/storage/v1/object/public/media_files/" + mine, {}, {}, {}, false);
    EXPECT_EQ(gone.status, 400);
    EXPECT_EQ(code(gone), "404");
    EXPECT_EQ(gone.object().value("code").toString(), "NoSuchKey");
    // The other user's object must still be readable; its absence from the list alone would not
    // prove that it was kept.
    EXPECT_EQ(send("GET", "/storage/v1/object/public/media_files/" + theirs, {}, {}, {}, false).body, "b");
    // Removing the same object again is no error: the reply is 200 with an empty list.
    const HttpReply again = sendJson("DELETE", "/storage/v1/object/media_files",
                                     QJsonObject{{"prefixes", QJsonArray{mine}}}, a.accessToken);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.array(), QJsonArray{});
}

} // namespace
} // namespace yorv::test
