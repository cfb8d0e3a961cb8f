/*
 * Works out whose pictures matter by querying conversations and messages, either by walking one
 * user's conversations or by reading the newest messages once. Ids pass through appendDistinct, so
 * they come out without repeats or empty entries, in order of first appearance. A failed query is
 * turned into an exception that the coroutine's own catch logs, and the ids gathered so far are
 * dropped. A caller therefore gets a complete answer or an empty list, and an empty list can also
 * mean that nobody matched.
 */
#include "services/avatars/avatar_contacts.h"

#include "utils/failure_text.h"
#include "utils/iso_time.h"
#include "utils/logger.h"

#include "backend/rest/keyed_pages.h"
#include "backend/supabase_client.h"

#include <QDateTime>
#include <QJsonObject>
#include <QPointer>

#include <stdexcept>

using yorv::backend::SupabaseClient;

namespace {

constexpr int kRecentDays = 30;
constexpr int kRecentMessages = 50;

// Both queries compare with gte, so a message from exactly this moment still counts.
QString cutOff()
{
    return IsoTime::toUtcText(QDateTime::currentDateTimeUtc().addDays(-kRecentDays));
}

// A query's rows, or an exception with the backend's error.
QJsonArray rowsOrThrow(const yorv::backend::Result<yorv::backend::RestResponse>& result)
{
    // Throwing lets a failure deep inside a loop end the whole collection in the caller's catch.
    if (!result.ok())
        throw std::runtime_error(result.error().toString().toStdString());
    return result->rows();
}

void appendDistinct(QStringList& list, const QString& id)
{
    if (!id.isEmpty() && !list.contains(id))
        list.append(id);
}

} // namespace

QString AvatarContacts::signedInUserId(SupabaseClient* client)
{
    // Without a given client the process-wide one is used, but only once it is initialized; before
    // that the answer is empty, the same as when there is no session.
    SupabaseClient* backend = client;
    if (!backend && SupabaseClient::isInitialized())
        backend = &SupabaseClient::instance();
    if (!backend)
        return {};
    const auto session = backend->auth().currentSession();
    return session ? session->user.id : QString();
}

QCoro::Task<QStringList> AvatarContacts::withRecentConversations(SupabaseClient* client, QString userId)
{
    // The client may be destroyed while a query is awaited, so the pointer is guarded and checked
    // again before each query in the loop.
    QPointer<SupabaseClient> backend = client ? client : &SupabaseClient::instance();
    QStringList contacts;
    try {
        // Taken once, so that a long walk measures every conversation against the same moment.
        const QString since = cutOff();
        // A long-time user may have more conversations than one answer holds.
        yorv::backend::Result<QJsonArray> memberships = co_await yorv::backend::KeyedPages::readAll(
            backend->from(QStringLiteral("participants"))
                .select(QStringLiteral("conversation_id"))
                .eq(QStringLiteral("user_id"), userId),
            QStringLiteral("conversation_id"));
        QStringList conversations;
        for (const auto& row : std::move(memberships).valueOrThrow())
            appendDistinct(conversations, row.toObject().value(QStringLiteral("conversation_id")).toString());
        for (const QString& conversation : conversations) {
            if (!backend)
                throw std::runtime_error("the backend client is gone");
            const auto recent = co_await backend->from(QStringLiteral("messages"))
                                    .select(QStringLiteral("id"))
                                    .eq(QStringLiteral("conversation_id"), conversation)
                                    .gte(QStringLiteral("created_at"), since)
                                    .limit(1)
                                    .execute();
            // One row is enough to prove recent activity; a quiet conversation is skipped before
            // its participants are queried.
            if (rowsOrThrow(recent).isEmpty())
                continue;
            if (!backend)
                throw std::runtime_error("the backend client is gone");
            const auto others = co_await backend->from(QStringLiteral("participants"))
                                    .select(QStringLiteral("user_id"))
                                    .eq(QStringLiteral("conversation_id"), conversation)
                                    .neq(QStringLiteral("user_id"), userId)
                                    .execute();
            // Someone who shares three active conversations with the user is met three times here
            // but listed once.
            for (const auto& row : rowsOrThrow(others))
                appendDistinct(contacts, row.toObject().value(QStringLiteral("user_id")).toString());
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to get contacts with conversations: ")
                      + failureText(std::current_exception()));
        contacts.clear();
    }
    co_return contacts;
}

QCoro::Task<QStringList> AvatarContacts::recentSenders(SupabaseClient* client)
{
    QStringList senders;
    try {
        // With nobody signed in there is no id to exclude, so no query is sent.
        const QString me = signedInUserId(client);
        if (me.isEmpty())
            co_return senders;
        SupabaseClient& backend = client ? *client : SupabaseClient::instance();
        const auto result = co_await backend.from(QStringLiteral("messages"))
                                .select(QStringLiteral("sender_id"))
                                .neq(QStringLiteral("sender_id"), me)
                                .gte(QStringLiteral("created_at"), cutOff())
                                .order(QStringLiteral("created_at"), yorv::backend::SortOrder::Descending)
                                .limit(kRecentMessages)
                                .execute();
        // Rows arrive newest first, so senders are ordered by their latest message. The limit
        // counts messages, not people: 50 messages from two senders give two ids.
        for (const auto& row : rowsOrThrow(result))
            appendDistinct(senders, row.toObject().value(QStringLiteral("sender_id")).toString());
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to get recent contact IDs: ") + failureText(std::current_exception()));
        senders.clear();
    }
    co_return senders;
}
