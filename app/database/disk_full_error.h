#pragma once

#include "database/database_exception.h"

// A store operation that failed because the disk holding the file has no
// room left: SQLite's SQLITE_FULL, or a file operation (a write, a sync, the
// growth of the shared-memory index) whose system error is ENOSPC or
// EDQUOT. Caught as any DatabaseException; told apart by its type.
class DiskFullError final : public DatabaseException {
public:
    DiskFullError(const QString& message, int sqliteCode, int extendedCode, int systemErrno)
        : DatabaseException(message, sqliteCode, extendedCode), m_systemErrno(systemErrno)
    {
    }
    int systemErrno() const { return m_systemErrno; }

private:
    int m_systemErrno;
};

// Whether SQLite's codes and the system's error of a failed operation mean
// that the disk is full.
bool isDiskFullCode(int extendedCode, int systemErrno);

// Throws a DiskFullError when the codes say the disk is full, else a
// DatabaseException.
[[noreturn]] void throwDatabaseError(const QString& message, int sqliteCode, int extendedCode, int systemErrno);

// A failure that may pass by itself (a full disk, another program holding
// the file, a failed read or write): an opening that failed so is tried
// again by the next job.
bool isTransientDatabaseFailure(const DatabaseException& error);
