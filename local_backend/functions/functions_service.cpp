/*
 * Answers two JSON functions for a signed-in user: one advances the status of messages in a batch,
 * the other returns messages of several conversations from a given time on. handle settles the
 * caller, name, method, size and JSON shape in that order, then passes on the parsed object with
 * the caller's id. updateMessageStatus judges each update by itself through applyUpdate, which
 * also gathers the changed rows for the listener. syncMessages checks its whole input before its
 * first query, and one bad field refuses the request.
 */
#include "functions/functions_service.h"

#include "common/crypto.h"
#include "common/time_text.h"
#include "rest/value_codec.h"
#include "server/server_config.h"
#include "store/store.h"
#include "store/table_catalog.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace yorv::local {

namespace {

QString s(const char* text) { return QString::fromUtf8(text); }

// Orders the states so that a message can only move forward. Any text other than "read" or
// "delivered" ranks lowest, so either of them can follow it.
int statusRank(const QString& status)
{
    if (status == u"read")
        return 2;
    if (status == u"delivered")
        return 1;
    return 0;
}

// Errors of sync-messages carry a success flag next to the text, while update-message-status
// answers with the error text alone. The two shapes must be kept apart in handle too.
HttpResponse syncError(int status, const QString& message)
{
    return HttpResponse::json(status, QJsonObject{{s("success"), false}, {s("error"), message}});
}

// Only the object's own members are filtered. Nulls inside nested objects or arrays stay, so a
// nested object needs a call of its own.
QJsonObject withoutNulls(const QJsonObject& object)
{
    QJsonObject out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isNull() && !it.value().isUndefined())
            out.insert(it.key(), it.value());
    }
    return out;
}

} // namespace

HttpResponse FunctionsService::handle(const HttpRequest& request, const QString& path, const Caller& caller)
{
    // The caller is checked before the function name, so a request without a live session gets 401
    // even for a name that does not exist.
    if (RequestAuth::bearerToken(request).isEmpty())
        return HttpResponse::json(401, QJsonObject{{s("code"), 401}, {s("message"), s("Missing authorization header")}});
    // A token outlives its session's end (sign-out, a revoked refresh
    // chain) until it expires: the functions ask, as the hosted ones do
    // through the auth server, whether its session still stands.
    if (!caller.isUser() || !m_store.isLiveSession(caller.userId, caller.check.sessionId()))
        return HttpResponse::json(401, QJsonObject{{s("code"), 401}, {s("message"), s("Invalid JWT")}});
    const QString name = path.startsWith(u'/') ? path.mid(1) : path;
    if (name != u"update-message-status" && name != u"sync-messages")
        return HttpResponse::json(404, QJsonObject{{s("code"), s("NOT_FOUND")}, {s("message"), s("Requested function was not found")}});
    if (request.method != "POST")
        return HttpResponse::json(405, QJsonObject{{s("error"), s("method not allowed")}});
    // The size is checked before parsing, so an oversized body costs no JSON work.
    if (request.body.size() > kMaxBodyBytes) {
        return name == u"sync-messages" ? syncError(413, s("request body too large"))
                                        : HttpResponse::json(413, QJsonObject{{s("error"), s("request body too large")}});
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    const bool isObject = error.error == QJsonParseError::NoError && doc.isObject();
    if (name == u"sync-messages") {
        if (!isObject)
            return syncError(400, s("invalid request body"));
        return syncMessages(doc.object(), caller.userId);
    }
    if (!isObject)
        return HttpResponse::json(400, QJsonObject{{s("error"), s("invalid request body")}});
    return updateMessageStatus(doc.object(), caller.userId);
}

HttpResponse FunctionsService::updateMessageStatus(const QJsonObject& body, const QString& userId)
{
    const QJsonValue updatesValue = body.value(s("updates"));
    if (!updatesValue.isArray() || updatesValue.toArray().isEmpty())
        return HttpResponse::json(400, QJsonObject{{s("error"), s("invalid request body")}});
    const QJsonArray updates = updatesValue.toArray();
    if (updates.size() > kMaxUpdates)
        return HttpResponse::json(400, QJsonObject{{s("error"), s("too many updates (max 100)")}});
    // The batch is one transaction: one commit for all its rows, not one a
    // row. Its rows are announced once it is committed.
    Transaction tx(m_store.db());
    // Filled by applyUpdate only when there is a listener. Two updates of one message in a batch,
    // delivered and then read, give two entries in that order, the first holding the state in
    // between.
    QList<Row> changed;
    int successful = 0;
    int failed = 0;
    QJsonArray errors;
    for (const QJsonValue& update : updates) {
        // A rejected update does not stop the batch or undo its neighbours. With three updates of
        // which one is invalid, two are written and the answer reports 2 successful and 1 failed.
        const QString failure = applyUpdate(update, userId, &changed);
        if (failure.isEmpty()) {
            ++successful;
        } else {
            ++failed;
            // An entry that is no object, or whose id is not a string, is reported with a null
            // message_id, so each failure still has its own line in errors.
            const QJsonValue id = update.toObject().value(s("message_id"));
            errors.append(QJsonObject{{s("message_id"), id.isString() ? id : QJsonValue(QJsonValue::Null)},
                                      {s("error"), failure}});
        }
    }
    // A transaction that could not begin left each row committed alone.
    if (tx.active() && !tx.commit())
        return HttpResponse::json(500, QJsonObject{{s("error"), s("internal error")}});
    // Reached only past the commit check, so a batch whose commit failed announces nothing. All
    // rows of a batch share one commit time.
    if (m_listener) {
        const TableDef* table = findTable(s("messages"));
        const qint64 committed = nowMicros();
        for (const Row& row : std::as_const(changed))
            m_listener(RowChange{s("UPDATE"), table, row, committed});
    }
    return HttpResponse::json(200, QJsonObject{{s("results"), QJsonObject{{s("successful"), successful},
                                                                          {s("failed"), failed},
                                                                          {s("errors"), errors}}}});
}

// Returns an empty string on success and the error text otherwise. A row is added to `changed`
// only after its update was written.
QString FunctionsService::applyUpdate(const QJsonValue& value, const QString& userId, QList<Row>* changed)
{
    const QJsonObject update = value.toObject();
    const QString messageId = normalizeUuid(update.value(s("message_id")).toString());
    const QString status = update.value(s("status")).toString();
    if (!value.isObject() || messageId.isEmpty() || (status != u"delivered" && status != u"read"))
        return s("invalid update");
    const TableDef& table = *findTable(s("messages"));
    Database& db = m_store.db();
    const QueryResult found =
        db.run(s("SELECT conversation_id, sender_id, status, delivered_at FROM messages WHERE id = ?"), {messageId});
    // A failed query, an unknown id and a conversation the user does not belong to all give the
    // same answer, so the reply does not tell whether the message exists.
    if (!found.ok || found.rows.isEmpty() || !m_store.isMember(userId, found.rows.first().at(0).toString()))
        return s("message not found");
    const QVariantList& current = found.rows.first();
    // Repeating a state or sending an older one counts as success without a write, so clients can
    // resend freely. "delivered" for a message already read leaves it read and keeps its times.
    if (statusRank(status) <= statusRank(current.at(2).toString()))
        return {};
    if (current.at(1).toString() == userId)
        return s("sender cannot advance own message");

    const qint64 now = nowMicros();
    qint64 applied = now;
    // The field name follows the status, so "read" looks for read_at and "delivered" for
    // delivered_at. A missing or unreadable time is no error: the server's time is used instead.
    const QJsonValue timeValue = update.value(status + s("_at"));
    if (timeValue.isString()) {
        if (const auto parsed = parseTime(timeValue.toString())) {
            if (m_config.strictTimes && !parsed->hadZone)
                return s("time value without zone");
            // A client clock that runs ahead cannot put a time in the future: a time five minutes
            // ahead is stored as now, one five minutes back is kept.
            applied = std::min(parsed->micros, now);
        }
    }
    QueryResult written;
    if (status == u"delivered") {
        written = db.run(s("UPDATE messages SET status = 'delivered', delivered_at = ? WHERE id = ?"), {applied, messageId});
    } else {
        // A message can be read without ever being marked delivered, and then both times are the
        // same. A delivery time already stored is kept.
        written = db.run(s("UPDATE messages SET status = 'read', read_at = ?, delivered_at = coalesce(delivered_at, ?) "
                           "WHERE id = ?"),
                         {applied, applied, messageId});
    }
    if (!written.ok)
        return s("internal error");
    if (m_listener) {
        // The row is read back with the columns in the catalog's order, since the listener gets it
        // as a plain list of values next to the table definition. It is read inside the batch, so
        // it holds this update and not later ones.
        SqlFragment select{QStringLiteral("SELECT %1 FROM messages WHERE id = ?").arg(table.columnNames().join(u',')),
                           {messageId}};
        const QueryResult row = db.run(select);
        if (row.ok && !row.rows.isEmpty())
            changed->append(row.rows.first());
    }
    return {};
}

HttpResponse FunctionsService::syncMessages(const QJsonObject& body, const QString& userId)
{
    const QString requested = normalizeUuid(body.value(s("user_id")).toString());
    if (!body.value(s("user_id")).isString() || requested.isEmpty())
        return syncError(400, s("user_id must be a UUID"));
    // The comparison is exact, so it relies on userId being in the lower-case form that
    // normalizeUuid gives.
    if (requested != userId)
        return syncError(403, s("user_id does not match the signed-in user"));
    const QJsonValue idsValue = body.value(s("conversation_ids"));
    if (!idsValue.isArray())
        return syncError(400, s("conversation_ids must be an array"));
    const QJsonArray ids = idsValue.toArray();
    // The limit counts entries as sent, before duplicates are removed, so 101 copies of one id are
    // refused.
    if (ids.size() > kMaxConversations)
        return syncError(400, s("too many conversation_ids (max 100)"));
    const QJsonValue sinceValue = body.value(s("since_timestamp"));
    const auto since = sinceValue.isString() ? parseTime(sinceValue.toString()) : std::nullopt;
    if (!since)
        return syncError(400, s("since_timestamp must be an ISO-8601 time"));
    if (m_config.strictTimes && !since->hadZone)
        return syncError(400, s("time value without zone"));
    QStringList conversationIds;
    for (const QJsonValue& v : ids) {
        const QString id = normalizeUuid(v.toString());
        if (!v.isString() || id.isEmpty())
            return syncError(400, s("conversation_ids must hold UUIDs"));
        // Ids are compared after normalizing, so the same UUID in upper and lower case yields one
        // entry, at the place where it first appeared.
        if (!conversationIds.contains(id))
            conversationIds.append(id);
    }
    // A page after the first: the rows after (since_timestamp, after_id).
    const QJsonValue afterValue = body.value(s("after_id"));
    QString afterId;
    // A null after_id means the same as none, so a client may always send the field and leave it
    // null for the first page.
    if (!afterValue.isUndefined() && !afterValue.isNull()) {
        afterId = normalizeUuid(afterValue.toString());
        if (!afterValue.isString() || afterId.isEmpty())
            return syncError(400, s("after_id must be a UUID"));
    }
    // No more rows than the server's row cap: as a function reading the
    // capped table API in one request answers, so that callers page on until
    // an answer has none.
    const int answerRows = std::min(kMaxMessagesPerConversation, m_config.maxRows);
    const TableDef& table = *findTable(s("messages"));
    Database& db = m_store.db();
    QJsonArray conversations;
    for (const QString& id : conversationIds) {
        // A conversation the user is not a member of is left out without an error, so callers must
        // match entries by id and not by position.
        if (!m_store.isMember(userId, id))
            continue;
        const QueryResult conversation = db.run(s("SELECT name FROM conversations WHERE id = ?"), {id});
        if (!conversation.ok)
            return syncError(500, s("internal error"));
        if (conversation.rows.isEmpty())
            continue;
        // The first page includes messages at since_timestamp itself; later pages start strictly
        // after the pair. With a cap of 2 and ids a, b, c at the same time, the first page gives a
        // and b, and after_id b then gives c. This needs the ORDER BY to use created_at and then
        // id.
        const QString after = afterId.isEmpty() ? s("created_at >= ?") : s("(created_at > ? OR (created_at = ? AND id > ?))");
        // The values must follow the order of the placeholders: the conversation, the time once or
        // twice, the after_id if there is one, and the limit last.
        QVariantList arguments{id, since->micros};
        if (!afterId.isEmpty())
            arguments << since->micros << afterId;
        arguments.append(answerRows);
        const QueryResult rows = db.run(
            QStringLiteral("SELECT %1 FROM messages WHERE conversation_id = ? AND %2 ORDER BY created_at ASC, id ASC LIMIT ?")
                .arg(table.columnNames().join(u','), after),
            arguments);
        if (!rows.ok)
            return syncError(500, s("internal error"));
        QJsonArray messages;
        for (const Row& row : rows.rows) {
            const QJsonObject full = rowToJson(table, row);
            QJsonObject record;
            // Only these columns are copied, so a new column of the table does not reach clients
            // until it is added here. The conversation's id is given once, on the entry that holds
            // the messages.
            for (const char* key : {"id", "sender_id", "media_url", "media_duration", "waveform_data",
                                    "original_filename", "thumbnail_path", "content", "is_encrypted",
                                    "encrypted_content", "created_at"})
                record.insert(s(key), full.value(s(key)));
            const QJsonValue type = full.value(s("type"));
            // message_type in the answer comes from the type column when that holds text, and from
            // the column message_type otherwise.
            record.insert(s("message_type"), type.isString() && !type.toString().isEmpty()
                                                 ? type
                                                 : full.value(s("message_type")));
            // Metadata is cleaned separately because withoutNulls does not look inside nested
            // objects. When it is no object, the key is left out.
            const QJsonValue metadata = full.value(s("encryption_metadata"));
            if (metadata.isObject())
                record.insert(s("encryption_metadata"), withoutNulls(metadata.toObject()));
            messages.append(withoutNulls(record));
        }
        // A conversation with no matching messages still gets an entry with an empty list. The
        // name is added only when the stored one is not null.
        QJsonObject entry{{s("id"), id}, {s("messages"), messages}};
        if (!conversation.rows.first().at(0).isNull())
            entry.insert(s("name"), conversation.rows.first().at(0).toString());
        conversations.append(entry);
    }
    return HttpResponse::json(200, QJsonObject{{s("success"), true}, {s("conversations"), conversations}});
}

} // namespace yorv::local
