#pragma once

#include "database/database_session.h"
#include "database/query_stream.h"
#include "database/tables/chats.h"
#include "database/tables/messages.h"
#include "database/tables/outgoing_ack_queue.h"
#include "database/tables/settings.h"
#include "database/tables/status_retry_queue.h"
#include "database/tables/user_public_keys.h"
#include "database/tables/users.h"
#include "utils/failure_text.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

class DatabaseWorker;
class DiskSync;

// What a finished job hands back to the interface thread.
struct JobOutcome {
    std::exception_ptr error;
    QStringList readChats; // conversations marked read: their backend rows go out now
};

// Called on the interface thread with the outcome of a job.
using JobDone = std::function<void(const JobOutcome&)>;

// How a job runs on the worker: its statements each committing on their
// own, or all of them in one transaction. The store does not sync each
// commit (a power cut may take back the last ones); a durable
// transaction's commit is synced to the disk before the job counts as done.
enum class JobMode { statements, transaction, durableTransaction };

template <class T>
class QueryStream;

// The one local SQLite database of the process, schema version 13. One worker
// thread owns the connection; every operation is a job posted to it and
// awaited on the interface thread, and a transaction is one job. The file
// opens on the first job: PRAGMAs, then creation or upgrade.
class AppDatabase : public QObject {
    Q_OBJECT
public:
    static constexpr int schemaVersion = 13;
    static constexpr const char* kFileName = "yorv_chat.db";

    // The process's database: "yorv_chat.db" in the application documents
    // folder. Made on first use; touches no file until the first job.
    static AppDatabase& instance();

    // A database over the given file (tests, tools). Opens on the first job.
    explicit AppDatabase(const QString& filePath, QObject* parent = nullptr);
    ~AppDatabase() override;

    // The file's path; for the process's database, resolved at opening.
    QString filePath() const;
    // Waits for the jobs posted so far, then closes the file; the next job
    // opens it again, at the path resolved then. For tests that give each
    // case a documents folder of its own within one process.
    void closeForTesting();

    // Table objects, by the tables' field names.
    const UsersTable users;
    const ChatsTable chats;
    const MessagesTable messages;
    const SettingsTable settings;
    const UserPublicKeysTable userPublicKeys;
    const StatusRetryQueueTable statusRetryQueue;
    const OutgoingAckQueueTable outgoingAckQueue;

    // --- queries and updates ----------------------------------------------
    QCoro::Task<std::optional<Message>> getMessageById(QString messageId);
    // Not deleted, highest sequence number first, then newest created_at.
    QCoro::Task<QList<Message>> getMessagesForChat(QString chatId, qint64 limit);
    QueryStream<QList<Message>> watchMessagesForChat(QString chatId);
    // Plain insert; the row must carry an id, which is returned.
    QCoro::Task<QString> sendMessage(MessagesCompanion row);
    // Writes status (and delivered_at / read_at with a time), then mirrors
    // the status into the chat when this is its last message. No order check.
    QCoro::Task<void> updateMessageStatus(QString messageId, QString status, std::optional<DateTime> time = std::nullopt);
    QCoro::Task<std::optional<Chat>> getChatById(QString chatId);
    // Insert, or update of the present columns when the id exists.
    QCoro::Task<QString> createChat(ChatsCompanion row);
    QCoro::Task<std::optional<Chat>> getDirectChatWithUser(QString userId);
    // Not archived; pinned first, then newest last message first; after the
    // first list, each says how it came from the one before.
    QueryStream<ChatListChange> watchAllChats();
    // status is written only when present.
    QCoro::Task<void> updateChatLastMessage(QString chatId, std::optional<QString> lastMessageId,
                                            std::optional<QString> lastMessageText,
                                            std::optional<QString> lastMessageSenderId,
                                            std::optional<DateTime> lastMessageAt, Value<QString> status = {});
    QCoro::Task<void> incrementUnreadCount(QString chatId);
    // Unread count 0, last opened now; then the backend read-status row.
    QCoro::Task<void> markChatAsRead(QString chatId);
    QCoro::Task<std::optional<User>> getUserById(QString userId);
    QCoro::Task<std::optional<User>> getCurrentUser();
    QCoro::Task<void> upsertUser(UsersCompanion row);

    // --- typed SQL layer ---------------------------------------------------
    template <class Table>
    QCoro::Task<QList<typename Table::Row>> select(Table table, SelectQuery query = {})
    {
        auto job = [table, query](DatabaseSession& s) { return s.select(table, query); };
        auto task = run(std::move(job));
        co_return co_await task;
    }
    template <class Table>
    QCoro::Task<std::optional<typename Table::Row>> selectSingleOrNull(Table table, SelectQuery query = {})
    {
        auto job = [table, query](DatabaseSession& s) { return s.selectSingleOrNull(table, query); };
        auto task = run(std::move(job));
        co_return co_await task;
    }
    template <class Table>
    QCoro::Task<void> insert(Table table, typename Table::Companion row, InsertMode mode = InsertMode::Insert)
    {
        auto job = [table, row, mode](DatabaseSession& s) { s.insert(table, row, mode); };
        auto task = run(std::move(job));
        co_await task;
    }
    template <class Table>
    QCoro::Task<void> insertOnConflictUpdate(Table table, typename Table::Companion row)
    {
        auto job = [table, row](DatabaseSession& s) { s.insertOnConflictUpdate(table, row); };
        auto task = run(std::move(job));
        co_await task;
    }
    template <class Table>
    QCoro::Task<int> update(Table table, typename Table::Companion row, std::optional<Expr> where)
    {
        auto job = [table, row, where](DatabaseSession& s) { return s.update(table, row, where); };
        auto task = run(std::move(job));
        co_return co_await task;
    }
    template <class Table>
    QCoro::Task<int> deleteWhere(Table table, std::optional<Expr> where)
    {
        auto job = [table, where](DatabaseSession& s) { return s.deleteWhere(table, where); };
        auto task = run(std::move(job));
        co_return co_await task;
    }
    QCoro::Task<QList<QueryRow>> customSelect(QString sql, SqlValues args = {});
    // After a large amount of work: the page cache's unused pages and then
    // the process heap's free pages go back to the system, on the worker.
    struct MemoryReleased {
        qint64 logPages = 0;    // write-ahead log pages copied into the file (-1: the copy failed)
        qint64 cacheBytes = 0;  // page cache freed
        bool heapTrimmed = false; // the heap gave pages back
        qint64 cacheMicros = 0;   // how long each step took on the worker
        qint64 heapMicros = 0;
    };
    QCoro::Task<MemoryReleased> releaseMemory();
    // Notifies no watched query.
    QCoro::Task<int> customStatement(QString sql, SqlValues args = {});

    // Runs the job on the worker; its statements commit one by one.
    template <class F>
    auto run(F job) -> QCoro::Task<std::invoke_result_t<F&, DatabaseSession&>>
    {
        return runJob(std::move(job), JobMode::statements);
    }
    // Runs the body on the worker inside one transaction: all of it commits or
    // none of it. Watched queries hear of its changes after the commit; backend
    // read-status rows of conversations marked read go out after the commit.
    template <class F>
    auto transaction(F body) -> QCoro::Task<std::invoke_result_t<F&, DatabaseSession&>>
    {
        return runJob(std::move(body), JobMode::transaction);
    }
    // The same, and the commit is on the disk when it returns: for what
    // this device vouches for outside the store (a received row whose
    // delivery is acknowledged, or whose conversation's mark passes it).
    template <class F>
    auto durableTransaction(F body) -> QCoro::Task<std::invoke_result_t<F&, DatabaseSession&>>
    {
        return runJob(std::move(body), JobMode::durableTransaction);
    }

    // Commits of plain transactions that must reach the disk only by a
    // later step: wantOnDisk() after such a commit, syncToDisk() as soon as
    // the step is in sight (the sync is a job of the worker, run before the
    // jobs posted after it), onDisk() before the step.
    void wantOnDisk();
    void syncToDisk();
    // True once every commit made before the last wantOnDisk() is on the
    // disk, syncing it if need be; false when the disk did not take it (the
    // next call tries again).
    QCoro::Task<bool> onDisk();

    // A watched query over any job: re-run after every committed typed write
    // to one of the tables.
    template <class T>
    QueryStream<T> watch(QStringList tables, std::function<T(DatabaseSession&)> query);

    // The backend step of markChatAsRead: sends the "conversation_read_status"
    // row of a chat and answers whether a signed-in user was there to send it.
    // Defaults to the process's backend client.
    using ReadStatusSender = std::function<QCoro::Task<bool>(QString chatId)>;
    void setReadStatusSender(ReadStatusSender sender);

    // Posts a job. Once it (and its commit) ran, one turn of the interface
    // thread's event loop announces what it changed and then calls done
    // with its outcome: always from the event loop, never inside this call,
    // and never once context (when one is given) is gone. Nothing is called
    // when the database is gone first.
    void postJob(std::function<void(DatabaseSession&)> job, JobMode mode, QObject* context, JobDone done);

signals:
    // After a committed job changed these tables (typed writes only).
    void tablesChanged(const QStringList& tables);
    // The same notice with the rows written, just before tablesChanged.
    void rowsChanged(const TableChanges& changes);

private:
    // A posted job awaited by a coroutine, which resumes in the turn of the
    // event loop that announces the job's changes.
    class JobAwaiter {
    public:
        JobAwaiter(AppDatabase* database, std::function<void(DatabaseSession&)> job, JobMode mode)
            : m_database(database), m_job(std::move(job)), m_mode(mode)
        {
        }
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> awaiting)
        {
            m_database->postJob(std::move(m_job), m_mode, nullptr,
                                [this, awaiting](const JobOutcome& outcome) {
                                    m_outcome = outcome;
                                    awaiting.resume();
                                });
        }
        JobOutcome await_resume() { return std::move(m_outcome); }

    private:
        AppDatabase* m_database;
        std::function<void(DatabaseSession&)> m_job;
        JobMode m_mode;
        JobOutcome m_outcome;
    };

    template <class F>
    auto runJob(F job, JobMode mode) -> QCoro::Task<std::invoke_result_t<F&, DatabaseSession&>>
    {
        using R = std::invoke_result_t<F&, DatabaseSession&>;
        const ReadStatusSender sender = m_readStatusSender;
        // The awaiters are named locals: g++ 12 destroys a temporary awaited
        // in place twice.
        if constexpr (std::is_void_v<R>) {
            JobAwaiter posted(this, [job](DatabaseSession& s) mutable { job(s); }, mode);
            const JobOutcome outcome = co_await posted;
            auto finish = finishJob(sender, outcome);
            co_await finish;
        } else {
            auto result = std::make_shared<std::optional<R>>();
            JobAwaiter posted(
                this, [job, result](DatabaseSession& s) mutable { result->emplace(job(s)); }, mode);
            const JobOutcome outcome = co_await posted;
            auto finish = finishJob(sender, outcome);
            co_await finish;
            co_return std::move(**result);
        }
    }
    // Sends the read-status rows of the job, then rethrows its failure.
    static QCoro::Task<void> finishJob(ReadStatusSender sender, JobOutcome outcome);

    QString m_filePath;
    std::unique_ptr<DatabaseWorker> m_worker;
    std::unique_ptr<DiskSync> m_diskSync;
    ReadStatusSender m_readStatusSender;
};

// A watched query. Each listener gets the result when it starts listening and
// a fresh one after every committed change of the tables the query reads.
template <class T>
class QueryStream {
public:
    // The result again from the listener's last one and the rows of the
    // (first) table written since: what the query would answer now, at the
    // cost of the rows written rather than of all it answers.
    using Refresh = std::function<T(DatabaseSession&, const T& last, const QList<qint64>& written)>;

    QueryStream(AppDatabase* database, QStringList tables, std::function<T(DatabaseSession&)> query,
                Refresh refresh = {})
        : m_database(database), m_tables(std::move(tables)), m_query(std::move(query)), m_refresh(std::move(refresh))
    {
    }

    // Callbacks run on the interface thread, never after the context object
    // (when one is given) or the subscription is gone.
    StreamSubscription listen(QObject* context, std::function<void(const T&)> onData,
                              std::function<void(const QString& error)> onError = {}) const
    {
        if (!m_database)
            return {};
        auto* watcher = new QueryWatcher(m_database, m_tables, context);
        if (m_refresh)
            watcher->trackRowsOf(m_tables.value(0));
        QPointer<AppDatabase> database = m_database;
        auto query = m_query;
        auto refresh = m_refresh;
        // The listener's last result, which a refresh starts from.
        auto last = std::make_shared<std::optional<T>>();
        watcher->setRunner([database, query, refresh, last, onData, onError](QueryWatcher* self) {
            if (!database)
                return;
            const QueryWatcher::Written written = self->takeWritten();
            std::optional<T> from;
            if (refresh && *last && !written.whole)
                from = **last;
            auto result = std::make_shared<std::optional<T>>();
            auto job = [query, refresh, from = std::move(from),
                        rows = QList<qint64>(written.rows.cbegin(), written.rows.cend()),
                        result](DatabaseSession& s) {
                if (from)
                    result->emplace(refresh(s, *from, rows));
                else
                    result->emplace(query(s));
            };
            database->postJob(std::move(job), JobMode::statements, self,
                              [self, result, last, onData, onError](const JobOutcome& outcome) {
                                  if (!self->contextAlive())
                                      return;
                                  if (outcome.error) {
                                      // The next run reads in full.
                                      last->reset();
                                      if (onError)
                                          onError(failureText(outcome.error));
                                  } else if (*result) {
                                      *last = **result;
                                      if (onData)
                                          onData(**result);
                                  }
                                  if (self->contextAlive())
                                      self->runFinished();
                              });
        });
        watcher->start();
        return StreamSubscription(watcher);
    }

    // The result of one run, as the first emission of a listener.
    QCoro::Task<T> first() const
    {
        AppDatabase* database = m_database;
        if (!database)
            throw DatabaseException(QStringLiteral("The database is gone"));
        auto task = database->run(m_query);
        co_return co_await task;
    }

    QStringList tables() const { return m_tables; }

private:
    QPointer<AppDatabase> m_database;
    QStringList m_tables;
    std::function<T(DatabaseSession&)> m_query;
    Refresh m_refresh;
};

template <class T>
QueryStream<T> AppDatabase::watch(QStringList tables, std::function<T(DatabaseSession&)> query)
{
    return QueryStream<T>(this, std::move(tables), std::move(query));
}
