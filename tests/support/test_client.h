#pragma once

#include "backend/supabase_client.h"
#include "tests/support/wait.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace yorv::test {

// Starts the process-wide backend client for a test: refreshes are not
// retried, so a refused token fails at once. Header-only: only tests that
// link the backend client include it.
inline void initializeTestClient(const QString& url, const QString& anonKey,
                                 std::shared_ptr<yorv::backend::SessionStore> sessionStore = nullptr,
                                 std::optional<std::chrono::milliseconds> requestTimeout = std::chrono::milliseconds(5000))
{
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(url);
    options.anonKey = anonKey;
    if (requestTimeout)
        options.requestTimeout = *requestTimeout;
    options.refreshRetryDelays = {};
    if (sessionStore)
        options.sessionStore = std::move(sessionStore);
    runTask(yorv::backend::SupabaseClient::initialize(options));
}

// A direct conversation of the client's signed-in user with the peer, made
// as the messenger makes one (the conversation, then both participant rows),
// so the two are contacts. Its id, or empty when the backend refused.
inline QString createDirectConversation(yorv::backend::SupabaseClient& client, const QString& me, const QString& peer)
{
    const auto conversation = runTask(client.from(QStringLiteral("conversations"))
                                          .insert(QJsonObject{{QStringLiteral("is_group"), false}})
                                          .select(QStringLiteral("id"))
                                          .single()
                                          .execute());
    if (!conversation.ok())
        return {};
    const QString id = conversation->object().value(QStringLiteral("id")).toString();
    const QJsonArray rows{QJsonObject{{QStringLiteral("conversation_id"), id}, {QStringLiteral("user_id"), me}},
                          QJsonObject{{QStringLiteral("conversation_id"), id}, {QStringLiteral("user_id"), peer}}};
    const auto participants = runTask(client.from(QStringLiteral("participants")).insert(rows).execute());
    return participants.ok() ? id : QString();
}

} // namespace yorv::test
