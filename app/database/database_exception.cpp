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
    return m_extendedCode == SQLITE_CONSTRAINT_UNIQUE || m_extendedCode == SQLITE_CONSTRAINT_PRIMARYKEY
           || m_message.contains(QLatin1String("UNIQUE constraint failed"));
}
