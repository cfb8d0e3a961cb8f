#pragma once

#include "tests/support/local_backend_process.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace yorv::test {

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct HttpReply {
    int status = 0;
    QByteArray body;
    Headers headers;   // names lower-cased

    QByteArray header(const QByteArray& lowerName) const;
    QJsonValue json() const;
    QJsonObject object() const { return json().toObject(); }
    QJsonArray array() const { return json().toArray(); }
};

struct TestUser {
    QString id;
    QString name;
    QString email;
    QString accessToken;
    QString refreshToken;
};

// One local backend per test, spoken to with plain Qt networking.
class BackendTest : public ::testing::Test {
public:
    void SetUp() override;
    virtual QStringList serverArguments() const { return {}; }
    // The server's --sign-in-domain, which signUp() forms e-mails with;
    // empty: the server's built-in one.
    virtual QString signInDomain() const { return QStringLiteral("@chat.example"); }

    QString url(const QString& path) const { return m_backend.url() + path; }
    QByteArray anonKey() const { return m_backend.anonKey().toUtf8(); }

    // Sends with apikey and, when a token is given, the Bearer header.
    HttpReply send(const QByteArray& method, const QString& path, const QByteArray& body = {},
                   const QString& token = {}, const Headers& extra = {}, bool withApiKey = true);
    HttpReply sendJson(const QByteArray& method, const QString& path, const QJsonValue& body,
                       const QString& token = {}, const Headers& extra = {});
    HttpReply authPost(const QString& path, const QJsonObject& body, bool versioned = true);

    TestUser signUp(const QString& name, const QString& password = QStringLiteral("secret123"));
    // An account of that e-mail, whose metadata names `name`.
    TestUser signUpWithEmail(const QString& name, const QString& email,
                             const QString& password = QStringLiteral("secret123"));
    // Creates a profile, then a direct conversation of a and b; returns its id.
    void createProfile(const TestUser& user);
    QString createConversation(const TestUser& creator, const TestUser& other);
    QJsonObject textMessage(const QString& id, const QString& conversationId, const QString& senderId) const;
    QString insertMessage(const TestUser& sender, const QString& conversationId);
    // A user token signed with the data folder's secret, expiring `lifetime`
    // seconds from now (negative: already expired).
    QString tokenFor(const TestUser& user, qint64 lifetime) const;

    LocalBackendProcess m_backend;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

QString newTestUuid();

} // namespace yorv::test
