/*
 * Checks how the auth, storage and functions clients turn an HTTP status and a raw body into a
 * BackendError, and how that error is then classified and printed. Each parser is called directly
 * with literal bodies, so neither a server nor an event loop is needed. The cases cover differing
 * key names, misleading statuses and unreadable bodies, since callers decide on retries and
 * sign-out from the result. Storage path validation is tested here too.
 */
#include "backend/auth/auth_client.h"
#include "backend/functions/functions_client.h"
#include "backend/storage/storage_bucket.h"

#include <gtest/gtest.h>

using namespace yorv::backend;

namespace {

TEST(ClientAuthErrorParsing, BothShapesGiveCodeMessageAndStatus)
{
    struct Case {
        int status;
        QByteArray body;
        QString code;
        QString message;
    };
    // Three sets of keys are covered. In the second body the numeric code only repeats the status,
    // so the textual error_code has to win; in the third, error and error_description stand in for
    // code and message. The extra weak_password object must not disturb the parse.
    const QList<Case> cases{
        {400, R"({"code":"invalid_credentials","message":"Invalid login credentials"})",
         QStringLiteral("invalid_credentials"), QStringLiteral("Invalid login credentials")},
        {400, R"({"code":400,"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})",
         QStringLiteral("refresh_token_already_used"), QStringLiteral("Invalid Refresh Token: Already Used")},
        {400, R"({"error":"invalid_request","error_description":"refresh_token required"})",
         QStringLiteral("invalid_request"), QStringLiteral("refresh_token required")},
        {422, R"({"code":"weak_password","message":"Password should be at least 6 characters.","weak_password":{"reasons":["length"]}})",
         QStringLiteral("weak_password"), QStringLiteral("Password should be at least 6 characters.")},
    };
    for (const Case& c : cases) {
        const BackendError error = AuthClient::parseError(c.status, c.body);
        EXPECT_EQ(error.httpStatus, c.status);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(ClientAuthErrorParsing, FailureTextCarriesCodeMessageAndStatus)
{
    const BackendError error = AuthClient::parseError(
        400, R"({"code":400,"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})");
    // The printed form is code, colon, message, then the status in brackets, so text matching on
    // the code keeps working on the printed error.
    EXPECT_EQ(error.toString(),
              QStringLiteral("refresh_token_already_used: Invalid Refresh Token: Already Used (HTTP 400)"));
    EXPECT_TRUE(AuthClient::isSignedOutError(error));
    EXPECT_TRUE(error.toString().contains(QStringLiteral("already_used")));
}

// The decision rests on the error code. A conflict, a lost network or a server fault must not
// count as signed out, because the session may still be valid.
TEST(ClientAuthErrorParsing, SignedOutCodes)
{
    for (const char* code : {"refresh_token_already_used", "refresh_token_not_found", "session_not_found",
                             "session_expired"}) {
        EXPECT_TRUE(AuthClient::isSignedOutError(BackendError{400, QString::fromLatin1(code), {}, {}, {}, {}})) << code;
    }
    EXPECT_FALSE(AuthClient::isSignedOutError(BackendError{409, QStringLiteral("conflict"), {}, {}, {}, {}}));
    EXPECT_FALSE(AuthClient::isSignedOutError(BackendError::network(QStringLiteral("down"))));
    EXPECT_FALSE(AuthClient::isSignedOutError(BackendError{500, QStringLiteral("unexpected_failure"), {}, {}, {}, {}}));
}

TEST(ClientAuthErrorParsing, MalformedBodiesStillGiveAnError)
{
    // The last body is valid JSON whose code has the wrong type, which must be handled like the
    // others. Each result needs some message to show, and status 500 keeps it retryable.
    for (const QByteArray& body : {QByteArray("<html>oops</html>"), QByteArray(), QByteArray("[1,2]"),
                                   QByteArray("{\"code\":{}}")}) {
        const BackendError error = AuthClient::parseError(500, body);
        EXPECT_EQ(error.httpStatus, 500);
        EXPECT_FALSE(error.message.isEmpty());
        EXPECT_TRUE(error.isRetryable());
    }
}

TEST(ClientStorageErrorParsing, BodyStatusCodeWinsOverHttpStatus)
{
    // The HTTP status is 400 while the body says 409 as a string; the body's value must be the one
    // reported. The textual code is preferred over the error field.
    const BackendError duplicate = StorageBucket::parseError(
        400, R"({"statusCode":"409","code":"KeyAlreadyExists","error":"Duplicate","message":"The resource already exists"})");
    EXPECT_EQ(duplicate.httpStatus, 409);
    EXPECT_EQ(duplicate.code, QStringLiteral("KeyAlreadyExists"));
    EXPECT_FALSE(duplicate.isRetryable());

    const BackendError missing = StorageBucket::parseError(400, R"({"statusCode":"404","error":"not_found","message":"Object not found"})");
    EXPECT_EQ(missing.httpStatus, 404);
    // With no code in the body, the error field supplies it.
    EXPECT_EQ(missing.code, QStringLiteral("not_found"));

    EXPECT_EQ(StorageBucket::parseError(401, R"({"message":"No API key found in request"})").httpStatus, 401);
    // A statusCode that is missing or not a number leaves the HTTP status in place, so "nonsense"
    // yields 400 and not 0.
    EXPECT_EQ(StorageBucket::parseError(400, R"({"statusCode":"nonsense","message":"x"})").httpStatus, 400);
    EXPECT_EQ(StorageBucket::parseError(503, "garbage").httpStatus, 503);
}

TEST(ClientStoragePaths, UnsafePathsAreRefused)
{
    EXPECT_TRUE(StorageBucket::pathProblem(QStringLiteral("encrypted_image_messages/u/m.enc")).isEmpty());
    // pathProblem returns an empty string for an acceptable path and a reason otherwise. The
    // refused ones are an empty path, a parent step, an empty segment, a dot segment, a leading
    // slash, a trailing slash and a control character.
    for (const QString& path : {QString(), QStringLiteral("../x"), QStringLiteral("a//b"), QStringLiteral("a/./b"),
                                QStringLiteral("/abs"), QStringLiteral("a/"), QStringLiteral("a\nb")}) {
        EXPECT_FALSE(StorageBucket::pathProblem(path).isEmpty()) << path.toStdString();
    }
}

TEST(ClientFunctionsErrorParsing, ReadsMessageOrError)
{
    const BackendError jwt = FunctionsClient::parseError(401, R"({"code":401,"message":"Invalid JWT"})");
    EXPECT_EQ(jwt.httpStatus, 401);
    EXPECT_EQ(jwt.message, QStringLiteral("Invalid JWT"));
    const BackendError own = FunctionsClient::parseError(403, R"({"success":false,"error":"user_id does not match the signed-in user"})");
    EXPECT_EQ(own.message, QStringLiteral("user_id does not match the signed-in user"));
    // The raw body is kept byte for byte, so a caller can still read fields the parser does not
    // map, such as success.
    EXPECT_EQ(own.body, QByteArray(R"({"success":false,"error":"user_id does not match the signed-in user"})"));
    // These bytes are not valid UTF-8, yet the error still needs a message.
    EXPECT_FALSE(FunctionsClient::parseError(500, "\xff\xfe").message.isEmpty());
}

TEST(ClientBackendErrorText, FormAndClassification)
{
    // The extra parentheses are required: the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ((BackendError{422, QStringLiteral("user_already_exists"), QStringLiteral("User already registered"), {}, {}, {}}).toString(),
              QStringLiteral("user_already_exists: User already registered (HTTP 422)"));
    EXPECT_TRUE(BackendError::timeout(QStringLiteral("slow")).isTimeout());
    EXPECT_TRUE(BackendError::timeout(QStringLiteral("slow")).isRetryable());
    // Repeating a request that was refused as malformed cannot help, so it is neither retryable
    // nor a network error.
    EXPECT_FALSE(BackendError::invalidRequest(QStringLiteral("bad")).isRetryable());
    EXPECT_FALSE(BackendError::invalidRequest(QStringLiteral("bad")).isNetwork());
}

} // namespace
