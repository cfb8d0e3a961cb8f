/*
 * Prepares the data folder and its database at start, and answers small questions about accounts,
 * sessions and who shares a conversation. open() works in a fixed order: it closes folder and
 * files to other users, opens the database, creates the tables, looks for clashing user names and
 * only then builds the caseless indexes. The first step that reports failure ends it with a
 * message. The queries after it use the same connection and take the existence of a row as their
 * answer.
 */
#include "store/store.h"

#include "store/table_catalog.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yorv::local {

namespace {

// Runs at every start, so each statement must tolerate what already exists; a column added to a
// CREATE TABLE here does not reach a database that has that table. The last three indexes are on
// tables not created here, so the script has to follow the catalog's. The key on (bucket, name) is
// what lets an object name occur only once in a bucket.
const char* const kInternalSchema = R"(
CREATE TABLE IF NOT EXISTS auth_users (
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  user_metadata TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  last_sign_in_at INTEGER);
CREATE TABLE IF NOT EXISTS auth_sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, current_token TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS auth_refresh_tokens (
  token TEXT PRIMARY KEY, session_id TEXT NOT NULL, parent TEXT, revoked_at INTEGER,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS storage_objects (
  bucket TEXT NOT NULL, name TEXT NOT NULL, id TEXT NOT NULL, owner TEXT, content_type TEXT NOT NULL,
  size INTEGER NOT NULL, file TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  PRIMARY KEY (bucket, name));
CREATE INDEX IF NOT EXISTS participants_user_idx ON participants(user_id);
CREATE INDEX IF NOT EXISTS user_public_keys_user_idx ON user_public_keys(user_id);
CREATE INDEX IF NOT EXISTS messages_conversation_idx ON messages(conversation_id, created_at);
)";

// Live refresh tokens, password hashes, stored objects and the keys:
// readable by the owner only. A folder an older version (or a script's
// mkdir) left open is tightened too.
bool makePrivateFolder(const QString& path)
{
    // mkpath() also succeeds for a folder that exists, and the mode of a new one depends on the
    // umask, so the mode is set explicitly in both cases.
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), S_IRWXU) == 0;
}

// Takes the group and other bits off the files directly in a folder (a
// log a script wrote there, files of an older version); links are left as
// they are.
void tightenFilesIn(const QString& folder)
{
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat status {};
        // lstat() looks at a link itself, not its target, and S_ISREG then drops it. A file of
        // mode 0644 has 044 left under the mask 077 and becomes 0600; one already at 0600 is not
        // touched.
        if (::lstat(path.constData(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) != 0)
            ::chmod(path.constData(), status.st_mode & 07700);
    }
}

bool makePrivateFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // The mode given here applies only to a file that open() creates; an existing one keeps its
    // contents and its mode, which is why fchmod() follows.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    const bool tightened = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ::close(fd);
    return tightened;
}

} // namespace

bool Store::open(const QString& dataDir, QString* error)
{
    m_dataDir = dataDir;
    if (!makePrivateFolder(dataDir)) {
        *error = QStringLiteral("cannot create data folder");
        return false;
    }
    const QString dbPath = QDir(dataDir).filePath(QStringLiteral("backend.db"));
    // SQLite gives its -wal and -shm files the database file's mode.
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        // The database file is created if missing, the other two only tightened when an earlier
        // run left them. This must stay before m_db.open(): closing any descriptor of a file drops
        // the process's POSIX locks on it, and SQLite relies on those.
        if ((suffix.isEmpty() || QFile::exists(dbPath + suffix)) && !makePrivateFile(dbPath + suffix)) {
            *error = QStringLiteral("cannot create the database file");
            return false;
        }
    }
    if (!m_db.open(dbPath, error))
        return false;
    tightenFilesIn(dataDir);
    const QString objects = QDir(dataDir).filePath(QStringLiteral("objects"));
    // A missing folder is no error, since objectsDir() makes it when it is first needed.
    if (QDir(objects).exists()) {
        ::chmod(QFile::encodeName(objects).constData(), S_IRWXU);
        tightenFilesIn(objects);
    }
    QString script;
    for (const TableDef& table : tableCatalog())
        script += createTableSql(table) + u'\n';
    script += QString::fromLatin1(kInternalSchema);
    if (!m_db.execScript(script, error))
        return false;
    // Needs the profiles table, so it comes after the script.
    if (const QString clashes = userNamesClashingInCase(); !clashes.isEmpty()) {
        *error = QStringLiteral("profiles hold user names that differ only in case (%1): rename or remove all but "
                                "one of each, then start again")
                     .arg(clashes);
        return false;
    }
    return m_db.execScript(createCaselessIndexesSql(), error);
}

// Rows an older version let in, which the unique index on lower(username)
// cannot stand beside. Which one keeps the name is the owner's decision, so
// the start stops and nothing is changed.
QString Store::userNamesClashingInCase()
{
    // Each group holds the spellings of one name, so "Anna" and "anna" are reported together,
    // joined by " / ". At most ten groups are listed, to keep the message short; more may turn up
    // at the next start.
    const QueryResult clashes = m_db.run(QStringLiteral(
        "SELECT group_concat(username, ' / ') FROM (SELECT username FROM profiles ORDER BY username) "
        "GROUP BY lower(username) HAVING count(*) > 1 LIMIT 10"));
    QStringList groups;
    for (const QVariantList& row : clashes.rows)
        groups.append(row.value(0).toString());
    return groups.join(QStringLiteral("; "));
}

// Creates the folder on demand and sets its mode again on each call. An empty result means it
// could not be made private, and nothing should be written then.
QString Store::objectsDir()
{
    const QString path = QDir(m_dataDir).filePath(QStringLiteral("objects"));
    return makePrivateFolder(path) ? path : QString();
}

// The query selects a constant, so a valid value means that a row exists; no row and a failed
// query both count as no.
bool Store::isMember(const QString& userId, const QString& conversationId)
{
    return m_db.scalar(QStringLiteral("SELECT 1 FROM participants WHERE user_id = ? AND conversation_id = ?"),
                       {userId, conversationId})
        .isValid();
}

// Joins participants with itself to find one conversation holding both users. If c1 holds u1 and
// u2, they are contacts of each other; u3, who is only in c2, is not a contact of u1.
bool Store::isContact(const QString& userId, const QString& otherId)
{
    return m_db.scalar(QStringLiteral("SELECT 1 FROM participants a JOIN participants b "
                                      "ON a.conversation_id = b.conversation_id "
                                      "WHERE a.user_id = ? AND b.user_id = ? LIMIT 1"),
                       {userId, otherId})
        .isValid();
}

// Lowercased so that callers can compare it without regard to how it was stored; empty when there
// is no such account.
QString Store::accountEmail(const QString& userId)
{
    const QVariant email = m_db.scalar(QStringLiteral("SELECT email FROM auth_users WHERE id = ?"), {userId});
    return email.isValid() ? email.toString().toLower() : QString();
}

bool Store::isLiveSession(const QString& userId, const QString& sessionId)
{
    // Both ids must match one row, so a session of another user does not count, and deleting the
    // row ends the session at the next check. An empty session id is refused without a query.
    return !sessionId.isEmpty()
           && m_db.scalar(QStringLiteral("SELECT 1 FROM auth_sessions WHERE id = ? AND user_id = ?"),
                          {sessionId, userId})
                  .isValid();
}

} // namespace yorv::local
