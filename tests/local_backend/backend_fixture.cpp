/*
 * Starts a backend process for each test and wraps its HTTP interface in blocking helpers. All
 * requests made here pass through send: sendJson serialises a body for it, authPost adds the auth
 * prefix, and the helpers for users, conversations and messages build on those two. SetUp has to
 * succeed first, as it starts the server and creates the network manager. The helpers record
 * failures with EXPECT and still return, so after a refusal a caller may hold empty ids or tokens.
 */
#include "backend_fixture.h"

#include "tests/support/wait.h"

#include <QEventLoop>
#include <QTimer>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QUuid>

namespace yorv::test {

// The name must be given in lower case, because send stores the names that way and the comparison
// is exact. The first match wins, and a missing header looks the same as an empty one.
QByteArray HttpReply::header(const QByteArray& lowerName) const
{
    for (const auto& h : headers) {
        if (h.first == lowerName)
            return h.second;
    }
    return {};
}

// An empty body or one that isn't JSON gives a null value, not an error, so callers see missing
// fields.
QJsonValue HttpReply::json() const
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isArray())
        return doc.array();
    if (doc.isObject())
        return doc.object();
    return {};
}

QString newTestUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void BackendTest::SetUp()
{
    QStringList arguments = serverArguments();
    // A domain that a test passes in serverArguments wins over signInDomain, so the option is
    // never given twice.
    if (!signInDomain().isEmpty() && !arguments.contains(QStringLiteral("--sign-in-domain")))
        arguments << QStringLiteral("--sign-in-domain") << signInDomain();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that didn't start.
    ASSERT_TRUE(m_backend.start(arguments)) << m_backend.errorText().toStdString();
    m_network = std::make_unique<QNetworkAccessManager>();
}

// Sends one request and waits for its answer. A server that can't be reached shows up as status 0,
// since there is then no status attribute to convert.
HttpReply BackendTest::send(const QByteArray& method, const QString& path, const QByteArray& body,
                            const QString& token, const Headers& extra, bool withApiKey)
{
    QNetworkRequest request(QUrl(url(path)));
    if (withApiKey)
        request.setRawHeader("apikey", anonKey());
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    bool hasType = false;
    // Extra headers are set last and setRawHeader replaces an earlier value, so a test can
    // override the API key or the bearer token. A content type given here also stops the JSON
    // default below.
    for (const auto& h : extra) {
        request.setRawHeader(h.first, h.second);
        hasType = hasType || h.first.toLower() == "content-type";
    }
    if (!hasType && !body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply* reply = m_network->sendCustomRequest(request, method, body);
    // A local loop that ends on "finished": polling would pace large
    // uploads by the poll interval.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(static_cast<int>(kDefaultDeadline.count()));
    // If the reply has already finished, its signal is gone, and the loop would run on until the
    // deadline.
    if (!reply->isFinished())
        loop.exec();
    // Fails when the deadline ended the loop. The code below still runs and returns whatever has
    // arrived.
    EXPECT_TRUE(reply->isFinished());
    HttpReply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    for (const auto& pair : reply->rawHeaderPairs())
        out.headers.append({pair.first.toLower(), pair.second});
    reply->deleteLater();
    return out;
}

// Anything that isn't an array is sent as an object, so a null body goes out as "{}" and not as an
// empty body.
HttpReply BackendTest::sendJson(const QByteArray& method, const QString& path, const QJsonValue& body,
                                const QString& token, const Headers& extra)
{
    const QByteArray bytes = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                            : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    return send(method, path, bytes, token, extra);
}

// Auth calls carry the API key but no bearer token. The version header selects the error shape in
// which "code" is a text.
HttpReply BackendTest::authPost(const QString& path, const QJsonObject& body, bool versioned)
{
    Headers headers;
    if (versioned)
        headers.append(qMakePair(QByteArray("X-Supabase-Api-Version"), QByteArray("2024-01-01")));
    return sendJson("POST", QStringLiteral("/auth/v1") + path, body, {}, headers);
}

TestUser BackendTest::signUp(const QString& name, const QString& password)
{
    const QString domain = signInDomain().isEmpty() ? QStringLiteral("@yorv.chat") : signInDomain();
    return signUpWithEmail(name, name.toLower() + domain, password);
}

// If the sign-up is refused, the returned id and tokens are empty. Requests made with them would
// go out as anonymous, so a test that depends on the user should check the id.
TestUser BackendTest::signUpWithEmail(const QString& name, const QString& email, const QString& password)
{
    TestUser user;
    user.name = name;
    user.email = email;
    const HttpReply reply = authPost(QStringLiteral("/signup"),
                                     QJsonObject{{"email", user.email},
                                                 {"password", password},
                                                 {"data", QJsonObject{{"username", name}}}});
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject session = reply.object();
    user.accessToken = session.value("access_token").toString();
    user.refreshToken = session.value("refresh_token").toString();
    user.id = session.value("user").toObject().value("id").toString();
    return user;
}

// Uses the user's own token and not the service key, so the insert is subject to the rules for
// ordinary users.
void BackendTest::createProfile(const TestUser& user)
{
    const HttpReply reply = sendJson("POST", QStringLiteral("/rest/v1/profiles"),
                                     QJsonObject{{"id", user.id}, {"username", user.name}}, user.accessToken);
    EXPECT_EQ(reply.status, 201) << reply.body.toStdString();
}

// The conversation has to exist before its participants can refer to it. Both memberships go in
// one request, made by the creator.
QString BackendTest::createConversation(const TestUser& creator, const TestUser& other)
{
    // The Accept header asks for a single object. Without it the answer is an array with one row,
    // and reading "id" from an object would find nothing.
    const HttpReply created = sendJson("POST", QStringLiteral("/rest/v1/conversations?select=id"),
                                       QJsonObject{{"is_group", false}, {"name", QJsonValue::Null}},
                                       creator.accessToken,
                                       {{"Prefer", "return=representation"},
                                        {"Accept", "application/vnd.pgrst.object+json"}});
    EXPECT_EQ(created.status, 201) << created.body.toStdString();
    const QString id = created.object().value("id").toString();
    const HttpReply members = sendJson(
        "POST", QStringLiteral("/rest/v1/participants"),
        QJsonArray{QJsonObject{{"conversation_id", id}, {"user_id", creator.id}},
                   QJsonObject{{"conversation_id", id}, {"user_id", other.id}}},
        creator.accessToken);
    EXPECT_EQ(members.status, 201) << members.body.toStdString();
    return id;
}

// The encrypted fields hold fixed sample text; nothing is encrypted here. The plain content stays
// empty, as the text belongs in encrypted_content.
QJsonObject BackendTest::textMessage(const QString& id, const QString& conversationId, const QString& senderId) const
{
    return QJsonObject{{"id", id},
                       {"conversation_id", conversationId},
                       {"sender_id", senderId},
                       {"content", ""},
                       {"encrypted_content", "Y2lwaGVy"},
                       {"encryption_metadata", QJsonObject{{"encrypted", true}, {"iv", "aXY="}}},
                       {"is_encrypted", true},
                       {"message_type", "text"},
                       {"status", "sent"}};
}

// The client chooses the id, so it is known without reading the answer. It is returned even when
// the insert was refused.
QString BackendTest::insertMessage(const TestUser& sender, const QString& conversationId)
{
    const QString id = newTestUuid();
    const HttpReply reply = sendJson("POST", QStringLiteral("/rest/v1/messages"),
                                     textMessage(id, conversationId, sender.id), sender.accessToken);
    EXPECT_EQ(reply.status, 201) << reply.body.toStdString();
    return id;
}

} // namespace yorv::test

namespace yorv::test {

// Builds a token without asking the server, signed with the server's own secret. The random
// session_id names no existing session. The lifetime is in seconds and may be negative: at time
// 1000, -60 gives an exp of 940, a token already expired.
QString BackendTest::tokenFor(const TestUser& user, qint64 lifetime) const
{
    QFile file(QDir(m_backend.dataDir()).filePath("jwt_secret"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    // The file holds the secret as hex text, and the key is the bytes it stands for. Signing with
    // the text itself would give a signature that doesn't match.
    const QByteArray secret = QByteArray::fromHex(file.readAll().trimmed());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject claims{{"sub", user.id}, {"role", "authenticated"}, {"aud", "authenticated"},
                             {"iat", now}, {"exp", now + lifetime}, {"session_id", newTestUuid()}};
    // JWT parts use the URL alphabet without padding, and the signature is encoded in the same
    // way.
    const auto encode = [](const QByteArray& data) {
        return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray input = encode(R"({"alg":"HS256","typ":"JWT"})") + '.'
                             + encode(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    // The signature covers the encoded text, not the JSON, so the same input string has to be used
    // in the finished token.
    const QByteArray signature = QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256);
    return QString::fromLatin1(input + '.' + encode(signature));
}

} // namespace yorv::test
