/*
 * Runs the store's SQL on one SQLite connection and notes what a job changed, so that watchers can
 * be told. Most statements go through prepare, bindAll and forEachRow, which share a cache of
 * prepared statements; exec bypasses it. SQLite's update hook collects rowids while the write
 * methods mark whole tables, and takeChanges joins the two after a job that began with beginJob.
 * Units of work nest as savepoints in transaction. The connection is opened without SQLite's own
 * mutex, so two threads must not use it at the same time.
 */
#include "database/database_session.h"

#include "database/disk_full_error.h"

#include "utils/logger.h"

#include <sqlite3.h>

#include <algorithm>

namespace {

// A name as SQL reads it, appended in place: every read and write of a row
// builds such a text.
template <class Name>
void appendQuoted(QString& sql, Name name)
{
    // The name goes in unchanged, so it must hold no double quote itself. Name may be a QString or
    // a QLatin1String, which spares a temporary QString for a column's sqlName.
    sql += QLatin1Char('"');
    sql += name;
    sql += QLatin1Char('"');
}

QString quoted(const QString& name)
{
    QString sql;
    appendQuoted(sql, name);
    return sql;
}

// Resets a statement when the scope ends, so a failure leaves it reusable.
struct StatementReset {
    sqlite3_stmt* stmt;
    ~StatementReset()
    {
        // Resetting ends the read, which could otherwise keep its lock on the database. It leaves
        // the bindings in place, so they are cleared separately; the cached statement would hold
        // on to copied texts and blobs. The result of the reset is ignored because it only repeats
        // an error of the last step.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// Cuts a text to at most n UTF-16 code units without splitting a pair.
QString cutTo(const QString& text, qsizetype n)
{
    if (text.size() <= n)
        return text;
    // With n = 200, a text of 250 units is cut to 200, or to 199 when the unit at index 199 is the
    // first half of a surrogate pair.
    qsizetype end = n;
    if (end > 0 && text[end - 1].isHighSurrogate())
        --end;
    return text.left(end);
}

} // namespace

DatabaseSession::DatabaseSession() = default;

DatabaseSession::~DatabaseSession()
{
    close();
}

// Opens the file, creating it if needed. The session must not be open already, because m_db is
// overwritten. After a failure m_db is null again, so later calls see a closed session.
void DatabaseSession::open(const QString& filePath)
{
    const QByteArray path = filePath.toUtf8();
    const int rc = sqlite3_open_v2(path.constData(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and the error details live
        // in it. They are therefore read before sqlite3_close; the handle is null only when it
        // could not be allocated.
        const QString message = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("out of memory");
        const int extended = m_db ? sqlite3_extended_errcode(m_db) : rc;
        const int systemErrno = m_db ? sqlite3_system_errno(m_db) : 0;
        sqlite3_close(m_db);
        m_db = nullptr;
        throwDatabaseError(QStringLiteral("Cannot open the database file %1: %2").arg(filePath, message), rc,
                           extended, systemErrno);
    }
    sqlite3_extended_result_codes(m_db, 1);
    // The hook receives this as a raw pointer, so the session must stay at the same address while
    // the connection is open.
    sqlite3_update_hook(m_db, &DatabaseSession::onRowChanged, this);
}

// SQLite calls this in the middle of a step, when the connection must not be used to change
// anything, so it only fills sets. For a delete just the table is noted, as the row can no longer
// be read by its rowid.
void DatabaseSession::onRowChanged(void* self, int operation, const char*, const char* table, long long rowid)
{
    auto* session = static_cast<DatabaseSession*>(self);
    const QString name = QString::fromUtf8(table);
    if (operation == SQLITE_DELETE) {
        session->m_deletedFrom.insert(name);
        return;
    }
    if (session->m_untracked.contains(name))
        return;
    // A bulk write is announced as one that needs a full read instead.
    constexpr qsizetype kMostTrackedRows = 20000;
    QSet<qint64>& rows = session->m_writtenRows[name];
    // The set counts a row written twice only once. The 20001st distinct rowid drops the table's
    // whole set and puts the table in m_untracked, after which the early return skips its further
    // writes.
    rows.insert(rowid);
    if (rows.size() > kMostTrackedRows) {
        session->m_writtenRows.remove(name);
        session->m_untracked.insert(name);
    }
}

void DatabaseSession::close()
{
    // sqlite3_close refuses a connection that still has unfinalized statements, so the cached ones
    // go first. A second call finds nothing to do, which matters because the destructor also
    // closes.
    for (sqlite3_stmt* stmt : std::as_const(m_statements))
        sqlite3_finalize(stmt);
    m_statements.clear();
    if (m_db) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

// Call it straight after the failing SQLite call: the next call on the connection may replace the
// code and message read here.
void DatabaseSession::throwError(const QString& context)
{
    const int code = sqlite3_errcode(m_db);
    const int extended = sqlite3_extended_errcode(m_db);
    QString message = QString::fromUtf8(sqlite3_errmsg(m_db));
    message += QStringLiteral(" (code %1)").arg(extended);
    if (!context.isEmpty())
        message += QStringLiteral(", while running: ") + context;
    throwDatabaseError(message, code, extended, sqlite3_system_errno(m_db));
}

// Returns a statement owned by the cache and keyed by its exact SQL text. Callers must not
// finalize it, nor hold it while preparing other SQL, since a full cache is emptied and its
// statements finalized. One text has one statement, so the same SQL must not be run again from
// inside its own row callback.
sqlite3_stmt* DatabaseSession::prepare(const QString& sql)
{
    if (!m_db)
        throw DatabaseException(QStringLiteral("The database is not open"));
    if (sqlite3_stmt* cached = m_statements.value(sql))
        return cached;
    sqlite3_stmt* stmt = nullptr;
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v3(m_db, text.constData(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr)
        != SQLITE_OK)
        throwError(sql);
    // SQLite reports success for a blank or comment-only text but gives no statement for it.
    if (!stmt)
        throw DatabaseException(QStringLiteral("Empty statement: ") + sql);
    // Keep the cache bounded: statements built from changing filters vary.
    if (m_statements.size() > 256) {
        // The size is tested before the insert, so the map can reach 257 entries; the next new
        // text then clears them all and starts again with one.
        for (sqlite3_stmt* old : std::as_const(m_statements))
            sqlite3_finalize(old);
        m_statements.clear();
    }
    m_statements.insert(sql, stmt);
    return stmt;
}

void DatabaseSession::bindAll(sqlite3_stmt* stmt, const SqlValues& args)
{
    // SQLite would silently read an unbound parameter as NULL, so a wrong count is refused before
    // anything is bound.
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != args.size())
        throw DatabaseException(QStringLiteral("The statement takes %1 values, %2 were given")
                                    .arg(expected)
                                    .arg(args.size()));
    for (int i = 0; i < args.size(); ++i) {
        // SQLite numbers its parameters from 1, so args[0] goes to slot 1.
        const int slot = i + 1;
        const SqlValue::Storage& v = args[i].storage();
        int rc = SQLITE_OK;
        if (const auto* n = std::get_if<qint64>(&v)) {
            rc = sqlite3_bind_int64(stmt, slot, *n);
        } else if (const auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, slot, *d);
        } else if (const auto* t = std::get_if<QString>(&v)) {
            const QByteArray utf8 = t->toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes. That is needed because utf8 ends with
            // this block, while the statement is stepped later.
            rc = sqlite3_bind_text(stmt, slot, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
        } else if (const auto* b = std::get_if<QByteArray>(&v)) {
            rc = sqlite3_bind_blob(stmt, slot, b->constData(), static_cast<int>(b->size()), SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(stmt, slot);
        }
        if (rc != SQLITE_OK)
            throwError(QString());
    }
}

// Follows the type of the value stored in this row, not the declared type of the column, as SQLite
// lets the two differ. Texts and blobs are copied out, so the result outlives the next step.
SqlValue DatabaseSession::columnValue(sqlite3_stmt* stmt, int index)
{
    switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
        return SqlValue(static_cast<qint64>(sqlite3_column_int64(stmt, index)));
    case SQLITE_FLOAT:
        return SqlValue(sqlite3_column_double(stmt, index));
    case SQLITE_TEXT: {
        // The text is fetched before its length, so that sqlite3_column_bytes measures the UTF-8
        // form just returned.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
        return SqlValue(QString::fromUtf8(text, sqlite3_column_bytes(stmt, index)));
    }
    case SQLITE_BLOB: {
        // A zero-length blob comes back as a null pointer, from which QByteArray makes an empty
        // array.
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, index));
        return SqlValue(QByteArray(data, sqlite3_column_bytes(stmt, index)));
    }
    default:
        return SqlValue();
    }
}

bool DatabaseSession::StatementSource::isNull(int index, const ColumnDef&) const
{
    // Ask this before reading the value: SQLite leaves the reported type undefined once a read has
    // converted it.
    return sqlite3_column_type(stmt, index) == SQLITE_NULL;
}

template <>
QString DatabaseSession::StatementSource::get<QString>(int index, const ColumnDef&) const
{
    // A stored text is read straight from the statement, without an SqlValue in between. A number
    // or blob found in a text column takes the slower way through columnValue and SqlValue's
    // conversion. The other versions of get follow the same pattern.
    if (sqlite3_column_type(stmt, index) != SQLITE_TEXT)
        return columnValue(stmt, index).toText();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    return QString::fromUtf8(text, sqlite3_column_bytes(stmt, index));
}

template <>
qint64 DatabaseSession::StatementSource::get<qint64>(int index, const ColumnDef&) const
{
    if (sqlite3_column_type(stmt, index) == SQLITE_INTEGER)
        return sqlite3_column_int64(stmt, index);
    return columnValue(stmt, index).toInt64();
}

template <>
double DatabaseSession::StatementSource::get<double>(int index, const ColumnDef&) const
{
    const int type = sqlite3_column_type(stmt, index);
    // Integers are accepted here as well, because SQLite itself converts a stored 3 to 3.0.
    if (type == SQLITE_FLOAT || type == SQLITE_INTEGER)
        return sqlite3_column_double(stmt, index);
    return columnValue(stmt, index).toDouble();
}

template <>
bool DatabaseSession::StatementSource::get<bool>(int index, const ColumnDef&) const
{
    // Every nonzero integer reads as true, so a stored 2 counts like a 1.
    if (sqlite3_column_type(stmt, index) == SQLITE_INTEGER)
        return sqlite3_column_int64(stmt, index) != 0;
    return columnValue(stmt, index).toBool();
}

template <>
DateTime DatabaseSession::StatementSource::get<DateTime>(int index, const ColumnDef&) const
{
    if (sqlite3_column_type(stmt, index) != SQLITE_TEXT)
        return columnValue(stmt, index).toDateTime();
    // Date-time texts are ASCII.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    return DateTime::fromSqlText(QString::fromLatin1(text, sqlite3_column_bytes(stmt, index)));
}

// Steps a cached statement to its end and hands each row to onRow. The callback may read the
// statement but must copy what it keeps, since the next step invalidates the column pointers.
void DatabaseSession::forEachRow(const QString& sql, const SqlValues& args,
                                 const std::function<void(sqlite3_stmt*)>& onRow)
{
    sqlite3_stmt* stmt = prepare(sql);
    // Set up before binding, so that a failing bind, step or callback also leaves the cached
    // statement reset. On an error it runs only after throwError has read SQLite's message.
    StatementReset reset{stmt};
    bindAll(stmt, args);
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            onRow(stmt);
        } else if (rc == SQLITE_DONE) {
            return;
        } else {
            throwError(sql);
        }
    }
}

// Drops the rows a statement may return and gives the count of rows touched. SQLite updates that
// count only for INSERT, UPDATE and DELETE, so after other statements it is a leftover of an
// earlier one. An UPDATE counts the rows it matched, even where the values stay the same.
int DatabaseSession::execute(const QString& sql, const SqlValues& args)
{
    forEachRow(sql, args, [](sqlite3_stmt*) {});
    return sqlite3_changes(m_db);
}

// Runs a text that may hold several statements separated by semicolons, without bound values. If
// one fails, those before it keep their effect unless an enclosing transaction is rolled back. No
// table is marked as changed here; that is left to markTablesChanged.
void DatabaseSession::exec(const QString& sql)
{
    if (!m_db)
        throw DatabaseException(QStringLiteral("The database is not open"));
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is copied first because sqlite3_free then releases SQLite's buffer.
        const QString message = error ? QString::fromUtf8(error) : QStringLiteral("unknown error");
        sqlite3_free(error);
        const int extended = sqlite3_extended_errcode(m_db);
        throwDatabaseError(QStringLiteral("%1 (code %2), while running: %3").arg(message).arg(extended).arg(sql),
                           sqlite3_errcode(m_db), extended, sqlite3_system_errno(m_db));
    }
}

// Serves statements whose row count means nothing, such as the savepoint commands of transaction.
// Their texts repeat for each nesting depth, so they are found in the statement cache.
void DatabaseSession::control(const QString& sql)
{
    execute(sql, {});
}

QList<QueryRow> DatabaseSession::customSelect(const QString& sql, const SqlValues& args)
{
    QList<QueryRow> rows;
    std::shared_ptr<QStringList> names;
    forEachRow(sql, args, [&](sqlite3_stmt* stmt) {
        const int count = sqlite3_column_count(stmt);
        // All rows share one list of column names, built at the first row; a query without rows
        // never builds it.
        if (!names) {
            names = std::make_shared<QStringList>();
            for (int i = 0; i < count; ++i)
                names->append(QString::fromUtf8(sqlite3_column_name(stmt, i)));
        }
        QList<SqlValue> values;
        values.reserve(count);
        for (int i = 0; i < count; ++i)
            values.append(columnValue(stmt, i));
        rows.append(QueryRow(names, std::move(values)));
    });
    return rows;
}

int DatabaseSession::customStatement(const QString& sql, const SqlValues& args)
{
    return execute(sql, args);
}

qint64 DatabaseSession::cacheBytes() const
{
    if (!m_db)
        return 0;
    int current = 0;
    int highest = 0;
    sqlite3_db_status(m_db, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
    return current;
}

// Returns the bytes freed, as the difference between two readings of cacheBytes. Pages SQLite
// still needs stay in memory, so the result can be 0.
qint64 DatabaseSession::releaseCache()
{
    if (!m_db)
        return 0;
    const qint64 before = cacheBytes();
    sqlite3_db_release_memory(m_db);
    return before - cacheBytes();
}

// Sets how many log pages a commit may find before it checkpoints by itself. checkpointLog does
// the same copying at a moment the caller picks.
void DatabaseSession::deferLogCheckpoints()
{
    if (m_db)
        sqlite3_wal_autocheckpoint(m_db, kLogPagesBeforeCheckpoint);
}

// Copies pages of the write-ahead log into the database file without waiting for readers or
// writers. Returns -1 when the session is closed or the database is not in WAL mode, and 0 when
// another connection is in the way. Otherwise it returns the number of log pages copied so far,
// which includes those an earlier checkpoint of the same log had copied.
qint64 DatabaseSession::checkpointLog()
{
    if (!m_db)
        return -1;
    int logPages = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied);
    // Another connection's checkpoint or write under way: tried again after the next burst.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
        return 0;
    if (rc != SQLITE_OK)
        throwError(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
    return logPages < 0 ? -1 : copied;
}

// Syncs the main database file and its journal or write-ahead log by calling SQLite's file objects
// directly, without running a statement.
void DatabaseSession::syncFiles()
{
    if (!m_db)
        return;
    for (const int which : {SQLITE_FCNTL_FILE_POINTER, SQLITE_FCNTL_JOURNAL_POINTER}) {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(m_db, "main", which, &file) != SQLITE_OK || !file || !file->pMethods)
            continue; // not open: nothing of it to sync
        // A direct xSync leaves no error in the connection, so the text is made from the result
        // code. A failed fsync gives 1034, and 1034 & 0xff is 10, SQLITE_IOERR, the primary code
        // that reasonForUser looks for.
        const int result = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
        if (result != SQLITE_OK)
            throw DatabaseException(QStringLiteral("Cannot sync the database to the disk: ")
                                        + QString::fromUtf8(sqlite3_errstr(result)),
                                    result & 0xff, result);
    }
}

// Autocommit is off inside a BEGIN or an outermost SAVEPOINT. SQLite turns it on again when the
// transaction ends, also when it rolls back by itself after an error; transaction relies on that
// to notice a loss.
bool DatabaseSession::inTransaction() const
{
    return m_db && !sqlite3_get_autocommit(m_db);
}

// Runs body as a unit that is kept whole or undone, and passes on whatever it throws. Calls may
// nest: the outer savepoint's name ends in _1, one inside it in _2, so a failure inside undoes
// only the inner work. With no transaction open, the first savepoint starts one and its release
// commits it.
void DatabaseSession::transaction(const std::function<void()>& body)
{
    const QString name = QStringLiteral("yorv_sp_%1").arg(++m_savepointDepth);
    const qsizetype readChats = m_readChats.size();
    const bool withinTransaction = inTransaction();
    try {
        control(QStringLiteral("SAVEPOINT ") + name);
    } catch (...) {
        // No savepoint was created, so there is nothing to roll back and only the depth is
        // restored.
        --m_savepointDepth;
        throw;
    }
    try {
        body();
        // The release stays inside the try because the outermost one commits and can fail. The
        // depth is lowered after it, so a failing release lowers it once, in the catch block.
        control(QStringLiteral("RELEASE ") + name);
        --m_savepointDepth;
    } catch (...) {
        try {
            // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE must remove
            // it. Both fail if SQLite has already rolled back the whole transaction, as it may on
            // a full disk. That second error is swallowed so that the first one reaches the
            // caller.
            control(QStringLiteral("ROLLBACK TO ") + name);
            control(QStringLiteral("RELEASE ") + name);
        } catch (...) {
        }
        // A transaction that was open before and is gone now has taken the outer work with it. The
        // first such error is kept for throwIfTransactionLost, in case an outer body catches this
        // exception and carries on.
        if (withinTransaction && !inTransaction() && !m_transactionLostTo)
            m_transactionLostTo = std::current_exception();
        --m_savepointDepth;
        // Forgets the chats that markChatAsRead noted inside the undone body; those noted before
        // it stay.
        m_readChats.resize(readChats);
        throw;
    }
}

void DatabaseSession::markTablesChanged(const QStringList& tables)
{
    // Raw statements name no rows (SQLite reports no rows for a table
    // emptied whole): the watchers of these tables read them in full.
    for (const QString& t : tables) {
        // Entering m_untracked and dropping the collected rowids belong together: onRowChanged
        // then adds none for the table until takeChanges has taken it.
        m_changedTables.insert(t);
        m_untracked.insert(t);
        m_writtenRows.remove(t);
    }
}

// Clears what the previous job left behind. The rows noted by the update hook are not touched
// here; takeChanges removes them table by table.
void DatabaseSession::beginJob()
{
    m_changedTables.clear();
    m_readChats.clear();
    m_savepointDepth = 0;
    m_transactionLostTo = nullptr;
}

// Hands over the notes on the tables marked as changed and empties them, so that the next call
// does not report them again. What the hook noted for an unmarked table stays until that table is
// marked.
TableChanges DatabaseSession::takeChanges()
{
    TableChanges changes;
    const QSet<QString> tables = std::exchange(m_changedTables, {});
    for (const QString& table : tables) {
        changes.tables.append(table);
        // take returns an empty set when no rowids were kept, so each changed table gets an entry.
        // After a bulk write the list is empty and the table appears in untracked instead.
        const QSet<qint64> rows = m_writtenRows.take(table);
        changes.writtenRows.insert(table, QList<qint64>(rows.cbegin(), rows.cend()));
        if (m_deletedFrom.remove(table))
            changes.deletedFrom.insert(table);
        if (m_untracked.remove(table))
            changes.untracked.insert(table);
    }
    return changes;
}

QStringList DatabaseSession::takeReadChats()
{
    return std::exchange(m_readChats, {});
}

// Raises the kept error once, as the exchange clears it. Without this check, a job that swallowed
// the error would go on as if its earlier writes still stood.
void DatabaseSession::throwIfTransactionLost()
{
    if (m_transactionLostTo)
        std::rethrow_exception(std::exchange(m_transactionLostTo, nullptr));
}

// With no table marked, a takeChanges after this reports nothing for the failed job.
void DatabaseSession::rollbackJobState()
{
    m_changedTables.clear();
    m_readChats.clear();
}

// Builds the text whose question marks queryArgs fills: first those of the filter, then limit,
// then offset. The two methods must change together. Columns are listed in the order given, so a
// column's index in the result is its index in columns.
QString DatabaseSession::selectSql(const QString& table, const QString& alias, const QList<ColumnDef>& columns,
                                   const SelectQuery& query)
{
    QString sql;
    sql.reserve(64 + columns.size() * (alias.size() + 24));
    sql += QLatin1String("SELECT ");
    for (qsizetype i = 0; i < columns.size(); ++i) {
        if (i)
            sql += QLatin1String(", ");
        appendQuoted(sql, alias);
        sql += QLatin1Char('.');
        appendQuoted(sql, QLatin1String(columns[i].sqlName));
    }
    sql += QLatin1String(" FROM ");
    appendQuoted(sql, table);
    if (alias != table)
        sql += QStringLiteral(" AS ") + quoted(alias);
    if (query.where)
        sql += QStringLiteral(" WHERE ") + query.where->sql;
    for (qsizetype i = 0; i < query.orderBy.size(); ++i) {
        const OrderingTerm& term = query.orderBy[i];
        sql += i ? QStringLiteral(", ") : QStringLiteral(" ORDER BY ");
        sql += term.sql + (term.descending ? QStringLiteral(" DESC") : QStringLiteral(" ASC"));
        if (term.nullsLast)
            sql += *term.nullsLast ? QStringLiteral(" NULLS LAST") : QStringLiteral(" NULLS FIRST");
    }
    // SQLite has no OFFSET without LIMIT, so an offset alone writes both. An offset of 20 without
    // a limit gives LIMIT ? OFFSET ? with the values -1 and 20, and SQLite takes a negative limit
    // as none.
    if (query.limit || query.offset)
        sql += QStringLiteral(" LIMIT ?");
    if (query.offset)
        sql += QStringLiteral(" OFFSET ?");
    return sql;
}

SqlValues DatabaseSession::queryArgs(const SelectQuery& query)
{
    SqlValues args;
    if (query.where)
        args = query.where->args;
    // Must stay the same condition as in selectSql; otherwise the counts differ and bindAll
    // refuses the statement.
    if (query.limit || query.offset)
        args.append(SqlValue(query.limit.value_or(-1)));
    if (query.offset)
        args.append(SqlValue(*query.offset));
    return args;
}

// Inserts one row. Columns left out get their SQL defaults. A conflictTarget turns the insert into
// an upsert, and SQLite requires those columns to match a primary key or unique index.
void DatabaseSession::insertColumns(const QString& table, const ColumnMap& columns, InsertMode mode,
                                    const QStringList& conflictTarget)
{
    QString sql = mode == InsertMode::InsertOrReplace  ? QStringLiteral("INSERT OR REPLACE INTO ")
                  : mode == InsertMode::InsertOrIgnore ? QStringLiteral("INSERT OR IGNORE INTO ")
                                                       : QStringLiteral("INSERT INTO ");
    sql += quoted(table);
    SqlValues args;
    if (columns.isEmpty()) {
        sql += QStringLiteral(" DEFAULT VALUES");
    } else {
        QString names;
        QString marks;
        names.reserve(columns.size() * 24);
        marks.reserve(columns.size() * 3);
        args.reserve(columns.size());
        for (qsizetype i = 0; i < columns.size(); ++i) {
            if (i) {
                names += QLatin1String(", ");
                marks += QLatin1String(", ");
            }
            appendQuoted(names, columns[i].first);
            marks += QLatin1Char('?');
            args.append(columns[i].second);
        }
        sql += QLatin1String(" (") + names + QLatin1String(") VALUES (") + marks + QLatin1Char(')');
    }
    if (!conflictTarget.isEmpty()) {
        QString target;
        for (qsizetype i = 0; i < conflictTarget.size(); ++i)
            target += (i ? QStringLiteral(", ") : QString()) + quoted(conflictTarget[i]);
        QString sets;
        // The name excluded stands for the row that could not be inserted, so no value is bound
        // twice. Columns id and name with target id end the text in DO UPDATE SET "name" =
        // "excluded"."name"; id alone ends it in DO NOTHING. Columns that were not given keep
        // their stored values.
        for (const auto& [name, value] : columns) {
            if (conflictTarget.contains(name))
                continue;
            sets += (sets.isEmpty() ? QString() : QStringLiteral(", ")) + quoted(name) + QStringLiteral(" = ")
                    + quoted(QStringLiteral("excluded")) + QLatin1Char('.') + quoted(name);
        }
        sql += QStringLiteral(" ON CONFLICT(") + target + QLatin1Char(')');
        sql += sets.isEmpty() ? QStringLiteral(" DO NOTHING") : QStringLiteral(" DO UPDATE SET ") + sets;
    }
    // An insert skipped by OR IGNORE or DO NOTHING touches no row, so the table is not reported as
    // changed.
    if (execute(sql, args) > 0)
        m_changedTables.insert(table);
}

// Without a filter every row of the table is updated. An empty column map returns 0 at once, since
// SET with nothing after it is not valid SQL.
int DatabaseSession::updateColumns(const QString& table, const ColumnMap& columns, const std::optional<Expr>& where)
{
    if (columns.isEmpty())
        return 0;
    QString sql = QStringLiteral("UPDATE ") + quoted(table) + QStringLiteral(" SET ");
    SqlValues args;
    for (qsizetype i = 0; i < columns.size(); ++i) {
        sql += (i ? QStringLiteral(", ") : QString()) + quoted(columns[i].first) + QStringLiteral(" = ?");
        args.append(columns[i].second);
    }
    if (where) {
        // The filter's values are added after the SET values because question marks are numbered
        // by their place in the text.
        sql += QStringLiteral(" WHERE ") + where->sql;
        args += where->args;
    }
    const int changed = execute(sql, args);
    if (changed > 0)
        m_changedTables.insert(table);
    return changed;
}

// Without a filter this empties the table. When no row goes, nothing is marked and watchers are
// left alone.
int DatabaseSession::deleteRows(const QString& table, const std::optional<Expr>& where)
{
    QString sql = QStringLiteral("DELETE FROM ") + quoted(table);
    SqlValues args;
    if (where) {
        sql += QStringLiteral(" WHERE ") + where->sql;
        args = where->args;
    }
    const int changed = execute(sql, args);
    if (changed > 0) {
        m_changedTables.insert(table);
        // SQLite empties a whole table without naming the rows.
        m_deletedFrom.insert(table);
    }
    return changed;
}

// --- the store's queries and updates -----------------------------------------

std::optional<Message> DatabaseSession::getMessageById(const QString& messageId)
{
    return selectSingleOrNull(m_messages, SelectQuery{.where = m_messages.id.equals(messageId)});
}

QList<Message> DatabaseSession::getMessagesForChat(const QString& chatId, std::optional<qint64> limit)
{
    // The highest sequence numbers come first and createdAt settles ties, so a limit keeps the end
    // of the conversation. The caller receives the newest message first.
    return select(m_messages, SelectQuery{
                                  .where = m_messages.conversationId.equals(chatId) && m_messages.isDeleted.equals(false),
                                  .orderBy = {m_messages.sequenceNumber.desc(), m_messages.createdAt.desc()},
                                  .limit = limit,
                              });
}

// Only stores the row. The id returned is the one the caller put in it, or an empty string if it
// held none.
QString DatabaseSession::sendMessage(const MessagesCompanion& row)
{
    insert(m_messages, row);
    return row.id.value().value_or(QString());
}

void DatabaseSession::updateMessageStatus(const QString& messageId, const QString& status,
                                          const std::optional<DateTime>& time)
{
    const DateTime now = DateTime::nowUtc();
    MessagesCompanion change;
    change.status = status;
    change.updatedAt = now;
    // The time is used only for "delivered" and "read"; with another status it is ignored.
    if (time) {
        if (status == QLatin1String("delivered"))
            change = change.copyWith({.deliveredAt = *time});
        else if (status == QLatin1String("read"))
            change = change.copyWith({.readAt = *time});
    }
    // This and the chat update are two statements sharing one timestamp. They succeed or fail
    // together only if the caller runs them inside transaction.
    update(m_messages, change, m_messages.id.equals(messageId));
    // Mirrored on the message's chat when it is that chat's last message:
    // one statement, without reading either row whole.
    const int mirrored = execute(QStringLiteral("UPDATE chats SET last_message_status = ?, updated_at = ? "
                                                "WHERE last_message_id = ? AND id = "
                                                "(SELECT conversation_id FROM messages WHERE id = ?)"),
                                 {SqlValue(status), SqlValue(now), SqlValue(messageId), SqlValue(messageId)});
    // The statement was written by hand and did not go through updateColumns, so the chats table
    // is marked here.
    if (mirrored > 0)
        m_changedTables.insert(m_chats.actualTableName());
}

// Reads the given columns of the messages with these ids, 500 at a time, to stay below SQLite's
// limit on bound values: 1200 ids take three statements of 500, 500 and 200. Unknown ids give no
// row, and rows do not follow the order of ids. The columns text becomes part of the SQL, so it
// must be a column list fixed in code.
QList<QueryRow> DatabaseSession::messagesAmong(const QString& columns, const QStringList& ids)
{
    constexpr qsizetype kIdsPerStatement = 500;
    QList<QueryRow> rows;
    for (qsizetype from = 0; from < ids.size(); from += kIdsPerStatement) {
        const QStringList chunk = ids.mid(from, kIdsPerStatement);
        SqlValues args;
        args.reserve(chunk.size());
        for (const QString& id : chunk)
            args.append(SqlValue(id));
        const QStringList marks(chunk.size(), QStringLiteral("?"));
        rows += customSelect(QStringLiteral("SELECT %1 FROM messages WHERE id IN (%2)").arg(columns, marks.join(QLatin1Char(','))),
                             args);
    }
    return rows;
}

QHash<QString, DatabaseSession::MessageState> DatabaseSession::messageStatesOf(const QStringList& ids)
{
    QHash<QString, MessageState> states;
    // The indexes below follow this column list, so a change to its order must be made in both.
    // Ids without a message are missing from the result.
    for (const QueryRow& row : messagesAmong(QStringLiteral("id, status, sender_id, conversation_id"), ids))
        states.insert(row.value(0).toText(),
                      MessageState{row.value(1).toText(), row.value(2).toText(), row.value(3).toText()});
    return states;
}

std::optional<Chat> DatabaseSession::getChatById(const QString& chatId)
{
    return selectSingleOrNull(m_chats, SelectQuery{.where = m_chats.id.equals(chatId)});
}

QString DatabaseSession::createChat(const ChatsCompanion& row)
{
    insertOnConflictUpdate(m_chats, row);
    return row.id.value().value_or(QString());
}

// Both conditions are needed: a chat of another type with the same participantId must not be
// returned.
std::optional<Chat> DatabaseSession::getDirectChatWithUser(const QString& userId)
{
    return selectSingleOrNull(
        m_chats,
        SelectQuery{.where = m_chats.type.equals(QStringLiteral("direct")) && m_chats.participantId.equals(userId)});
}

QList<Chat> DatabaseSession::getAllChats()
{
    // Pinned chats come first, then those with the latest message. The id settles ties, so equal
    // times do not make chats swap places between reads.
    return select(m_chats, SelectQuery{
                               .where = m_chats.isArchived.equals(false),
                               .orderBy = {m_chats.isPinned.desc(), m_chats.lastMessageAt.desc(), m_chats.id.asc()},
                           });
}

namespace {

constexpr qsizetype kRowidsPerStatement = 500;

} // namespace

// Reads chats by the rowids the update hook reports. Rowids of deleted rows yield nothing, the
// order of rowids is not kept, and archived chats are included, unlike in getAllChats.
QList<Chat> DatabaseSession::getChatsByRowids(const QList<qint64>& rowids)
{
    QList<Chat> found;
    for (qsizetype at = 0; at < rowids.size(); at += kRowidsPerStatement) {
        const QList<qint64> chunk = rowids.mid(at, kRowidsPerStatement);
        SqlValues args;
        QString marks;
        for (const qint64 rowid : chunk) {
            args.append(SqlValue(rowid));
            marks += marks.isEmpty() ? QStringLiteral("?") : QStringLiteral(", ?");
        }
        // rowid is not a declared column, so the filter is written as SQL. Its "chats" prefix must
        // match the name under which select reads the table.
        found += select(m_chats, SelectQuery{.where = Expr::custom(QStringLiteral("\"chats\".rowid IN (") + marks
                                                                       + QLatin1Char(')'),
                                                                   args)});
    }
    return found;
}

// Reads only the chats that were written and lets refresh work them into the last result, instead
// of reading the whole list again.
ChatListChange DatabaseSession::refreshAllChats(ChatListRefresh& refresh, const ChatListChange& last,
                                                const QList<qint64>& written)
{
    return refresh.apply(last, getChatsByRowids(written));
}

void DatabaseSession::updateChatLastMessage(const QString& chatId, const std::optional<QString>& lastMessageId,
                                            const std::optional<QString>& lastMessageText,
                                            const std::optional<QString>& lastMessageSenderId,
                                            const std::optional<DateTime>& lastMessageAt, const Value<QString>& status)
{
    ChatsCompanion change;
    change.lastMessageId = lastMessageId;
    // A preview never fails to store because of its length.
    change.lastMessageText = lastMessageText ? std::optional<QString>(cutTo(*lastMessageText, 200)) : std::nullopt;
    change.lastMessageSenderId = lastMessageSenderId;
    change.lastMessageAt = lastMessageAt;
    // An absent status is left out of the update, so the stored one stays.
    if (status.present())
        change.lastMessageStatus = status;
    change.updatedAt = DateTime::nowUtc();
    update(m_chats, change, m_chats.id.equals(chatId));
}

// The addition happens inside the statement, so no old count has to be read first. An unknown chat
// id matches no row.
void DatabaseSession::incrementUnreadCount(const QString& chatId)
{
    customStatement(QStringLiteral("UPDATE chats SET unread_count = unread_count + 1, updated_at = ? WHERE id = ?"),
                    {SqlValue(DateTime::nowUtc()), SqlValue(chatId)});
}

// Stores the new last message and, if asked, raises the unread count in a single statement. Both
// texts take the same six values in the same order, so one argument list serves either; a new
// question mark must go into both.
void DatabaseSession::updateChatForArrival(const QString& chatId, const QString& lastMessageId,
                                           const QString& lastMessageText, const QString& lastMessageSenderId,
                                           const DateTime& lastMessageAt, bool countUnread)
{
    const QString sql = countUnread
                            ? QStringLiteral("UPDATE chats SET last_message_id = ?, last_message_text = ?, "
                                             "last_message_sender_id = ?, last_message_at = ?, updated_at = ?, "
                                             "unread_count = unread_count + 1 WHERE id = ?")
                            : QStringLiteral("UPDATE chats SET last_message_id = ?, last_message_text = ?, "
                                             "last_message_sender_id = ?, last_message_at = ?, updated_at = ? "
                                             "WHERE id = ?");
    // A preview never fails to store because of its length.
    const int changed = execute(sql, {SqlValue(lastMessageId), SqlValue(cutTo(lastMessageText, 200)),
                                      SqlValue(lastMessageSenderId), SqlValue(lastMessageAt),
                                      SqlValue(DateTime::nowUtc()), SqlValue(chatId)});
    if (changed > 0)
        m_changedTables.insert(m_chats.actualTableName());
}

int DatabaseSession::markChatAsRead(const QString& chatId)
{
    Logger::info(QStringLiteral("🗄️ DATABASE: markChatAsRead called for chat: ") + chatId);
    const DateTime now = DateTime::nowUtc();
    ChatsCompanion change;
    change.unreadCount = qint64(0);
    change.lastOpenedAt = now;
    change.updatedAt = now;
    const int updated = update(m_chats, change, m_chats.id.equals(chatId));
    Logger::info(QStringLiteral("✅ DATABASE: Updated %1 rows - unread count set to 0 for chat: ").arg(updated) + chatId);
    // Noted after the update, so a failing update leaves no entry, but an unknown chat that
    // matched no row is noted too. transaction removes the entry again if its body fails, and
    // takeReadChats hands the list over.
    m_readChats.append(chatId);
    return updated;
}

std::optional<User> DatabaseSession::getUserById(const QString& userId)
{
    return selectSingleOrNull(m_users, SelectQuery{.where = m_users.id.equals(userId)});
}

std::optional<User> DatabaseSession::getCurrentUser()
{
    return selectSingleOrNull(m_users, SelectQuery{.where = m_users.isCurrentUser.equals(true)});
}

void DatabaseSession::upsertUser(const UsersCompanion& row)
{
    insertOnConflictUpdate(m_users, row);
}
