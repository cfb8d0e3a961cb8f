#pragma once

#include "database/chat_list_refresh.h"
#include "database/column.h"
#include "database/database_exception.h"
#include "database/query_row.h"
#include "database/table_support.h"
#include "database/tables/chats.h"
#include "database/tables/messages.h"
#include "database/tables/users.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

class AppDatabase;
class SchemaMigrator;

enum class InsertMode { Insert, InsertOrReplace, InsertOrIgnore };

// What a committed job changed, for the interface thread: the tables its
// typed writes touched and, of each, the rows inserted or updated (by
// rowid) and whether rows went away. Watched queries that keep rows of
// their own re-read only those rows.
struct TableChanges {
    QStringList tables;
    QHash<QString, QList<qint64>> writtenRows;
    QSet<QString> deletedFrom;
    // Tables whose rows were too many to name: read them again.
    QSet<QString> untracked;

    bool touches(const QString& table) const { return tables.contains(table); }
};

// The store as seen from the database worker: synchronous statements on the
// one connection. Jobs and transaction bodies posted through AppDatabase get
// a session; nothing else may hold one. Typed writes record the tables they
// changed, and the interface thread hears of them after the job committed;
// raw statements record nothing.
class DatabaseSession {
public:
    DatabaseSession(const DatabaseSession&) = delete;
    DatabaseSession& operator=(const DatabaseSession&) = delete;

    // --- typed SQL layer -------------------------------------------------
    template <class Table>
    QList<typename Table::Row> select(const Table& table, const SelectQuery& query = {})
    {
        QList<typename Table::Row> rows;
        const QString sql = selectSql(table.actualTableName(), table.aliasedName(), table.columns(), query);
        forEachRow(sql, queryArgs(query), [&](sqlite3_stmt* stmt) {
            StatementSource source{stmt};
            rows.append(db_detail::readRow<typename Table::TableTraits>(source));
        });
        return rows;
    }
    // None when nothing matches; throws when more than one row matches.
    template <class Table>
    std::optional<typename Table::Row> selectSingleOrNull(const Table& table, const SelectQuery& query = {})
    {
        SelectQuery limited = query;
        limited.limit = 2;
        auto rows = select(table, limited);
        if (rows.size() > 1)
            throw DatabaseException(QStringLiteral("Expected at most one row from \"%1\", found several")
                                        .arg(table.actualTableName()));
        if (rows.isEmpty())
            return std::nullopt;
        return rows.first();
    }
    // Checks the partial row (required columns included) and inserts exactly
    // its present columns.
    template <class Table>
    void insert(const Table& table, const typename Table::Companion& row, InsertMode mode = InsertMode::Insert)
    {
        table.checkIntegrity(row, true);
        insertColumns(table.actualTableName(), row.toColumns(), mode, {});
    }
    // Insert that, when the primary key exists, sets the present columns of
    // the existing row instead.
    template <class Table>
    void insertOnConflictUpdate(const Table& table, const typename Table::Companion& row)
    {
        table.checkIntegrity(row, true);
        insertColumns(table.actualTableName(), row.toColumns(), InsertMode::Insert, table.primaryKey());
    }
    // Sets the present columns on the rows the filter selects (all rows
    // without one); returns the number of rows changed. No present slot: no
    // statement, 0.
    template <class Table>
    int update(const Table& table, const typename Table::Companion& row, const std::optional<Expr>& where)
    {
        table.checkIntegrity(row, false);
        return updateColumns(table.actualTableName(), row.toColumns(), where);
    }
    template <class Table>
    int deleteWhere(const Table& table, const std::optional<Expr>& where)
    {
        return deleteRows(table.actualTableName(), where);
    }

    // --- raw statements ----------------------------------------------------
    // Bound values in order; date-times bind as the store's text.
    QList<QueryRow> customSelect(const QString& sql, const SqlValues& args = {});
    // Returns the number of rows changed. Notifies no watched query.
    int customStatement(const QString& sql, const SqlValues& args = {});
    // Runs the body inside a savepoint: all or nothing within the job.
    void transaction(const std::function<void()>& body);
    bool inTransaction() const;
    // Lets watched queries of these tables run again after the job, for raw
    // statements whose callers want that.
    void markTablesChanged(const QStringList& tables);
    // The bytes of page cache the connection holds now.
    qint64 cacheBytes() const;
    // Frees the page cache's unused pages; returns the bytes freed.
    qint64 releaseCache();
    // Write-ahead log pages a commit may leave before it copies them into
    // the database file itself (SQLite's own default is 1,000).
    static constexpr int kLogPagesBeforeCheckpoint = 4000;
    // Lets commits leave that many log pages before one copies them over.
    void deferLogCheckpoints();
    // Copies what the log holds into the database file, as far as no
    // reader of another connection still needs it; the log is then written
    // from its start again. The pages copied, or -1 when there is no log.
    qint64 checkpointLog();
    // Syncs the database file and its log (the write-ahead log, or a
    // rollback journal) to the disk through the connection's own files:
    // every commit so far is then on the disk. Throws DatabaseException.
    void syncFiles();

    // --- the store's queries and updates (same meaning as on AppDatabase) --
    std::optional<Message> getMessageById(const QString& messageId);
    // What a status change needs of a stored message.
    struct MessageState {
        QString status;
        QString senderId;
        QString conversationId;
    };
    // The state of each stored message among the ids, read together; an id
    // not stored is absent.
    QHash<QString, MessageState> messageStatesOf(const QStringList& ids);
    // Those columns (SQL, from the code, never from outside input) of the
    // stored messages among the ids, read a few hundred ids a statement.
    QList<QueryRow> messagesAmong(const QString& columns, const QStringList& ids);
    // No limit when limit is empty.
    QList<Message> getMessagesForChat(const QString& chatId, std::optional<qint64> limit);
    QString sendMessage(const MessagesCompanion& row);
    void updateMessageStatus(const QString& messageId, const QString& status,
                             const std::optional<DateTime>& time);
    std::optional<Chat> getChatById(const QString& chatId);
    QString createChat(const ChatsCompanion& row);
    std::optional<Chat> getDirectChatWithUser(const QString& userId);
    // The chats that are not archived: pinned ones first, then by the time
    // of their last message (its stored text), newest first, then by id.
    QList<Chat> getAllChats();
    // The chats of these rowids (absent ones left out), in no order.
    QList<Chat> getChatsByRowids(const QList<qint64>& rowids);
    // What getAllChats answers now, from what it answered before and the
    // rows of "chats" written since (by rowid): those rows are read, the
    // others kept, at the cost of the rows written (see ChatListRefresh).
    ChatListChange refreshAllChats(ChatListRefresh& refresh, const ChatListChange& last,
                                   const QList<qint64>& written);
    void updateChatLastMessage(const QString& chatId, const std::optional<QString>& lastMessageId,
                               const std::optional<QString>& lastMessageText,
                               const std::optional<QString>& lastMessageSenderId,
                               const std::optional<DateTime>& lastMessageAt, const Value<QString>& status = {});
    void incrementUnreadCount(const QString& chatId);
    // An arriving message's preview, as updateChatLastMessage sets it, and
    // when asked one more unread message, in one statement: the store's
    // busiest write.
    void updateChatForArrival(const QString& chatId, const QString& lastMessageId, const QString& lastMessageText,
                              const QString& lastMessageSenderId, const DateTime& lastMessageAt, bool countUnread);
    // The local part; the backend read-status row goes out after the job
    // has committed. Returns the number of chat rows updated.
    int markChatAsRead(const QString& chatId);
    std::optional<User> getUserById(const QString& userId);
    std::optional<User> getCurrentUser();
    void upsertUser(const UsersCompanion& row);

    // Reads one result column of the current row.
    static SqlValue columnValue(sqlite3_stmt* stmt, int index);

    // Typed reads of the current row by column index, without detours.
    struct StatementSource {
        sqlite3_stmt* stmt;
        bool isNull(int index, const ColumnDef&) const;
        template <class T>
        T get(int index, const ColumnDef& def) const;
    };

private:
    friend class AppDatabase;
    friend class DatabaseWorker;
    friend class SchemaMigrator;
    DatabaseSession();
    ~DatabaseSession();

    void open(const QString& filePath);
    void close();
    sqlite3_stmt* prepare(const QString& sql);
    void bindAll(sqlite3_stmt* stmt, const SqlValues& args);
    void forEachRow(const QString& sql, const SqlValues& args, const std::function<void(sqlite3_stmt*)>& onRow);
    int execute(const QString& sql, const SqlValues& args);
    void exec(const QString& sql); // no results, no cache
    // Transaction control (BEGIN, COMMIT, savepoints): the same few texts
    // for every job, so they run from the statement cache.
    void control(const QString& sql);
    [[noreturn]] void throwError(const QString& context);

    static QString selectSql(const QString& table, const QString& alias, const QList<ColumnDef>& columns,
                             const SelectQuery& query);
    static SqlValues queryArgs(const SelectQuery& query);
    void insertColumns(const QString& table, const ColumnMap& columns, InsertMode mode,
                       const QStringList& conflictTarget);
    int updateColumns(const QString& table, const ColumnMap& columns, const std::optional<Expr>& where);
    int deleteRows(const QString& table, const std::optional<Expr>& where);

    // Bookkeeping of one job.
    void beginJob();
    // The tables changed by typed writes, with the rows written to them
    // since they were last announced (raw writes included).
    TableChanges takeChanges();
    static void onRowChanged(void* self, int operation, const char* database, const char* table, long long rowid);
    QStringList takeReadChats();
    void rollbackJobState();
    // SQLite may answer a failed statement (a full disk, say) by rolling the
    // whole transaction back: then a savepoint's failure caught by its caller
    // took the job's earlier writes with it, and the job must not commit as
    // if they stood.
    void throwIfTransactionLost();

    sqlite3* m_db = nullptr;
    QHash<QString, sqlite3_stmt*> m_statements;
    QSet<QString> m_changedTables;
    // Kept across jobs until their table is announced.
    QHash<QString, QSet<qint64>> m_writtenRows;
    QSet<QString> m_deletedFrom;
    QSet<QString> m_untracked;
    QStringList m_readChats;
    int m_savepointDepth = 0;
    std::exception_ptr m_transactionLostTo;
    const MessagesTable m_messages;
    const ChatsTable m_chats;
    const UsersTable m_users;
};

template <> QString DatabaseSession::StatementSource::get<QString>(int index, const ColumnDef& def) const;
template <> qint64 DatabaseSession::StatementSource::get<qint64>(int index, const ColumnDef& def) const;
template <> double DatabaseSession::StatementSource::get<double>(int index, const ColumnDef& def) const;
template <> bool DatabaseSession::StatementSource::get<bool>(int index, const ColumnDef& def) const;
template <> DateTime DatabaseSession::StatementSource::get<DateTime>(int index, const ColumnDef& def) const;
