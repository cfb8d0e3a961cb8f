/*
 * Keeps transfer records in one SQLite table so that tasks, their states and their reported marks
 * can be read back later. The constructor opens the file and creates the table; the other methods
 * each prepare a statement, bind their values and run it. The task itself is stored as JSON
 * through taskToJson and taskFromJson, while state, retries left, last answer and mark have
 * columns of their own, so updates leave the JSON alone. A row is written by put and changed by
 * setState, which clears the mark that markReported sets. prune deletes only rows that have both
 * the mark and a final state.
 */
#include "plugins/transfer_queue/transfer_task_store.h"

#include "platform/platform_error.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <sqlite3.h>

#include <memory>

namespace yorv::plugins {

using platform::TransferRecord;
using platform::TransferState;
using platform::TransferTask;

namespace {

// Finalizes the statement on every way out, also when fail() throws. It matters for closing too:
// sqlite3_close refuses while a statement is still open.
struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// SQLite's own words; a full disk ("database or disk is full") is DiskFull.
[[noreturn]] void fail(sqlite3* db, const std::string& text)
{
    // The extended code holds the primary code in its low byte. SQLITE_IOERR_WRITE is 778, for
    // example, and 778 & 0xff gives 10, SQLITE_IOERR, so it is General; only a low byte equal to
    // SQLITE_FULL becomes DiskFull. The exception still carries the whole extended code.
    const int code = sqlite3_extended_errcode(db);
    const auto kind = (code & 0xff) == SQLITE_FULL ? platform::PlatformError::Kind::DiskFull
                                                   : platform::PlatformError::Kind::General;
    throw platform::PlatformError(kind, "Transfer store: " + text, code);
}

Statement prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        fail(db, sqlite3_errmsg(db));
    // Ownership starts here; when preparing fails, SQLite leaves raw null, so the throw above has
    // nothing to free.
    return Statement(raw);
}

void bindText(sqlite3_stmt* statement, int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, which is needed because utf8
    // is gone when this function returns. The length is counted in UTF-8 bytes, not in QString
    // characters.
    sqlite3_bind_text(statement, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
}

QString columnText(sqlite3_stmt* statement, int index)
{
    // The text is fetched before its byte count, since sqlite3_column_text may convert the value
    // and the count must belong to the UTF-8 form. A NULL column gives a null QString.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(statement, index)) : QString();
}

void step(sqlite3* db, sqlite3_stmt* statement)
{
    // For statements that return no rows: anything but SQLITE_DONE throws, a row included. That is
    // why find() and all() call sqlite3_step themselves.
    if (sqlite3_step(statement) != SQLITE_DONE)
        fail(db, sqlite3_errmsg(db));
}

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// readRow() takes these columns by position, 0 to 5, so the list and the indexes there must change
// together.
constexpr const char* kSelect =
    "SELECT task_json, state, retries_left, http_status, reason, reported FROM transfer_tasks";

// Gives nullopt when the JSON or the state name cannot be read back; find() then answers as for an
// unknown id, and all() leaves the row out.
std::optional<StoredTransfer> readRow(sqlite3_stmt* statement)
{
    const std::optional<TransferTask> task = TransferTaskStore::taskFromJson(columnText(statement, 0));
    const auto state = platform::transferStateFromName(columnText(statement, 1));
    if (!task || !state)
        return std::nullopt;
    StoredTransfer stored;
    stored.record.task = *task;
    stored.record.state = *state;
    // The retries still left come from the column that setState() updates; task.retries inside the
    // JSON stays as put() stored it.
    stored.record.retriesLeft = sqlite3_column_int(statement, 2);
    stored.record.httpStatus = sqlite3_column_int(statement, 3);
    stored.record.reason = columnText(statement, 4);
    stored.reported = sqlite3_column_int(statement, 5) != 0;
    return stored;
}

} // namespace

TransferTaskStore::TransferTaskStore(QString filePath) : m_filePath(std::move(filePath))
{
    if (sqlite3_open_v2(m_filePath.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr)
        != SQLITE_OK) {
        // A failed open can still leave a handle that carries the error and has to be closed. The
        // message belongs to that handle, so it is copied before the close; a null handle means
        // there was no memory for one.
        const std::string error = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw platform::PlatformError("Cannot open the transfer store: " + error);
    }
    // When another connection holds a lock, SQLite retries for up to 5 seconds before it reports
    // the file as busy.
    sqlite3_busy_timeout(m_db, 5000);
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode this level keeps the database consistent after a power cut, though the last
    // commits may be lost; in return, a commit need not wait for a sync.
    exec("PRAGMA synchronous=NORMAL");
    // A table that is already there is kept as it is, so a column added here does not reach files
    // created earlier.
    exec("CREATE TABLE IF NOT EXISTS transfer_tasks ("
         "task_id TEXT PRIMARY KEY NOT NULL, task_json TEXT NOT NULL, state TEXT NOT NULL, "
         "retries_left INTEGER NOT NULL, http_status INTEGER NOT NULL DEFAULT 0, reason TEXT, "
         "reported INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)");
}

TransferTaskStore::~TransferTaskStore()
{
    sqlite3_close(m_db);
}

void TransferTaskStore::exec(const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is copied before sqlite3_free releases it, and fail() throws only after
        // that, so the buffer is not leaked.
        const std::string text = error ? error : "unknown error";
        sqlite3_free(error);
        fail(m_db, text);
    }
}

// A put for a known id replaces the whole row, created_at included, so all() orders a task by its
// latest put. Both times take the same value of now.
void TransferTaskStore::put(const TransferRecord& record, bool reported)
{
    Statement statement = prepare(m_db,
                                  "INSERT OR REPLACE INTO transfer_tasks (task_id, task_json, state, retries_left, "
                                  "http_status, reason, reported, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?)");
    const qint64 now = nowMs();
    bindText(statement.get(), 1, record.task.taskId);
    bindText(statement.get(), 2, taskToJson(record.task));
    bindText(statement.get(), 3, platform::transferStateName(record.state));
    sqlite3_bind_int(statement.get(), 4, record.retriesLeft);
    sqlite3_bind_int(statement.get(), 5, record.httpStatus);
    bindText(statement.get(), 6, record.reason);
    sqlite3_bind_int(statement.get(), 7, reported ? 1 : 0);
    sqlite3_bind_int64(statement.get(), 8, now);
    sqlite3_bind_int64(statement.get(), 9, now);
    step(m_db, statement.get());
}

// Clears the reported mark in the same UPDATE that stores the state, so a new state is not seen
// with the mark of the old one. The JSON and created_at stay. An unknown id matches no row, which
// is not an error.
void TransferTaskStore::setState(const QString& taskId, TransferState state, int retriesLeft, int httpStatus,
                                 const QString& reason)
{
    Statement statement = prepare(m_db,
                                  "UPDATE transfer_tasks SET state = ?, retries_left = ?, http_status = ?, reason = ?, "
                                  "reported = 0, updated_at = ? WHERE task_id = ?");
    bindText(statement.get(), 1, platform::transferStateName(state));
    sqlite3_bind_int(statement.get(), 2, retriesLeft);
    sqlite3_bind_int(statement.get(), 3, httpStatus);
    bindText(statement.get(), 4, reason);
    sqlite3_bind_int64(statement.get(), 5, nowMs());
    bindText(statement.get(), 6, taskId);
    step(m_db, statement.get());
}

void TransferTaskStore::markReported(const QString& taskId)
{
    // updated_at is left alone on purpose of the age rule in prune(): the age counts from the last
    // put() or setState(), not from the report.
    Statement statement = prepare(m_db, "UPDATE transfer_tasks SET reported = 1 WHERE task_id = ?");
    bindText(statement.get(), 1, taskId);
    step(m_db, statement.get());
}

std::optional<StoredTransfer> TransferTaskStore::find(const QString& taskId) const
{
    // The joined string is a temporary that lives until prepare() has returned, which is long
    // enough because SQLite keeps its own copy of the SQL.
    Statement statement = prepare(m_db, (std::string(kSelect) + " WHERE task_id = ?").c_str());
    bindText(statement.get(), 1, taskId);
    if (sqlite3_step(statement.get()) != SQLITE_ROW)
        return std::nullopt;
    return readRow(statement.get());
}

QList<StoredTransfer> TransferTaskStore::all() const
{
    // task_id settles the order of tasks created in the same millisecond, so the result is the
    // same from call to call.
    Statement statement = prepare(m_db, (std::string(kSelect) + " ORDER BY created_at, task_id").c_str());
    QList<StoredTransfer> rows;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        if (std::optional<StoredTransfer> row = readRow(statement.get()))
            rows.append(*row);
    }
    return rows;
}

void TransferTaskStore::prune(int maxAgeDays)
{
    // The literals must match the names that transferStateName() writes into the column. A final
    // task that was not reported stays however old it is.
    Statement statement = prepare(m_db,
                                  "DELETE FROM transfer_tasks WHERE reported = 1 AND state IN "
                                  "('complete','failed','canceled','notFound') AND updated_at < ?");
    // The cast comes first so that the product is computed in 64 bits: 30 days are 2,592,000,000
    // ms, more than a 32-bit int can hold. With 7 days, rows last updated more than 604,800,000 ms
    // ago go.
    sqlite3_bind_int64(statement.get(), 1, nowMs() - qint64(maxAgeDays) * 24 * 3600 * 1000);
    step(m_db, statement.get());
}

// The keys are the stored format: taskFromJson() looks up the same strings, so renaming one makes
// rows already written lose that value. The URL is written fully encoded because it is parsed in
// strict mode on the way back. maxBytes goes through a double, which is exact up to 2^53.
QString TransferTaskStore::taskToJson(const TransferTask& task)
{
    QJsonObject headers;
    for (auto it = task.headers.cbegin(); it != task.headers.cend(); ++it)
        headers.insert(it.key(), it.value());
    const QJsonObject object{
        {QStringLiteral("taskId"), task.taskId},
        {QStringLiteral("kind"), platform::transferKindName(task.kind)},
        {QStringLiteral("url"), task.url.toString(QUrl::FullyEncoded)},
        {QStringLiteral("method"), task.method},
        {QStringLiteral("directory"), task.directory},
        {QStringLiteral("filename"), task.filename},
        {QStringLiteral("headers"), headers},
        {QStringLiteral("group"), task.group},
        {QStringLiteral("priority"), task.priority},
        {QStringLiteral("retries"), task.retries},
        {QStringLiteral("requiresWiFi"), task.requiresWiFi},
        {QStringLiteral("allowPause"), task.allowPause},
        {QStringLiteral("updatesProgress"), task.updatesProgress},
        {QStringLiteral("displayName"), task.displayName},
        {QStringLiteral("metaData"), task.metaData},
        {QStringLiteral("maxBytes"), double(task.maxBytes)},
    };
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Malformed text parses to an empty object, whose taskId is empty, so the result is nullopt and
// not a half-filled task. An unknown kind is refused as well.
std::optional<TransferTask> TransferTaskStore::taskFromJson(const QString& json)
{
    const QJsonObject object = QJsonDocument::fromJson(json.toUtf8()).object();
    const auto kind = platform::transferKindFromName(object.value(QStringLiteral("kind")).toString());
    if (!kind || object.value(QStringLiteral("taskId")).toString().isEmpty())
        return std::nullopt;
    TransferTask task;
    task.taskId = object.value(QStringLiteral("taskId")).toString();
    task.kind = *kind;
    task.url = QUrl(object.value(QStringLiteral("url")).toString(), QUrl::StrictMode);
    task.method = object.value(QStringLiteral("method")).toString();
    task.directory = object.value(QStringLiteral("directory")).toString();
    task.filename = object.value(QStringLiteral("filename")).toString();
    const QJsonObject headers = object.value(QStringLiteral("headers")).toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it)
        task.headers.insert(it.key(), it.value().toString());
    task.group = object.value(QStringLiteral("group")).toString();
    // A missing key takes the default given here: priority 5, retries 0, updatesProgress true. The
    // other flags fall back to false and the texts to empty, so JSON that lacks such a key still
    // loads.
    task.priority = object.value(QStringLiteral("priority")).toInt(5);
    task.retries = object.value(QStringLiteral("retries")).toInt(0);
    task.requiresWiFi = object.value(QStringLiteral("requiresWiFi")).toBool();
    task.allowPause = object.value(QStringLiteral("allowPause")).toBool();
    task.updatesProgress = object.value(QStringLiteral("updatesProgress")).toBool(true);
    task.displayName = object.value(QStringLiteral("displayName")).toString();
    task.metaData = object.value(QStringLiteral("metaData")).toString();
    task.maxBytes = static_cast<qint64>(object.value(QStringLiteral("maxBytes")).toDouble(0));
    return task;
}

} // namespace yorv::plugins
