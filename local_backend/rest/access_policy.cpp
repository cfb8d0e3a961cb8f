/*
 * Decides, table by table, which rows a signed-in caller may touch. For stored rows the answer is
 * an SQL condition with the caller's id bound into it; for a row about to be written it is a yes
 * or no worked out here, with a look-up through the store where the rule depends on a
 * conversation. An update is covered from both sides, updateUsing on the stored row and
 * updateCheck on the new one, so a table opened for updates needs a branch in both. A table that
 * an access rule does not name is refused by it.
 */
#include "rest/access_policy.h"

#include "common/time_text.h"
#include "store/store.h"

namespace yorv::local {

namespace {

QString s(const char* text) { return QString::fromUtf8(text); }

SqlFragment never() { return SqlFragment{s("0"), {}}; }

// One look-up in the participants' key for the row at hand: a list of all
// of the caller's conversations, made for every request, costs the time of
// that list, and a caller with thousands of conversations makes thousands of
// requests.
SqlFragment memberOf(const QString& conversationRef, const QString& uid)
{
    SqlFragment f;
    f.append(s("EXISTS (SELECT 1 FROM participants pm WHERE pm.conversation_id = ") + conversationRef
             + s(" AND pm.user_id = "))
        .bind(uid)
        .append(s(")"));
    return f;
}

SqlFragment equalsUid(const QString& ref, const QString& uid)
{
    SqlFragment f;
    f.append(ref + s(" = ")).bind(uid);
    return f;
}

} // namespace

SqlFragment AccessPolicy::selectUsing(const TableDef& table, const QString& uid) const
{
    const QString& t = table.name;
    if (t == u"profiles")
        return SqlFragment{s("1"), {}};
    if (t == u"user_public_keys") {
        // Owners see all their own keys, inactive ones too; others see a key only while it is
        // active and they share a conversation with its owner. The outer brackets keep the OR
        // whole when further conditions are joined with AND.
        SqlFragment f;
        f.append(s("(user_public_keys.user_id = ")).bind(uid);
        // From the key owner's few conversations to the caller's row in each:
        // starting from the caller's side would walk all of the caller's
        // conversations for every key read.
        f.append(s(" OR (user_public_keys.is_active = 1 AND EXISTS (SELECT 1 FROM participants cb "
                   "WHERE cb.user_id = user_public_keys.user_id AND EXISTS (SELECT 1 FROM participants ca "
                   "WHERE ca.conversation_id = cb.conversation_id AND ca.user_id = "))
            .bind(uid)
            .append(s("))))"));
        return f;
    }
    if (t == u"conversations") {
        // created_by counts on its own because a new conversation may have no participants row
        // yet: without it the creator could not read back what was just inserted.
        SqlFragment f;
        f.append(s("(conversations.created_by = ")).bind(uid).append(s(" OR "));
        f.append(memberOf(s("conversations.id"), uid)).append(s(")"));
        return f;
    }
    if (t == u"participants")
        return memberOf(s("participants.conversation_id"), uid);
    if (t == u"conversation_read_status")
        return equalsUid(s("conversation_read_status.user_id"), uid);
    if (t == u"messages")
        return memberOf(s("messages.conversation_id"), uid);
    if (t == u"user_devices")
        return equalsUid(s("user_devices.user_id"), uid);
    return never();
}

SqlFragment AccessPolicy::updateUsing(const TableDef& table, const QString& uid) const
{
    const QString& t = table.name;
    if (t == u"profiles")
        return equalsUid(s("profiles.id"), uid);
    if (t == u"user_public_keys")
        return equalsUid(s("user_public_keys.user_id"), uid);
    if (t == u"participants") {
        // Rests on who created the conversation, not on membership: a participant who did not
        // create it cannot update even their own row.
        SqlFragment f;
        f.append(s("EXISTS (SELECT 1 FROM conversations pc WHERE pc.id = participants.conversation_id "
                   "AND pc.created_by = "))
            .bind(uid)
            .append(s(")"));
        return f;
    }
    if (t == u"conversation_read_status") {
        SqlFragment f = equalsUid(s("conversation_read_status.user_id"), uid);
        f.append(s(" AND ")).append(memberOf(s("conversation_read_status.conversation_id"), uid));
        return f;
    }
    if (t == u"messages")
        return equalsUid(s("messages.sender_id"), uid);
    if (t == u"user_devices")
        return equalsUid(s("user_devices.user_id"), uid);
    return never();
}

SqlFragment AccessPolicy::deleteUsing(const TableDef& table, const QString& uid) const
{
    if (table.name == u"user_devices")
        return equalsUid(s("user_devices.user_id"), uid);
    return never();
}

bool AccessPolicy::insertCheck(const TableDef& table, const QString& uid, const Row& row) const
{
    const QString& t = table.name;
    auto value = [&](const char* column) { return rowValue(table, row, s(column)); };
    if (t == u"profiles")
        return value("id").toString() == uid && isOwnUserName(uid, value("username"));
    if (t == u"user_public_keys" || t == u"user_devices")
        return value("user_id").toString() == uid;
    if (t == u"conversations")
        return value("created_by").toString() == uid && value("is_group").toLongLong() == 0;
    if (t == u"participants") {
        // The row is allowed only when the caller created the conversation and it is not a group;
        // no matching row gives an invalid value and so a refusal.
        return m_store.db()
            .scalar(s("SELECT 1 FROM conversations WHERE id = ? AND is_group = 0 AND created_by = ?"),
                    {value("conversation_id"), uid})
            .isValid();
    }
    if (t == u"conversation_read_status")
        return value("user_id").toString() == uid && m_store.isMember(uid, value("conversation_id").toString());
    if (t == u"messages") {
        // A new message starts at "sent" with no delivery or read time, so a sender cannot insert
        // one that already claims to have been read.
        return value("sender_id").toString() == uid && m_store.isMember(uid, value("conversation_id").toString())
               && value("status").toString() == u"sent" && value("delivered_at").isNull()
               && value("read_at").isNull();
    }
    return false;
}

bool AccessPolicy::updateCheck(const TableDef& table, const QString& uid, const Row& row) const
{
    const QString& t = table.name;
    auto value = [&](const char* column) { return rowValue(table, row, s(column)); };
    if (t == u"profiles")
        return value("id").toString() == uid;
    // Looks at the new user_id, so an owner cannot hand the row to another user, although
    // updateUsing accepted the stored one.
    if (t == u"user_public_keys" || t == u"user_devices")
        return value("user_id").toString() == uid;
    if (t == u"participants") {
        return m_store.db()
            .scalar(s("SELECT 1 FROM conversations WHERE id = ? AND created_by = ?"), {value("conversation_id"), uid})
            .isValid();
    }
    if (t == u"conversation_read_status")
        return value("user_id").toString() == uid && m_store.isMember(uid, value("conversation_id").toString());
    if (t == u"messages")
        return value("sender_id").toString() == uid;
    return false;
}

void AccessPolicy::beforeInsert(const TableDef& table, Row& row) const
{
    // The server's clock replaces whatever created_at the request carried, so callers cannot place
    // a message earlier or later in a conversation.
    if (table.name == u"messages")
        setRowValue(table, row, s("created_at"), nowMicros());
}

void AccessPolicy::beforeUpdate(const TableDef& table, const Row& old, Row& row) const
{
    if (table.name == u"messages") {
        // Payload columns change only while the row is still "sent"; identity,
        // status and times never change through the table.
        if (rowValue(table, old, s("status")).toString() != u"sent") {
            // The whole update is undone, not refused: a message already past "sent" keeps its old
            // payload and no error is raised here.
            row = old;
            return;
        }
        for (const char* column : {"id", "conversation_id", "sender_id", "created_at", "status", "delivered_at",
                                   "read_at"})
            setRowValue(table, row, s(column), rowValue(table, old, s(column)));
    } else if (table.name == u"participants") {
        // The pair that names the row is put back from the old row, so an update cannot move a
        // membership to another conversation or user.
        setRowValue(table, row, s("conversation_id"), rowValue(table, old, s("conversation_id")));
        setRowValue(table, row, s("user_id"), rowValue(table, old, s("user_id")));
    }
}

bool AccessPolicy::dropsUpdate(const TableDef& table, const Row& old, const Row& row) const
{
    return table.name == u"profiles" && rowValue(table, row, s("username")) != rowValue(table, old, s("username"));
}

bool AccessPolicy::isOwnUserName(const QString& uid, const QVariant& username) const
{
    const QString name = username.toString();
    const QString email = m_store.accountEmail(uid);
    // Only the name is lowered here, as the domain was lowered in the constructor: "Anna" becomes
    // "anna" plus the domain, and that must equal the stored e-mail in full. An empty name or
    // e-mail never matches.
    return !name.isEmpty() && !email.isEmpty() && email == name.toLower() + m_signInDomain;
}

bool AccessPolicy::participantsAfterRequest(const QString& uid, const QSet<QString>& conversations) const
{
    // Counts the rows as stored at this moment, so the request's own writes must already be in.
    // Two rows including the caller's pass; a third fails, and so do two rows of other people.
    for (const QString& c : conversations) {
        const qint64 count = m_store.db().scalar(s("SELECT count(*) FROM participants WHERE conversation_id = ?"), {c})
                                 .toLongLong();
        if (count > 2 || !m_store.isMember(uid, c))
            return false;
    }
    return true;
}

} // namespace yorv::local
