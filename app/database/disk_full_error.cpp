/*
 * Classifies failed SQLite operations by their codes, choosing the exception to throw and telling
 * later whether a caught one may pass by itself. Both sides reduce extended codes to primary ones.
 */
#include "database/disk_full_error.h"

#include "platform/disk_space_notices.h"

#include <sqlite3.h>

#include <cerrno>

bool isDiskFullCode(int extendedCode, int systemErrno)
{
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE, 778, gives 10,
    // SQLITE_IOERR.
    const int primary = extendedCode & 0xff;
    if (primary == SQLITE_FULL)
        return true;
    if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN)
        return false;
#ifdef EDQUOT
    if (systemErrno == EDQUOT)
        return true;
#endif
    return systemErrno == ENOSPC;
}

void throwDatabaseError(const QString& message, int sqliteCode, int extendedCode, int systemErrno)
{
    if (isDiskFullCode(extendedCode ? extendedCode : sqliteCode, systemErrno)) {
        // Told where it is raised: whoever catches it (a row's own
        // savepoint, say) may go on without passing it up.
        yorv::platform::DiskSpaceNotices::reportFull(message);
        throw DiskFullError(message, sqliteCode, extendedCode, systemErrno);
    }
    throw DatabaseException(message, sqliteCode, extendedCode);
}

bool isTransientDatabaseFailure(const DatabaseException& error)
{
    // Checked by type because a full disk can also surface as SQLITE_CANTOPEN, which the switch
    // does not list.
    if (dynamic_cast<const DiskFullError*>(&error))
        return true;
    switch ((error.extendedCode() ? error.extendedCode() : error.sqliteCode()) & 0xff) {
    case SQLITE_FULL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR: return true;
    default: return false;
    }
}
