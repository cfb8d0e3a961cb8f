#include "messaging_backend_fixture.h"

#include "services/crypto_primitives.h"
#include "tests/support/wait.h"
#include "utils/uuid.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace yorv::test {

using yorv::backend::SupabaseClient;
using yorv::backend::SupabaseOptions;

bool TwoAccountBackend::start()
{
    if (!backend.start()) {
        m_error = backend.errorText();
        return false;
    }
    const QString suffix = Uuid::generateV4().left(8);
    if (!signUp(b, QStringLiteral("bob") + suffix, true) || !signUp(a, QStringLiteral("ann") + suffix, false))
        return false;
    const QJsonObject conversation{{QStringLiteral("is_group"), false}, {QStringLiteral("name"), QJsonValue::Null}};
    auto created = runTask(a.client->from(QStringLiteral("conversations"))
                               .insert(conversation)
                               .select(QStringLiteral("id"))
                               .single()
                               .execute());
    if (!created.ok()) {
        m_error = created.error().toString();
        return false;
    }
    conversationId = created->object().value(QStringLiteral("id")).toString();
    QJsonArray members;
    members.append(QJsonObject{{QStringLiteral("conversation_id"), conversationId}, {QStringLiteral("user_id"), a.id}});
    members.append(QJsonObject{{QStringLiteral("conversation_id"), conversationId}, {QStringLiteral("user_id"), b.id}});
    auto joined = runTask(a.client->from(QStringLiteral("participants")).insert(members).execute());
    if (!joined.ok()) {
        m_error = joined.error().toString();
        return false;
    }
    return true;
}

void TwoAccountBackend::stop()
{
    a.ownClient.reset();
    if (SupabaseClient::isInitialized())
        SupabaseClient::shutdown();
    backend.stop();
}

bool TwoAccountBackend::signUp(BackendAccount& account, const QString& username, bool processClient)
{
    SupabaseOptions options;
    options.url = QUrl(routeClients ? routeClients(backend.url()) : backend.url());
    options.anonKey = backend.anonKey();
    if (processClient) {
        account.client = runTask(SupabaseClient::initialize(options));
    } else {
        account.ownClient = std::make_unique<SupabaseClient>(options);
        account.client = account.ownClient.get();
    }
    const QJsonObject metadata{{QStringLiteral("username"), username}};
    auto session = runTask(account.client->auth().signUp(username + QStringLiteral("@chat.example"),
                                                         QStringLiteral("secret-pass"), metadata));
    if (!session.ok()) {
        m_error = session.error().toString();
        return false;
    }
    account.id = session->user.id;
    account.username = username;
    const QJsonObject profile{{QStringLiteral("id"), account.id},
                              {QStringLiteral("username"), username},
                              {QStringLiteral("display_name"), username.left(3).toUpper()}};
    auto stored = runTask(account.client->from(QStringLiteral("profiles")).insert(profile).execute());
    if (!stored.ok()) {
        m_error = stored.error().toString();
        return false;
    }
    return true;
}

QJsonObject TwoAccountBackend::insertAsA(QJsonObject row)
{
    row.insert(QStringLiteral("conversation_id"), row.value(QStringLiteral("conversation_id")).toString(conversationId));
    row.insert(QStringLiteral("sender_id"), a.id);
    auto stored = runTask(a.client->from(QStringLiteral("messages")).insert(row).select(QStringLiteral("*")).single().execute());
    if (!stored.ok()) {
        ADD_FAILURE() << stored.error().toString().toStdString();
        return {};
    }
    return stored->object();
}

bool TwoAccountBackend::updateAsA(const QString& messageId, const QJsonObject& changes)
{
    auto updated = runTask(a.client->from(QStringLiteral("messages"))
                               .update(changes)
                               .eq(QStringLiteral("id"), messageId)
                               .execute());
    if (!updated.ok())
        ADD_FAILURE() << updated.error().toString().toStdString();
    return updated.ok();
}

QString TwoAccountBackend::backendStatus(const QString& messageId)
{
    auto rows = runTask(a.client->from(QStringLiteral("messages"))
                            .select(QStringLiteral("status"))
                            .eq(QStringLiteral("id"), messageId)
                            .execute());
    if (!rows.ok() || rows->rows().isEmpty())
        return {};
    return rows->rows().first().toObject().value(QStringLiteral("status")).toString();
}

bool TwoAccountBackend::publishKey(const BackendAccount& account, const QByteArray& privateKey)
{
    const QJsonObject key{{QStringLiteral("key_id"), Uuid::generateV4()},
                          {QStringLiteral("user_id"), account.id},
                          {QStringLiteral("public_key"),
                           CryptoPrimitives::toBase64(CryptoPrimitives::publicKeyFromPrivate(privateKey))},
                          {QStringLiteral("key_version"), 1},
                          {QStringLiteral("algorithm"), QStringLiteral("ECDH_P256")},
                          {QStringLiteral("is_active"), true},
                          {QStringLiteral("key_type"), QStringLiteral("master")}};
    auto stored = runTask(account.client->from(QStringLiteral("user_public_keys")).insert(key).execute());
    if (!stored.ok())
        ADD_FAILURE() << stored.error().toString().toStdString();
    return stored.ok();
}

} // namespace yorv::test
