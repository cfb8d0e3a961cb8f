#include "store/store.h"

#include "store/table_catalog.h"

#include <QDir>

namespace yorv::local {

namespace {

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
CREATE INDEX IF NOT EXISTS messages_conversation_idx ON messages(conversation_id, created_at);
)";

} // namespace

bool Store::open(const QString& dataDir, QString* error)
{
    m_dataDir = dataDir;
    if (!QDir().mkpath(dataDir)) {
        *error = QStringLiteral("cannot create data folder");
        return false;
    }
    if (!m_db.open(QDir(dataDir).filePath(QStringLiteral("backend.db")), error))
        return false;
    QString script;
    for (const TableDef& table : tableCatalog())
        script += createTableSql(table) + u'\n';
    script += QString::fromLatin1(kInternalSchema);
    return m_db.execScript(script, error);
}

bool Store::isMember(const QString& userId, const QString& conversationId)
{
    return m_db.scalar(QStringLiteral("SELECT 1 FROM participants WHERE user_id = ? AND conversation_id = ?"),
                       {userId, conversationId})
        .isValid();
}

bool Store::isContact(const QString& userId, const QString& otherId)
{
    return m_db.scalar(QStringLiteral("SELECT 1 FROM participants a JOIN participants b "
                                      "ON a.conversation_id = b.conversation_id "
                                      "WHERE a.user_id = ? AND b.user_id = ? LIMIT 1"),
                       {userId, otherId})
        .isValid();
}

} // namespace yorv::local
