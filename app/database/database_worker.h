#pragma once

#include "database/app_database.h"
#include "database/database_session.h"

#include <QMutex>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <exception>
#include <functional>

// The one thread that owns the connection. Jobs run one at a time in the
// order posted; the first one opens the file (folder, PRAGMAs, creation or
// upgrade). A failed opening is kept: every later job fails with it.
class DatabaseWorker {
public:
    DatabaseWorker(AppDatabase* database, std::function<QString()> resolvePath);
    ~DatabaseWorker();

    // Runs the job on the worker; done (may be empty) is called as
    // AppDatabase::postJob says.
    void post(std::function<void(DatabaseSession&)> job, JobMode mode, JobDone done);
    QString resolvedPath() const;
    // Runs after the jobs posted so far and closes the connection, waiting
    // for it; the next job opens the file anew, resolving its path again.
    void close();

private:
    JobOutcome execute(const std::function<void(DatabaseSession&)>& job, JobMode mode, TableChanges& changes);
    void ensureOpen();
    // One queued call to the interface thread: the notice of what changed,
    // then the job's outcome.
    void deliver(TableChanges changes, JobOutcome outcome, JobDone done);

    AppDatabase* m_database;
    std::function<QString()> m_resolvePath;
    QThreadPool m_pool;
    DatabaseSession m_session;
    bool m_openAttempted = false;
    std::exception_ptr m_openError;
    mutable QMutex m_pathMutex;
    QString m_path; // guarded: read from the interface thread
};
