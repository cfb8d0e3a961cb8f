/*
 * Offers the local database as coroutines and streams, while the work itself is done by a
 * DatabaseWorker. A method packs its arguments into a job that takes a DatabaseSession, hands it
 * to run and awaits the result. postJob passes jobs with a completion callback to the worker, and
 * finishJob does what follows a job: it sends read statuses to the backend, then rethrows the
 * job's error. DiskSync uses the same way in, its file sync being a job like the others.
 */
#include "database/app_database.h"

#include "backend/supabase_client.h"
#include "database/database_worker.h"
#include "database/disk_sync.h"
#include "platform/app_folders.h"
#include "utils/heap_release.h"
#include "utils/logger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>

#include <algorithm>


namespace {

// Sends the conversation's read-status row when a user is signed in.
QCoro::Task<bool> sendReadStatusToBackend(QString chatId)
{
    using yorv::backend::SupabaseClient;
    // No client and no signed-in user both count as "nothing sent", not as a failure: finishJob
    // then logs neither success nor error.
    if (!SupabaseClient::isInitialized())
        co_return false;
    SupabaseClient& client = SupabaseClient::instance();
    const auto user = client.auth().currentUser();
    if (!user)
        co_return false;
    const QString lastReadAt = DateTime::nowUtc().toIsoUtc();
    const QString updatedAt = DateTime::nowUtc().toIsoUtc();
    const QJsonObject row{
        {QStringLiteral("user_id"), user->id},
        {QStringLiteral("conversation_id"), chatId},
        {QStringLiteral("last_read_at"), lastReadAt},
        {QStringLiteral("updated_at"), updatedAt},
    };
    yorv::backend::QueryBuilder query = client.from(QStringLiteral("conversation_read_status"));
    // The two columns name the conflict key, so reading a conversation again updates its one row
    // for this user instead of adding another.
    query.upsert(row, QStringLiteral("user_id,conversation_id"));
    auto request = query.execute();
    auto result = co_await request;
    // Turned into an exception so that finishJob logs it; a plain false would pass as "nothing to
    // send".
    if (!result.ok())
        throw yorv::backend::BackendException(result.error());
    co_return true;
}

QString defaultFilePath()
{
    return QDir(yorv::platform::AppFolders::documentsDir()).filePath(QString::fromLatin1(AppDatabase::kFileName));
}

} // namespace

AppDatabase& AppDatabase::instance()
{
    // Never closed: lives until the process ends.
    static AppDatabase* database = [] {
        // The empty path selects the default file in the documents folder. The object is on the
        // heap and never deleted, so its destructor does not run at process exit.
        auto* db = new AppDatabase(QString());
        return db;
    }();
    return *database;
}

AppDatabase::AppDatabase(const QString& filePath, QObject* parent)
    : QObject(parent), m_filePath(filePath), m_readStatusSender(&sendReadStatusToBackend)
{
    // The worker gets a function rather than a path, so the default folder is looked up when the
    // worker asks for it and not while this object is built.
    std::function<QString()> resolve;
    if (filePath.isEmpty())
        resolve = &defaultFilePath;
    else
        resolve = [filePath] { return filePath; };
    m_worker = std::make_unique<DatabaseWorker>(this, std::move(resolve));
    // Comes after the worker, because the callback reaches it through run.
    m_diskSync = std::make_unique<DiskSync>([this]() { return run([](DatabaseSession& s) { s.syncFiles(); }); });
}

AppDatabase::~AppDatabase()
{
    // The reverse of the order of construction: DiskSync's callback posts jobs, so it has to go
    // while the worker still exists.
    m_diskSync.reset();
    m_worker.reset();
}

void AppDatabase::wantOnDisk() { m_diskSync->want(); }

void AppDatabase::syncToDisk() { m_diskSync->start(); }

QCoro::Task<bool> AppDatabase::onDisk() { return m_diskSync->done(); }

// A path given to the constructor wins. Otherwise it is the one the worker resolved, and before it
// has resolved any, the default worked out here.
QString AppDatabase::filePath() const
{
    if (!m_filePath.isEmpty())
        return m_filePath;
    const QString resolved = m_worker->resolvedPath();
    return resolved.isEmpty() ? defaultFilePath() : resolved;
}

void AppDatabase::closeForTesting() { m_worker->close(); }

// An empty function turns the backend step off, as finishJob tests for it. A finishJob already
// running keeps the sender it was given.
void AppDatabase::setReadStatusSender(ReadStatusSender sender)
{
    m_readStatusSender = std::move(sender);
}

void AppDatabase::postJob(std::function<void(DatabaseSession&)> job, JobMode mode, QObject* context, JobDone done)
{
    // Ties the callback to the life of context: once that object is destroyed, the outcome is
    // dropped instead of reaching code that may refer to it. Without a context, done is passed on
    // as it is. An empty done is not wrapped, so the worker can still see that it is empty.
    if (context && done) {
        done = [alive = QPointer<QObject>(context), done = std::move(done)](const JobOutcome& outcome) {
            if (alive)
                done(outcome);
        };
    }
    m_worker->post(std::move(job), mode, std::move(done));
}

// Sender and outcome are taken by value, since both must last through the sends. Each chat has its
// own try block, so one failed send does not keep the next from going out.
QCoro::Task<void> AppDatabase::finishJob(ReadStatusSender sender, JobOutcome outcome)
{
    // The backend step of a conversation marked read runs after the commit;
    // its failure is only logged.
    for (const QString& chatId : std::as_const(outcome.readChats)) {
        try {
            bool sent = false;
            if (sender) {
                auto send = sender(chatId);
                sent = co_await send;
            }
            if (sent)
                Logger::info(QStringLiteral("✅ Conversation marked as read in Supabase: ") + chatId);
        } catch (const std::exception& e) {
            Logger::error(QStringLiteral("❌ Failed to update read status in Supabase"), QString::fromUtf8(e.what()));
        } catch (...) {
            Logger::error(QStringLiteral("❌ Failed to update read status in Supabase"), QStringLiteral("unknown error"));
        }
    }
    // Left to the end so that the chats listed in the outcome are still sent before the caller
    // gets the job's error.
    if (outcome.error)
        std::rethrow_exception(outcome.error);
}

// The pattern of the one-shot methods below: the job captures copies, never references, because it
// runs later on the worker and must not depend on the caller's variables.
QCoro::Task<std::optional<Message>> AppDatabase::getMessageById(QString messageId)
{
    auto job = [messageId](DatabaseSession& s) { return s.getMessageById(messageId); };
    auto task = run(std::move(job));
    co_return co_await task;
}

QCoro::Task<QList<Message>> AppDatabase::getMessagesForChat(QString chatId, qint64 limit)
{
    auto job = [chatId, limit](DatabaseSession& s) { return s.getMessagesForChat(chatId, limit); };
    auto task = run(std::move(job));
    co_return co_await task;
}

QueryStream<QList<Message>> AppDatabase::watchMessagesForChat(QString chatId)
{
    // The stream is tied to the messages table as a whole; chatId only narrows the query. No limit
    // is passed, so each read covers the whole chat.
    return watch<QList<Message>>({QStringLiteral("messages")},
                                 [chatId](DatabaseSession& s) { return s.getMessagesForChat(chatId, std::nullopt); });
}

QCoro::Task<QString> AppDatabase::sendMessage(MessagesCompanion row)
{
    auto job = [row](DatabaseSession& s) { return s.sendMessage(row); };
    auto task = run(std::move(job));
    co_return co_await task;
}

QCoro::Task<void> AppDatabase::updateMessageStatus(QString messageId, QString status, std::optional<DateTime> time)
{
    auto job = [messageId, status, time](DatabaseSession& s) { s.updateMessageStatus(messageId, status, time); };
    auto task = run(std::move(job));
    co_await task;
}

QCoro::Task<std::optional<Chat>> AppDatabase::getChatById(QString chatId)
{
    auto job = [chatId](DatabaseSession& s) { return s.getChatById(chatId); };
    auto task = run(std::move(job));
    co_return co_await task;
}

QCoro::Task<QString> AppDatabase::createChat(ChatsCompanion row)
{
    auto job = [row](DatabaseSession& s) { return s.createChat(row); };
    auto task = run(std::move(job));
    co_return co_await task;
}

QCoro::Task<std::optional<Chat>> AppDatabase::getDirectChatWithUser(QString userId)
{
    auto job = [userId](DatabaseSession& s) { return s.getDirectChatWithUser(userId); };
    auto task = run(std::move(job));
    co_return co_await task;
}

QueryStream<ChatListChange> AppDatabase::watchAllChats()
{
    // After the first read, only the chats written since are read again.
    // One refresh for the stream: it keeps lists between runs, and only the
    // worker runs it.
    auto refresh = std::make_shared<ChatListRefresh>();
    // The first function gives the complete list to start from; the second builds the next change
    // from the last one and the list of what was written. The refresh state is held by a shared
    // pointer inside the second function, so it lives as long as the stream keeps that function.
    return QueryStream<ChatListChange>(
        this, {QStringLiteral("chats")}, [](DatabaseSession& s) { return ChatListChange::whole(s.getAllChats()); },
        [refresh](DatabaseSession& s, const ChatListChange& last, const QList<qint64>& written) {
            return s.refreshAllChats(*refresh, last, written);
        });
}

QCoro::Task<void> AppDatabase::updateChatLastMessage(QString chatId, std::optional<QString> lastMessageId,
                                                     std::optional<QString> lastMessageText,
                                                     std::optional<QString> lastMessageSenderId,
                                                     std::optional<DateTime> lastMessageAt, Value<QString> status)
{
    // Copies all six arguments into the job, for the same reason as the explicit captures
    // elsewhere.
    auto job = [=](DatabaseSession& s) {
        s.updateChatLastMessage(chatId, lastMessageId, lastMessageText, lastMessageSenderId, lastMessageAt, status);
    };
    auto task = run(std::move(job));
    co_await task;
}

QCoro::Task<void> AppDatabase::incrementUnreadCount(QString chatId)
{
    auto job = [chatId](DatabaseSession& s) { s.incrementUnreadCount(chatId); };
    auto task = run(std::move(job));
    co_await task;
}

// The job makes only the local change. Telling the backend is finishJob's part, so being offline
// does not make this call fail.
QCoro::Task<void> AppDatabase::markChatAsRead(QString chatId)
{
    auto job = [chatId](DatabaseSession& s) { s.markChatAsRead(chatId); };
    auto task = run(std::move(job));
    co_await task;
}

QCoro::Task<std::optional<User>> AppDatabase::getUserById(QString userId)
{
    auto job = [userId](DatabaseSession& s) { return s.getUserById(userId); };
    auto task = run(std::move(job));
    co_return co_await task;
}

QCoro::Task<std::optional<User>> AppDatabase::getCurrentUser()
{
    auto job = [](DatabaseSession& s) { return s.getCurrentUser(); };
    auto task = run(std::move(job));
    co_return co_await task;
}

QCoro::Task<void> AppDatabase::upsertUser(UsersCompanion row)
{
    auto job = [row](DatabaseSession& s) { s.upsertUser(row); };
    auto task = run(std::move(job));
    co_await task;
}

QCoro::Task<QList<QueryRow>> AppDatabase::customSelect(QString sql, SqlValues args)
{
    auto job = [sql, args](DatabaseSession& s) { return s.customSelect(sql, args); };
    auto task = run(std::move(job));
    co_return co_await task;
}

// Runs as one job on the worker, so no other job uses the session between the steps. The order
// matters: log, then cache, then heap, each step making more memory available for the next to
// release.
QCoro::Task<AppDatabase::MemoryReleased> AppDatabase::releaseMemory()
{
    auto job = [](DatabaseSession& s) {
        MemoryReleased released;
        // The log of the burst goes into the file first: the pages it
        // copies are then the cache's to let go of. A copy that fails (a
        // full disk) leaves the log, which still holds every commit.
        try {
            // A negative result is reported as 0, which keeps -1 for a copy that threw.
            released.logPages = std::max<qint64>(s.checkpointLog(), 0);
        } catch (const DatabaseException&) {
            // Only marks the failure; the cache and the heap are still released below.
            released.logPages = -1;
        }
        // Started after the log copy, so neither of the two times includes it.
        QElapsedTimer timer;
        timer.start();
        released.cacheBytes = s.releaseCache();
        released.cacheMicros = timer.nsecsElapsed() / 1000;
        // Comes after releaseCache so that memory the cache has just freed can be given back too.
        released.heapTrimmed = releaseFreeHeap();
        // The timer is not restarted, so the cache's share is subtracted: 3000 µs after the cache
        // step and 5000 µs after the heap step give 3000 and 2000.
        released.heapMicros = timer.nsecsElapsed() / 1000 - released.cacheMicros;
        return released;
    };
    auto task = run(std::move(job));
    co_return co_await task;
}

QCoro::Task<int> AppDatabase::customStatement(QString sql, SqlValues args)
{
    // The SQL text and its values are copied into the job and stay valid however long it waits its
    // turn.
    auto job = [sql, args](DatabaseSession& s) { return s.customStatement(sql, args); };
    auto task = run(std::move(job));
    co_return co_await task;
}
