/*
 * Works out from which time each conversation is to be synced, and keeps what that needs in the
 * preferences, under keys that carry the user id. startOf() begins at the conversation's mark, or
 * at the first sign-in without one, and goes back further for messages still held. Marks live in
 * two places: a list that startMarks() or startAfresh() writes, and one key per conversation that
 * advance() moves on; marks() merges both. Holds are added by hold(), read by holds() and ended by
 * release(). A separate list names conversations waiting for a sync.
 */
#include "services/messaging/sync_marks.h"

#include "backend/supabase_client.h"
#include "platform/preferences.h"
#include "services/identity/secure_token_manager.h"
#include "utils/iso_time.h"

#include <QSet>

// Carries no user id, unlike the other keys: accounts that use the same preferences share this
// list.
const QString SyncMarks::kPendingConversationsKey = QStringLiteral("pending_sync_conversations");

SyncMarks::SyncMarks(yorv::platform::Preferences* preferences, QString userId)
    : m_preferences(preferences), m_userId(std::move(userId))
{
}

QString SyncMarks::firstLoginKey(const QString& userId) { return QStringLiteral("first_login_time_") + userId; }

QString SyncMarks::holdsKey(const QString& userId) { return QStringLiteral("sync_held_messages_") + userId; }

QString SyncMarks::marksKey(const QString& userId) { return QStringLiteral("sync_conversation_marks_") + userId; }

QString SyncMarks::conversationMarkPrefix(const QString& userId)
{
    // The closing underscore keeps a user id that begins another one apart: the prefix for "u1"
    // does not match the keys of "u12". What follows it is the conversation id, which marks() cuts
    // out.
    return QStringLiteral("sync_conversation_mark_") + userId + QLatin1Char('_');
}

std::optional<QDateTime> SyncMarks::holdTime(const QJsonObject& row)
{
    const std::optional<QDateTime> created = IsoTime::parse(row.value(QStringLiteral("created_at")).toString());
    if (!created)
        return std::nullopt;
    // Going down to the second, not up, keeps the hold from lying after its own message, since
    // startOf() may begin exactly there.
    return IsoTime::secondAtOrBefore(*created);
}

// "<message id> <UTC time> <conversation id>"; entries kept before holds
// named their conversation have no third part.
std::optional<SyncMarks::Hold> SyncMarks::parse(const QString& entry)
{
    const QStringList parts = entry.split(QLatin1Char(' '));
    if ((parts.size() != 2 && parts.size() != 3) || parts.first().isEmpty())
        return std::nullopt;
    const std::optional<QDateTime> time = IsoTime::parse(parts.at(1));
    if (!time)
        return std::nullopt;
    // value() gives an empty string for a missing third part, so a two-part entry yields a hold
    // with no conversation.
    const QString conversation = parts.value(2);
    // Three parts with an empty last one means a trailing space, which hold() never writes.
    if (parts.size() == 3 && conversation.isEmpty())
        return std::nullopt;
    // The stored text goes along unchanged because release() finds the entry by it.
    return Hold{parts.first(), *time, conversation, entry};
}

namespace {

// Entries are split at spaces, so an id containing one would read back as more parts than were
// written.
bool plainWord(const QString& text) { return !text.isEmpty() && !text.contains(QLatin1Char(' ')); }

} // namespace

// Rows lacking a usable id or time are skipped; when none remain there is nothing to write and the
// result is true. False without preferences.
bool SyncMarks::hold(const QList<QJsonObject>& rows)
{
    if (rows.isEmpty())
        return true;
    if (!m_preferences)
        return false;
    QStringList entries;
    for (const QJsonObject& row : rows) {
        const QString id = row.value(QStringLiteral("id")).toString();
        const QString conversation = row.value(QStringLiteral("conversation_id")).toString();
        const std::optional<QDateTime> time = holdTime(row);
        // Row "m1" of conversation "c1" becomes "m1 <time> c1"; if the conversation id is empty or
        // has a space, just "m1 <time>" is stored.
        if (plainWord(id) && time)
            entries.append(id + QLatin1Char(' ') + IsoTime::toUtcText(*time)
                           + (plainWord(conversation) ? QLatin1Char(' ') + conversation : QString()));
    }
    if (entries.isEmpty())
        return true;
    // The first entry for a message id stays: a row already held, or repeated within this call,
    // adds nothing and does not change the stored time.
    return m_preferences->updateStringList(holdsKey(m_userId), [&entries](QStringList list) {
        QSet<QString> held;
        for (const QString& entry : std::as_const(list))
            held.insert(entry.section(QLatin1Char(' '), 0, 0));
        for (const QString& entry : std::as_const(entries)) {
            const QString id = entry.section(QLatin1Char(' '), 0, 0);
            if (!held.contains(id)) {
                list.append(entry);
                held.insert(id);
            }
        }
        return list;
    });
}

QList<SyncMarks::Hold> SyncMarks::holds() const
{
    QList<Hold> out;
    if (!m_preferences)
        return out;
    for (const QString& entry : m_preferences->getStringList(holdsKey(m_userId)).value_or(QStringList())) {
        // Unreadable entries are passed over here but stay stored until the next release() that
        // has something to remove.
        if (std::optional<Hold> hold = parse(entry))
            out.append(*hold);
    }
    return out;
}

void SyncMarks::release(const QList<Hold>& settled)
{
    if (!m_preferences || settled.isEmpty())
        return;
    QSet<QString> entries;
    // Comparing whole entries, not ids, means a hold for the same message stored with another time
    // or conversation is left alone.
    for (const Hold& hold : settled)
        entries.insert(hold.entry);
    m_preferences->updateStringList(holdsKey(m_userId), [&entries](QStringList list) {
        // An entry that no longer reads as one holds nothing: it goes too.
        list.removeIf([&entries](const QString& entry) { return entries.contains(entry) || !parse(entry); });
        return list;
    });
}

std::optional<QDateTime> SyncMarks::earliest(const QList<Hold>& holds)
{
    // Stays empty when there are no holds, so callers can tell that apart from a time.
    std::optional<QDateTime> first;
    for (const Hold& hold : holds)
        if (!first || hold.time < *first)
            first = hold.time;
    return first;
}

std::optional<QDateTime> SyncMarks::earliestFor(const QList<Hold>& holds, const QString& conversationId)
{
    std::optional<QDateTime> first;
    for (const Hold& hold : holds)
        if (hold.holds(conversationId) && (!first || hold.time < *first))
            first = hold.time;
    return first;
}

QDateTime SyncMarks::startOf(const QString& conversationId, const Marks& marks, const QDateTime& firstLogin,
                             const QList<Hold>& holds)
{
    // A missing mark is normal: after startAfresh() no conversation has one, and the first sign-in
    // stands in.
    const auto mark = marks.constFind(conversationId);
    // The first sign-in gets the margin too: a row the backend timed just
    // before it (or stamped by a device clock that ran ahead) is not passed over.
    QDateTime since = (mark != marks.cend() ? *mark : firstLogin).addSecs(-kMarginSeconds);
    // A hold can only move the start back, and gets no margin of its own. With 11:58 after the
    // margin, a hold at 11:00 gives 11:00, while one at 11:59 changes nothing.
    if (const std::optional<QDateTime> held = earliestFor(holds, conversationId); held && *held < since)
        since = *held;
    return since;
}

// "<conversation id> <UTC time>"; an entry that does not read as one is
// no mark (its conversation starts from the first sign-in).
SyncMarks::Marks SyncMarks::parseMarks(const QStringList& entries)
{
    Marks marks;
    for (const QString& entry : entries) {
        const QStringList parts = entry.split(QLatin1Char(' '));
        if (parts.size() != 2 || parts.first().isEmpty())
            continue;
        // If a conversation is listed twice, the later entry in the list replaces the earlier,
        // whichever time is greater.
        if (const std::optional<QDateTime> time = IsoTime::parse(parts.at(1)))
            marks.insert(parts.first(), *time);
    }
    return marks;
}

QStringList SyncMarks::markEntries(const Marks& marks)
{
    QStringList entries;
    entries.reserve(marks.size());
    for (auto it = marks.cbegin(); it != marks.cend(); ++it)
        if (plainWord(it.key()))
            entries.append(it.key() + QLatin1Char(' ') + IsoTime::toUtcText(it.value()));
    // Sorted so that the same marks give the same list, whatever order the container iterates in.
    entries.sort();
    return entries;
}

// Empty until the list exists, even if conversations have keys of their own; an existing but empty
// list gives empty marks instead.
std::optional<SyncMarks::Marks> SyncMarks::marks() const
{
    if (!m_preferences)
        return std::nullopt;
    const std::optional<QStringList> entries = m_preferences->getStringList(marksKey(m_userId));
    if (!entries)
        return std::nullopt;
    Marks marks = parseMarks(*entries);
    // A conversation's own mark moves it on from the list's: the later of
    // the two counts.
    const QString prefix = conversationMarkPrefix(m_userId);
    for (const QString& key : m_preferences->keys()) {
        if (!key.startsWith(prefix))
            continue;
        const std::optional<QString> stored = m_preferences->getString(key);
        const std::optional<QDateTime> time = stored ? IsoTime::parse(*stored) : std::nullopt;
        const QString conversation = key.mid(prefix.size());
        // With 10:00 in the list, an own mark of 12:00 wins and one of 09:00 is ignored. Testing
        // the time first also guards the dereference.
        if (time && plainWord(conversation) && (!marks.contains(conversation) || marks.value(conversation) < *time))
            marks.insert(conversation, *time);
    }
    return marks;
}

bool SyncMarks::started() const
{
    // An empty list counts as started; only its absence does not.
    return m_preferences && m_preferences->getStringList(marksKey(m_userId)).has_value();
}

bool SyncMarks::startMarks(const Marks& initial)
{
    if (!m_preferences)
        return false;
    const QString key = marksKey(m_userId);
    // The check sits inside the edit with the write, and a list already there is kept, so calling
    // this again does not reset marks.
    return m_preferences->edit([&](yorv::platform::PreferencesEdit& edit) {
        if (!edit.getStringList(key))
            edit.setStringList(key, markEntries(initial));
    });
}

bool SyncMarks::advance(const Marks& to)
{
    if (to.isEmpty())
        return true;
    if (!m_preferences)
        return false;
    // Each conversation advanced has a key of its own: an advance writes
    // what it moves, however many conversations there are.
    const QString prefix = conversationMarkPrefix(m_userId);
    return m_preferences->edit([&](yorv::platform::PreferencesEdit& edit) {
        for (auto it = to.cbegin(); it != to.cend(); ++it) {
            if (!plainWord(it.key()))
                continue;
            const QString key = prefix + it.key();
            const std::optional<QString> stored = edit.getString(key);
            const std::optional<QDateTime> now = stored ? IsoTime::parse(*stored) : std::nullopt;
            // A key only moves forward: 11:00 leaves a stored 12:00 alone, 13:00 replaces it.
            // Unreadable text is replaced too. The list is not consulted, as marks() takes the
            // later time anyway.
            if (!now || *now < it.value())
                edit.setString(key, IsoTime::toUtcText(it.value()));
        }
    });
}

std::optional<QDateTime> SyncMarks::firstLoginTime() const
{
    if (!m_preferences)
        return std::nullopt;
    const std::optional<QString> stored = m_preferences->getString(firstLoginKey(m_userId));
    // Text that does not parse counts the same as no stored time.
    return stored ? IsoTime::parse(*stored) : std::nullopt;
}

bool SyncMarks::setFirstLoginTime(const QDateTime& time)
{
    return m_preferences && m_preferences->setString(firstLoginKey(m_userId), IsoTime::toUtcText(time));
}

void SyncMarks::startAfresh(yorv::platform::Preferences& preferences, const QString& userId, const QDateTime& now)
{
    const QString firstLogin = firstLoginKey(userId);
    const QString held = holdsKey(userId);
    const QString marked = marksKey(userId);
    // One edit covers the sign-in time, the marks and the holds, which belong together: startOf()
    // combines all three.
    preferences.edit([&](yorv::platform::PreferencesEdit& edit) {
        edit.setString(firstLogin, IsoTime::toUtcText(now));
        // Nothing is stored for it: every conversation starts from this sign-in.
        edit.setStringList(marked, {});
        const QString conversationMarks = conversationMarkPrefix(userId);
        // A leftover key would count as a mark in marks(), and startOf() would then use it in
        // place of the new sign-in time.
        for (const QString& key : edit.keys())
            if (key.startsWith(conversationMarks))
                edit.remove(key);
        // Messages held for an earlier sign-in of this account came before
        // this one: they are not fetched any more.
        if (edit.getStringList(held))
            edit.remove(held);
    });
}

std::optional<QDateTime> SyncMarks::signInTime(const yorv::backend::Session& session)
{
    // The access token's issue time, in seconds since the epoch, comes first; the user's last
    // sign-in time is used only if the token yields none.
    if (const std::optional<qint64> issued = SecureTokenManager::issuedAtOf(session.accessToken))
        return QDateTime::fromSecsSinceEpoch(*issued, Qt::UTC);
    if (const std::optional<QDateTime> lastSignIn = IsoTime::parse(session.user.lastSignInAt))
        return lastSignIn->toUTC();
    return std::nullopt;
}

std::optional<QDateTime> SyncMarks::signInTimeOf(yorv::backend::SupabaseClient* client)
{
    if (!client)
        return std::nullopt;
    const std::optional<yorv::backend::Session> session = client->auth().currentSession();
    // Without a client or a current session there is no time to give.
    return session ? signInTime(*session) : std::nullopt;
}

QStringList SyncMarks::pendingConversations() const
{
    if (!m_preferences)
        return {};
    return m_preferences->getStringList(kPendingConversationsKey).value_or(QStringList());
}

void SyncMarks::conversationsSynced(const QStringList& conversationIds)
{
    if (!m_preferences || conversationIds.isEmpty())
        return;
    m_preferences->updateStringList(kPendingConversationsKey, [&conversationIds](QStringList list) {
        // Removes repeated entries of an id as well; ids that are not listed are ignored.
        for (const QString& id : conversationIds)
            list.removeAll(id);
        return list;
    });
}

bool SyncMarks::addPendingConversation(yorv::platform::Preferences& preferences, const QString& conversationId)
{
    bool added = false;
    // Test and append work on the same list inside the update. An id already waiting keeps its
    // place, and the result is then false.
    preferences.updateStringList(kPendingConversationsKey, [&](QStringList list) {
        if (!list.contains(conversationId)) {
            list.append(conversationId);
            added = true;
        }
        return list;
    });
    return added;
}
