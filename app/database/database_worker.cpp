#include "database/database_worker.h"

#include "database/disk_full_error.h"
#include "database/schema_migrator.h"
#include "platform/disk_space_notices.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutexLocker>

DatabaseWorker::DatabaseWorker(AppDatabase* database, std::function<QString()> resolvePath)
    : m_database(database), m_resolvePath(std::move(resolvePath))
{
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1); // the same thread for the life of the database
}

DatabaseWorker::~DatabaseWorker()
{
    m_pool.waitForDone();
    m_session.close();
}

void DatabaseWorker::post(std::function<void(DatabaseSession&)> job, JobMode mode, JobDone done)
{
    m_pool.start([this, job = std::move(job), mode, done = std::move(done)]() mutable {
        TableChanges changes;
        JobOutcome outcome = execute(job, mode, changes);
        deliver(std::move(changes), std::move(outcome), std::move(done));
    });
}

void DatabaseWorker::close()
{
    m_pool.start([this] {
        m_session.close();
        m_openAttempted = false;
        m_openError = nullptr;
        QMutexLocker lock(&m_pathMutex);
        m_path.clear();
    });
    m_pool.waitForDone();
}

QString DatabaseWorker::resolvedPath() const
{
    QMutexLocker lock(&m_pathMutex);
    return m_path;
}

void DatabaseWorker::ensureOpen()
{
    if (!m_openAttempted) {
        m_openAttempted = true;
        try {
            const QString path = m_resolvePath();
            {
                QMutexLocker lock(&m_pathMutex);
                m_path = path;
            }
            const QString folder = QFileInfo(path).absolutePath();
            if (!QDir().mkpath(folder))
                throw DatabaseException(QStringLiteral("Cannot create the folder of the database: ") + folder);
            m_session.open(path);
            SchemaMigrator migrator(m_session);
            migrator.applyPragmas();
            migrator.migrate(AppDatabase::schemaVersion);
        } catch (const DatabaseException& error) {
            // A full disk or another program holding the file passes: the
            // next job opens again (creation and upgrades run in one
            // transaction with their version, so they can run again).
            if (!isTransientDatabaseFailure(error)) {
                m_openError = std::current_exception();
            } else {
                m_session.close();
                m_openAttempted = false;
                throw;
            }
        } catch (...) {
            m_openError = std::current_exception();
        }
    }
    if (m_openError)
        std::rethrow_exception(m_openError);
}

JobOutcome DatabaseWorker::execute(const std::function<void(DatabaseSession&)>& job, JobMode mode,
                                   TableChanges& changes)
{
    JobOutcome outcome;
    try {
        ensureOpen();
    } catch (...) {
        outcome.error = std::current_exception();
        return outcome;
    }
    const bool inTransaction = mode != JobMode::statements;
    // The level of syncing is the connection's and cannot change inside a
    // transaction: raised for this one commit, then back to the store's own.
    const bool durable = mode == JobMode::durableTransaction;
    m_session.beginJob();
    try {
        if (durable)
            m_session.control(SchemaMigrator::synchronousPragma(true));
        if (inTransaction)
            m_session.control(QStringLiteral("BEGIN IMMEDIATE"));
        try {
            job(m_session);
            if (inTransaction) {
                m_session.throwIfTransactionLost();
                m_session.control(QStringLiteral("COMMIT"));
            }
        } catch (...) {
            if (inTransaction) {
                try {
                    m_session.control(QStringLiteral("ROLLBACK"));
                } catch (...) {
                }
                m_session.rollbackJobState();
            }
            throw;
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    if (durable) {
        try {
            m_session.control(SchemaMigrator::synchronousPragma(false));
        } catch (...) {
            // Left at the safer level; the next durable job sets it again.
        }
    }
    // Outside a transaction each statement has committed on its own, so what
    // changed before a failure is announced too.
    changes = m_session.takeChanges();
    outcome.readChats = m_session.takeReadChats();
    // Rows written: the disk had room for them (its failures are told where
    // they are raised).
    if (!outcome.error && !changes.tables.isEmpty())
        yorv::platform::DiskSpaceNotices::reportWritten();
    return outcome;
}

// A single event: the interface thread wakes once per job, and whoever waits
// for the job runs after the watched queries have heard of its changes.
// Dropped if the database is gone.
void DatabaseWorker::deliver(TableChanges changes, JobOutcome outcome, JobDone done)
{
    AppDatabase* database = m_database;
    QMetaObject::invokeMethod(
        database,
        [database, changes = std::move(changes), outcome = std::move(outcome), done = std::move(done)] {
            if (!changes.tables.isEmpty()) {
                emit database->rowsChanged(changes);
                emit database->tablesChanged(changes.tables);
            }
            if (done)
                done(outcome);
        },
        Qt::QueuedConnection);
}
