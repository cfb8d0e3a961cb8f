#pragma once

#include "backend/supabase_client.h"
#include "platform/secure_storage.h"
#include "tests/app/services/messaging/messaging_test_support.h"
#include "tests/support/local_backend_process.h"

#include "services/messaging/message_service.h"
#include "services/messaging/status_retry_queue_service.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

namespace yorv::test {

// One account on the local backend with its own client.
struct BackendAccount {
    QString id;
    QString username;
    std::unique_ptr<yorv::backend::SupabaseClient> ownClient; // null for the process client
    yorv::backend::SupabaseClient* client = nullptr;
};

// The local backend with two accounts, A and B, who share one conversation.
// B signs in on the process-wide client (the one the database service uses),
// A on a client of its own.
class TwoAccountBackend {
public:
    // False with a reason in error() when the backend or a step failed.
    bool start();
    void stop();

    // Inserts a row into "messages" as A; the backend fills created_at.
    QJsonObject insertAsA(QJsonObject row);
    // Changes columns of a backend message row as A; false on failure.
    bool updateAsA(const QString& messageId, const QJsonObject& changes);
    // A's device acknowledges B's message as delivered through
    // "update-message-status"; false, with a test failure, when refused.
    bool acknowledgeAsA(const QString& messageId);
    // "status" of a backend message row as A sees it, or empty.
    QString backendStatus(const QString& messageId);
    // The same, as the given account sees it.
    QString backendStatusAs(const BackendAccount& reader, const QString& messageId);
    // Publishes the public key of the private key as the account's active
    // key of version 1; false, with a test failure, when it is refused.
    bool publishKey(const BackendAccount& account, const QByteArray& privateKey);

    // A conversation the creator opens with these members (the creator
    // among them or not); its id, or empty with a reason in error().
    QString openConversation(BackendAccount& creator, const QStringList& members);

    // A further account, with a client of its own, that opens a direct
    // conversation with B; its id, or empty with a reason in error().
    QString addContactOfB(BackendAccount& contact);

    // Set before start(): the backend's own arguments ("--max-rows", "500").
    QStringList backendArguments;
    // Where the accounts' clients send their requests, given the backend's
    // address (a proxy in front of it); unset: the backend itself.
    std::function<QString(const QString& backendUrl)> routeClients;

    LocalBackendProcess backend;
    BackendAccount a;
    BackendAccount b;
    QString conversationId;
    QString error() const { return m_error; }

private:
    bool signUp(BackendAccount& account, const QString& username, bool processClient);
    // A direct conversation the creator opens with the other account; its
    // id, or empty with the reason in m_error.
    QString openDirectConversation(BackendAccount& creator, const QString& otherId);
    QString m_error;
};

// The engine's context acts as `account`: its client, its id as the signed-in
// account, the application's own query runner.
void actAs(MessagingContext& context, const BackendAccount& account);
// The account signed in on this device `ago` before now: rows the backend
// made since then are synchronised.
void signedInSince(MessagingContext& context, const QString& userId, std::chrono::seconds ago);

// A's key pair, its public key published on the backend, and B's private
// key in B's secure store; texts sealed from A to B as A's client seals them.
class TwoAccountKeys {
public:
    // False, with a test failure, when the key could not be published.
    bool publish(TwoAccountBackend& accounts, yorv::platform::SecureStorage& bStorage);
    // The "encrypted_content" and "encryption_metadata" of a text from A to B.
    QJsonObject sealFromA(const QString& text) const;

private:
    QByteArray m_aPrivate;
    QByteArray m_bPrivate;
};

// A real store for B against the local backend with A and B, B signed in
// on the process client with its own user row and keys, A's public key
// published; retries of backend queries wait next to nothing.
class TwoAccountStoreFixture : public MessagingStoreFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    TwoAccountBackend accounts;
    TwoAccountKeys keys;

private:
    QTemporaryDir m_home;
    std::shared_ptr<yorv::platform::SecureStorage> m_storage;
};

// The same with B's message service over the store, made as the
// application makes it: B's client and account, the application's own
// decryption (the sender's key fetched from the backend and kept in the
// secure store), signed in a minute ago.
class TwoAccountEngineFixture : public TwoAccountStoreFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<StatusRetryQueueService> retryQueue;
    std::unique_ptr<MessageService> engine;
};

} // namespace yorv::test
