#pragma once

#include "backend/supabase_client.h"
#include "tests/support/local_backend_process.h"

#include <QJsonObject>
#include <QString>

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
    // "status" of a backend message row as A sees it, or empty.
    QString backendStatus(const QString& messageId);
    // Publishes the public key of the private key as the account's active
    // key of version 1; false, with a test failure, when it is refused.
    bool publishKey(const BackendAccount& account, const QByteArray& privateKey);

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
    QString m_error;
};

} // namespace yorv::test
