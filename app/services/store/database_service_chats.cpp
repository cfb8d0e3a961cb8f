/*
 * Ties backend conversations to local chat rows, keeps the user rows beside them, and can empty
 * the store. A direct chat's id is its backend conversation id, so starting from a peer means
 * finding or making the conversation first and writing the local row second. Store work is packed
 * into a job over a DatabaseSession, which m_db runs plainly or as a transaction; a check and the
 * write resting on it share one transaction. The coroutines that make a single chat also hold a
 * keyed lock across their waits. Where an owner is passed, a job that finds another current user
 * writes nothing.
 */
#include "services/store/database_service.h"

#include "backend/rest/keyed_pages.h"
#include "backend/supabase_client.h"
#include "services/store/database_service_support.h"
#include "utils/id_chunks.h"
#include "utils/logger.h"
#include "utils/text_limits.h"

#include <QCoroTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <chrono>
#include <stdexcept>

using namespace database_service_detail;
using yorv::backend::BackendException;
using yorv::backend::KeyedPages;
using yorv::backend::QueryBuilder;
using yorv::backend::RestResponse;
using yorv::backend::SupabaseClient;

namespace {

// Thrown by getOrCreateSupabaseConversation when the second look for a current user also finds
// none.
const QString kAuthNotReady =
    QStringLiteral("Authentication not ready - please wait a moment and try again");

// Builds the whole row for a new direct chat, whose id is the conversation id. When the peer is
// not known yet, chatForConversation passes "unknown" and "[]"; ensureDirectChat looks for exactly
// that "unknown" to fill in the peer later, so the two must keep the same word.
ChatsCompanion directChatRow(const QString& id, const QString& participantId,
                             const QString& participantIds)
{
    ChatsCompanion row = chatsInsert(id, QStringLiteral("direct"), participantIds,
                                     QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("{}"));
    // Read once, so that createdAt and updatedAt of a new chat are equal.
    const DateTime now = DateTime::nowUtc();
    row.participantId = participantId;
    row.unreadCount = qint64(0);
    row.isPinned = false;
    row.isArchived = false;
    row.isMuted = false;
    row.isPublic = false;
    row.typingIndicatorsEnabled = true;
    row.readReceiptsEnabled = true;
    row.maxParticipants = qint64(256);
    row.createdAt = now;
    row.updatedAt = now;
    return row;
}

// The JSON form of a one-member participant list: the id u1 becomes ["u1"]. Building it through
// QJsonDocument escapes whatever characters the id holds.
QString participantList(const QString& userId)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{userId}).toJson(QJsonDocument::Compact));
}

// A display name is required: an empty one falls back to the user name.
QString storableDisplayName(const QString& displayName, const QString& username)
{
    // The fallback is chosen before the cut, so a user name standing in for a display name is held
    // to the display name's limit too.
    const QString name = displayName.isEmpty() ? username : displayName;
    return TextLimits::cut(name, TextLimits::kDisplayNameMax);
}

// Uses the result up: callers move their local in and must not read it again. A failed result
// leaves as an exception, which getOrCreateSupabaseConversation logs and passes on.
template <typename T>
T valueOrThrow(yorv::backend::Result<T> result)
{
    return std::move(result).valueOrThrow();
}

} // namespace

// Looks in the local store first, and a chat found there is returned without a backend request.
// Otherwise it gets the conversation id from the backend and writes the chat in a transaction that
// looks once more.
QCoro::Task<Chat> DatabaseService::getOrCreateDirectChat(QString otherUserId)
{
    // Lambdas below capture locals, never the parameters: g++ 12 copies a
    // captured parameter from the caller's object, gone after the first wait.
    const QString peerId = otherUserId;
    // The prefix keeps peer ids apart from the conversation ids that chatForConversation locks in
    // the same m_chatLocks.
    const QString lockKey = QStringLiteral("direct:") + peerId;
    // Held until the coroutine ends, the backend wait included. Without it two calls for the same
    // peer could both find no shared conversation and make one each.
    KeyedAsyncMutex::Guard guard = co_await m_chatLocks.lock(lockKey);
    const auto lookup = [peerId](DatabaseSession& s) { return s.getDirectChatWithUser(peerId); };
    if (std::optional<Chat> existing = co_await m_db->run(lookup))
        co_return *existing;

    const QString conversationId = co_await getOrCreateSupabaseConversation(peerId);
    // The store may have changed during the backend wait: getOrCreateReceivedChats takes no lock,
    // and chatForConversation locks under another key. Looking again inside the transaction keeps
    // a chat made by either of them.
    const auto job = [conversationId, peerId](DatabaseSession& s) {
        if (std::optional<Chat> existing = s.getDirectChatWithUser(peerId))
            return *existing;
        return directChatFor(s, conversationId, peerId);
    };
    const Chat chat = co_await m_db->transaction(job);
    co_return chat;
}

// Takes conversation ids mapped to peer ids and returns the same conversation ids mapped to their
// chats. An empty answer to a non-empty request means that the owner is no longer the store's
// current user; without an owner that check is skipped.
QCoro::Task<QHash<QString, Chat>> DatabaseService::getOrCreateReceivedChats(QHash<QString, QString> peerOfConversation,
                                                                           std::optional<QString> owner)
{
    const QHash<QString, QString> wanted = peerOfConversation;
    // Nothing wanted, so no transaction is opened.
    if (wanted.isEmpty())
        co_return {};
    // Looked up and made in one job: one change of the chats for a whole
    // catch-up, and a chat made meanwhile is never written over.
    const auto job = [wanted, owner](DatabaseSession& s) {
        QHash<QString, Chat> chats;
        // Checked inside the transaction, so the account cannot change between this look and the
        // writes below.
        if (owner) {
            const std::optional<User> current = s.getCurrentUser();
            if (!current || current->id != *owner)
                return chats;
        }
        for (auto it = wanted.cbegin(); it != wanted.cend(); ++it)
            chats.insert(it.key(), directChatFor(s, it.key(), it.value()));
        return chats;
    };
    co_return co_await m_db->transaction(job);
}

// Always gives the row as it now stands. When ensureDirectChat has written, the row is read again;
// the dereference rests on that write having been made in the same session just before, so this
// belongs inside a job.
Chat DatabaseService::directChatFor(DatabaseSession& s, const QString& conversationId, const QString& peerId)
{
    if (std::optional<Chat> known = ensureDirectChat(s, conversationId, peerId))
        return *known;
    return *s.getChatById(conversationId);
}

// An empty return does not mean failure: it says that the row was inserted or changed just now and
// must be read again. A returned chat was already complete and nothing was written.
std::optional<Chat> DatabaseService::ensureDirectChat(DatabaseSession& s, const QString& conversationId,
                                                      const QString& peerId)
{
    std::optional<Chat> known = s.getChatById(conversationId);
    if (!known) {
        s.createChat(directChatRow(conversationId, peerId, participantList(peerId)));
        return std::nullopt;
    }
    // Made earlier from the conversation id alone: name its participant,
    // but keep its preview and unread count.
    if (known->participantId.value_or(QString()) == QLatin1String("unknown")) {
        // Just the columns set here are updated, so the rest of the row stays as it was.
        ChatsCompanion participant;
        participant.participantId = peerId;
        participant.participantIds = participantList(peerId);
        participant.updatedAt = DateTime::nowUtc();
        ChatsTable chats;
        s.update(chats, participant, chats.id.equals(conversationId));
        // The copy in known still names "unknown" as the participant, so it must not be handed
        // out.
        return std::nullopt;
    }
    return known;
}

// Needs a signed-in user and gives the store one second to show one before it throws. It then
// searches before it creates, because createSupabaseConversation makes a new conversation on each
// call and does not look for an old one.
QCoro::Task<QString> DatabaseService::getOrCreateSupabaseConversation(QString otherUserId)
{
    std::optional<User> currentUser = co_await getCurrentUser();
    if (!currentUser) {
        Logger::warning(QStringLiteral("⚠️ AUTH RACE: No current user found, retrying after delay..."));
        // Suspends only this coroutine; the thread's event loop keeps running, so a sign-in under
        // way can finish meanwhile.
        co_await QCoro::sleepFor(std::chrono::seconds(1));
        currentUser = co_await getCurrentUser();
    }
    if (!currentUser) {
        Logger::error(QStringLiteral(
            "❌ AUTH RACE: Still no current user found after retry - authentication not ready"));
        throw std::runtime_error(kAuthNotReady.toStdString());
    }
    const QString me = currentUser->id;

    try {
        const std::optional<QString> shared = co_await findSharedConversation(me, otherUserId);
        if (shared)
            co_return *shared;
        co_return co_await createSupabaseConversation(me, otherUserId);
    } catch (const BackendException& error) {
        // BackendException has its own handler so that its error's full text is logged. The bare
        // throw in both handlers passes on the original exception, so callers can still tell the
        // types apart.
        Logger::debug(QStringLiteral("Error creating Supabase conversation: ") + error.error().toString());
        throw;
    } catch (const std::exception& error) {
        Logger::debug(QStringLiteral("Error creating Supabase conversation: ")
                      + QString::fromUtf8(error.what()));
        throw;
    }
}

// Intersects two membership lists: the user's conversations are read first, then the other user's
// rows among them. No common conversation gives an empty result, while a failed read throws, so a
// backend error is never taken for "none" and answered with a new conversation.
QCoro::Task<std::optional<QString>> DatabaseService::findSharedConversation(QString me, QString otherUserId)
{
    // Queries are built before each wait: g++ 12 cannot keep string
    // literal temporaries alive across a suspension point.
    // Both reads page on whatever the backend's row cap: a long-time user
    // may have more conversations than one answer holds.
    SupabaseClient& client = SupabaseClient::instance();
    const QueryBuilder mineQuery = client.from(QStringLiteral("participants"))
                                       .select(QStringLiteral("conversation_id"))
                                       .eq(QStringLiteral("user_id"), me);
    auto mineResult = co_await KeyedPages::readAll(mineQuery, QStringLiteral("conversation_id"));
    const QJsonArray mine = valueOrThrow(std::move(mineResult));
    QStringList conversations;
    // The set drops repeated ids, while the list beside it keeps the order in which they were
    // read, which decides the answer below.
    QSet<QString> seen;
    for (const QJsonValue& entry : mine) {
        const QString id = entry.toObject().value(QStringLiteral("conversation_id")).toString();
        // A missing or non-text id reads as an empty string and is passed over.
        if (!id.isEmpty() && !seen.contains(id)) {
            seen.insert(id);
            conversations.append(id);
        }
    }
    // The other user's rows among the user's conversations, a hundred
    // conversations a request; the first of the user's list that has one is
    // the answer.
    for (const QStringList& chunk : IdChunks::of(conversations)) {
        const QueryBuilder sharedQuery = client.from(QStringLiteral("participants"))
                                             .select(QStringLiteral("conversation_id"))
                                             .in(QStringLiteral("conversation_id"), chunk)
                                             .eq(QStringLiteral("user_id"), otherUserId);
        auto sharedResult = co_await KeyedPages::readAllOf(sharedQuery, QStringLiteral("conversation_id"), chunk.size());
        const QJsonArray shared = valueOrThrow(std::move(sharedResult));
        // Gathered into a set because the order of the backend's answer must not matter.
        QSet<QString> found;
        for (const QJsonValue& entry : shared)
            found.insert(entry.toObject().value(QStringLiteral("conversation_id")).toString());
        // Walks the chunk, not the answer: for the chunk c1, c2, c3 and an answer of c3, c2 the
        // result is c2. Returning here also saves the requests for the remaining chunks.
        for (const QString& id : chunk)
            if (found.contains(id))
                co_return id;
    }
    co_return std::nullopt;
}

// Sends two requests in a fixed order: the conversation first, since the member rows need its id,
// then both members in one insert. The id is returned only once both requests have succeeded.
QCoro::Task<QString> DatabaseService::createSupabaseConversation(QString me, QString otherUserId)
{
    SupabaseClient& client = SupabaseClient::instance();
    const QJsonObject conversation{{QStringLiteral("is_group"), false},
                                   {QStringLiteral("name"), QJsonValue::Null}};
    // Asks for the id of the inserted row back, as one object and not as a list.
    const QueryBuilder createQuery = client.from(QStringLiteral("conversations"))
                                         .insert(conversation)
                                         .select(QStringLiteral("id"))
                                         .single();
    auto createdResult = co_await createQuery.execute();
    const RestResponse created = valueOrThrow(std::move(createdResult));
    // toString gives an empty string for a missing or non-text id, so the check below catches both
    // before member rows are written with no conversation.
    const QString conversationId = created.object().value(QStringLiteral("id")).toString();
    if (conversationId.isEmpty())
        throw std::runtime_error("The backend returned no conversation id");
    const QJsonArray members{QJsonObject{{QStringLiteral("conversation_id"), conversationId},
                                         {QStringLiteral("user_id"), me}},
                             QJsonObject{{QStringLiteral("conversation_id"), conversationId},
                                         {QStringLiteral("user_id"), otherUserId}}};
    const QueryBuilder membersQuery = client.from(QStringLiteral("participants")).insert(members);
    auto membersResult = co_await membersQuery.execute();
    // The value is not needed; the call is there to turn a failed insert into an exception.
    valueOrThrow(std::move(membersResult));
    co_return conversationId;
}

// No owner is passed, so chatForConversation skips its account check, and an empty result can only
// mean that the row could not be read back after the insert.
QCoro::Task<Chat> DatabaseService::getOrCreateChatForConversation(QString conversationId)
{
    const std::optional<Chat> chat = co_await chatForConversation(conversationId, std::nullopt);
    if (!chat)
        throw std::runtime_error("the chat could not be made");
    co_return *chat;
}

// An empty result normally means that nobody, or another account, is signed in, and that no chat
// was made.
QCoro::Task<std::optional<Chat>> DatabaseService::getOrCreateChatForConversationOf(QString owner,
                                                                                  QString conversationId)
{
    std::optional<Chat> chat = co_await chatForConversation(conversationId, owner);
    co_return chat;
}

// The common body of the two functions above. It knows no peer, so a new chat gets the participant
// "unknown", which ensureDirectChat replaces once a peer id arrives. An existing chat is returned
// untouched.
QCoro::Task<std::optional<Chat>> DatabaseService::chatForConversation(QString conversationId,
                                                                     std::optional<QString> owner)
{
    const QString chatId = conversationId;
    const std::optional<QString> account = owner;
    const QString lockKey = QStringLiteral("conversation:") + chatId;
    KeyedAsyncMutex::Guard guard = co_await m_chatLocks.lock(lockKey);
    // Built before the job and copied into it; it goes unused when the chat already exists.
    const ChatsCompanion row = directChatRow(chatId, QStringLiteral("unknown"), QStringLiteral("[]"));
    // Looked up and made in one job, so a chat made meanwhile is never
    // written over, and the owner checked in the same job.
    const auto job = [row, chatId, account](DatabaseSession& s) -> std::optional<Chat> {
        if (account) {
            const std::optional<User> current = s.getCurrentUser();
            if (!current || current->id != *account)
                return std::nullopt;
        }
        if (std::optional<Chat> existing = s.getChatById(chatId))
            return existing;
        s.createChat(row);
        // Read back so that the caller gets the row as the store holds it.
        return s.getChatById(chatId);
    };
    std::optional<Chat> chat = co_await m_db->transaction(job);
    co_return chat;
}

// A single read with no write resting on it, so it runs without a transaction. An unknown id gives
// an empty result.
QCoro::Task<std::optional<Chat>> DatabaseService::getChatById(QString id)
{
    const QString chatId = id;
    const auto job = [chatId](DatabaseSession& s) { return s.getChatById(chatId); };
    co_return co_await m_db->run(job);
}

QCoro::Task<std::optional<User>> DatabaseService::getUserById(QString id)
{
    const QString userId = id;
    const auto job = [userId](DatabaseSession& s) { return s.getUserById(userId); };
    co_return co_await m_db->run(job);
}

QueryStream<ChatListChange> DatabaseService::getAllChatsStream()
{
    return m_db->watchAllChats();
}

QCoro::Task<void> DatabaseService::markChatAsRead(QString id)
{
    // The session logs the call and its count, here as inside a store
    // transaction; the backend read-status row goes out once the job has
    // committed.
    co_await m_db->markChatAsRead(std::move(id));
}

// Returns the users found, keyed by id. Ids without a row are simply absent, repeated ids fall
// together, and an empty list runs no statement.
QCoro::Task<QHash<QString, User>> DatabaseService::getUsersByIds(QStringList ids)
{
    constexpr qsizetype kIdsPerStatement = 500;
    const QStringList wanted = ids;
    const auto job = [wanted](DatabaseSession& s) {
        QHash<QString, User> found;
        const UsersTable users;
        // With 1200 ids the slices start at 0, 500 and 1000; the last holds 200, because mid stops
        // at the end of the list.
        for (qsizetype from = 0; from < wanted.size(); from += kIdsPerStatement)
            for (const User& user : s.select(users, SelectQuery{.where = users.id.isIn(wanted.mid(from, kIdsPerStatement))}))
                found.insert(user.id, user);
        return found;
    };
    co_return co_await m_db->run(job);
}

namespace {

// The row of somebody other than the account holder. The user name is cut first, and the cut form
// is what stands in for an empty display name.
UsersCompanion contactRow(const DatabaseService::ContactName& contact)
{
    const QString name = TextLimits::cut(contact.username, TextLimits::kUserNameMax);
    UsersCompanion row = usersInsert(contact.id, name, storableDisplayName(contact.displayName, name),
                                     QStringLiteral("system"));
    const DateTime now = DateTime::nowUtc();
    row.email = std::nullopt;
    row.phoneNumber = std::nullopt;
    row.isCurrentUser = false;
    row.isContact = true;
    row.isBlocked = false;
    row.createdAt = now;
    row.updatedAt = now;
    return row;
}

} // namespace

// Writes without an owner check, unlike the two functions below. The three arguments are all
// strings, so a swapped order still compiles: display name, id, user name.
QCoro::Task<void> DatabaseService::upsertUser(QString displayName, QString id, QString username)
{
    const UsersCompanion row = contactRow(ContactName{displayName, id, username});
    const auto job = [row](DatabaseSession& s) { s.upsertUser(row); };
    co_await m_db->run(job);
}

// A list of one, so that the owner check lives in upsertContactsOf alone. False means that nothing
// was written.
QCoro::Task<bool> DatabaseService::upsertContactOf(QString owner, QString displayName, QString id, QString username)
{
    QList<ContactName> contacts;
    contacts.append(ContactName{displayName, id, username});
    const bool written = co_await upsertContactsOf(std::move(owner), std::move(contacts));
    co_return written;
}

// Writes the whole list or nothing. False means that the owner is not the current user; an empty
// list with the right owner still gives true.
QCoro::Task<bool> DatabaseService::upsertContactsOf(QString owner, QList<ContactName> contacts)
{
    const QString account = owner;
    QList<UsersCompanion> rows;
    rows.reserve(contacts.size());
    for (const ContactName& contact : std::as_const(contacts))
        rows.append(contactRow(contact));
    // Checked and written in one job: a sign-out and another sign-in in
    // between cannot slip under the check.
    const auto job = [account, rows](DatabaseSession& s) {
        const std::optional<User> current = s.getCurrentUser();
        if (!current || current->id != account)
            return false;
        for (const UsersCompanion& row : rows)
            s.upsertUser(row);
        return true;
    };
    const bool written = co_await m_db->transaction(job);
    co_return written;
}

// Makes this user the store's one current user, the row that getCurrentUser and the owner checks
// in this class depend on.
QCoro::Task<void> DatabaseService::initializeCurrentUser(QString displayName,
                                                         std::optional<QString> email,
                                                         QString userId, QString username)
{
    const QString name = TextLimits::cut(username, TextLimits::kUserNameMax);
    UsersCompanion row = usersInsert(userId, name, storableDisplayName(displayName, name),
                                     QStringLiteral("system"));
    const DateTime now = DateTime::nowUtc();
    row.email = email;
    row.isCurrentUser = true;
    row.isOnline = false;
    row.readReceiptsEnabled = true;
    row.typingIndicatorsEnabled = true;
    row.isContact = false;
    row.isBlocked = false;
    row.isArchived = false;
    row.createdAt = now;
    row.updatedAt = now;
    const auto job = [row](DatabaseSession& s) {
        // Must run before the upsert: the other way round it would clear the flag of the row just
        // written. Sharing a transaction, the two steps never leave the store without a current
        // user if the second fails.
        s.customStatement(QStringLiteral("UPDATE users SET is_current_user = false"));
        s.upsertUser(row);
    };
    co_await m_db->transaction(job);
}

// Deletes and counts in one transaction, so both counts describe exactly this reset and a failed
// statement undoes the deletes before it. Settings are emptied too but not counted.
QCoro::Task<void> DatabaseService::resetDatabase()
{
    struct Counts {
        qint64 chats = 0;
        qint64 messages = 0;
        qint64 users = 0;
    };
    const auto count = [](DatabaseSession& s) {
        // A table name cannot be bound as a parameter, so it is joined into the statement. Only
        // the three fixed names below are passed in.
        const auto number = [&s](const char* table) {
            return s.customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM ") + QLatin1String(table))
                .first()
                .read<qint64>(QStringLiteral("n"));
        };
        return Counts{number("chats"), number("messages"), number("users")};
    };
    const auto describe = [](const Counts& c) {
        return QStringLiteral("chats=%1, messages=%2, users=%3").arg(c.chats).arg(c.messages).arg(c.users);
    };

    const auto job = [count](DatabaseSession& s) {
        const Counts before = count(s);
        // Messages go before the chats they belong to, and chats before the users they name.
        for (const char* statement : {"DELETE FROM messages;", "DELETE FROM chats;",
                                      "DELETE FROM users;", "DELETE FROM settings;"})
            s.customStatement(QString::fromLatin1(statement));
        // The deletes are raw statements; watchers of these tables still
        // need to see the emptied store.
        s.markTablesChanged({QStringLiteral("messages"), QStringLiteral("chats"),
                             QStringLiteral("users"), QStringLiteral("settings")});
        return std::pair<Counts, Counts>(before, count(s));
    };
    // The log lines follow the commit, so a reset that failed is not reported as complete.
    const auto [before, after] = co_await m_db->transaction(job);
    Logger::debug(QStringLiteral("🗑️ Database reset: before ") + describe(before));
    Logger::debug(QStringLiteral("🗑️ Database reset: after ") + describe(after));
    Logger::debug(QStringLiteral("✅ Database reset complete"));
    Logger::info(QStringLiteral("✅ Database reset complete"));
}
