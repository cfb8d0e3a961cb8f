#pragma once

#include "backend/auth/session_store.h"
#include "backend/supabase_client.h"
#include "tests/support/local_backend_process.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace yorv::test {

// A signed-up account with its own client.
struct TestUser {
    std::unique_ptr<backend::SupabaseClient> client;
    std::shared_ptr<backend::InMemorySessionStore> store;
    QString id;
    QString username;
    QString email;
    QString password;

    backend::SupabaseClient& api() const { return *client; }
};

// Runs the local backend for one test and checks, at the end, that no log
// line of any client it made holds the key or a token.
class BackendFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Extra arguments for the server of this fixture.
    virtual QStringList serverArguments() const { return {}; }

    backend::SupabaseOptions options(std::shared_ptr<backend::SessionStore> store = {});
    std::unique_ptr<backend::SupabaseClient> makeClient(std::shared_ptr<backend::SessionStore> store = {});
    // Watches a client's sessions so that their tokens count as secrets.
    void watchSecrets(backend::SupabaseClient& client);
    TestUser signUpUser(const QString& prefix = QStringLiteral("user"));
    // Signs the user up on a client made by the caller.
    static QString uniqueName(const QString& prefix);
    static QString newUuid();
    static QString utcNow();

    // A direct conversation created by a with b as the other participant.
    QString createConversation(const TestUser& a, const TestUser& b);
    // The M1 text row; returns the stored row.
    QJsonObject insertTextMessage(const TestUser& sender, const QString& conversationId,
                                  const QString& messageId = {});

    LocalBackendProcess server;
    QStringList logLines;
    QSet<QString> secrets;
};

} // namespace yorv::test
