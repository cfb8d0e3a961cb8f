/*
 * Keeps a failed operation's message and SQLite codes, and sorts them into a unique-key clash or a
 * reason fit to show the user.
 */
#include "database/database_exception.h"

#include <sqlite3.h>

DatabaseException::DatabaseException(const QString& message, int sqliteCode, int extendedCode)
    : std::runtime_error(message.toStdString()),
      m_message(message),
      m_sqliteCode(sqliteCode),
      m_extendedCode(extendedCode)
{
}

bool DatabaseException::isUniqueViolation() const
{
    // The text is checked too, since an exception built without an extended code holds 0 there.
    return m_extendedCode == SQLITE_CONSTRAINT_UNIQUE || m_extendedCode == SQLITE_CONSTRAINT_PRIMARYKEY
           || m_message.contains(QLatin1String("UNIQUE constraint failed"));
}

QString DatabaseException::reasonForUser() const
{
    // The store turns extended result codes on: the primary code is the low byte.
    switch (m_sqliteCode & 0xff) {
    // With extended codes on, a busy snapshot arrives as 517, and 517 & 0xff is 5, SQLITE_BUSY.
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return QStringLiteral("the database is in use by another program");
    case SQLITE_FULL: return QStringLiteral("the disk is full");
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN: return QStringLiteral("the database cannot be written");
    case SQLITE_IOERR: return QStringLiteral("the disk could not be read or written");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return QStringLiteral("the database file is damaged");
    default: return m_message;
    }
}
