/*
 * Answers version and thread-safety questions by asking the linked SQLite library at run time, and
 * hands the implementation out behind the platform's SqliteLibraries interface.
 */
#include "plugins/sqlite_libraries/linked_sqlite_libraries.h"

#include <sqlite3.h>

namespace yorv::plugins {

QString LinkedSqliteLibraries::version() const
{
    return QString::fromLatin1(sqlite3_libversion());
}

bool LinkedSqliteLibraries::isThreadSafe() const
{
    return sqlite3_threadsafe() != 0;
}

std::shared_ptr<platform::SqliteLibraries> createSystemSqliteLibraries()
{
    return std::make_shared<LinkedSqliteLibraries>();
}

} // namespace yorv::plugins
