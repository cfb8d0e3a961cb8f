/*
 * Runs a listener's query through its runner and repeats it when a watched table changes. Changes
 * that land during a run are folded into one more run, started by runFinished(). For a tracked
 * table the ids of written rows gather until the runner takes them, which needs rowsChanged to
 * arrive before tablesChanged.
 */
#include "database/query_stream.h"

#include "database/app_database.h"

QueryWatcher::QueryWatcher(AppDatabase* database, QStringList tables, QObject* context)
    : m_database(database), m_tables(std::move(tables)), m_context(context), m_hadContext(context != nullptr)
{
    connect(database, &AppDatabase::tablesChanged, this, &QueryWatcher::onTablesChanged);
    if (context)
        connect(context, &QObject::destroyed, this, &QueryWatcher::stop);
}

void QueryWatcher::trackRowsOf(const QString& table)
{
    m_trackedTable = table;
    connect(m_database, &AppDatabase::rowsChanged, this, &QueryWatcher::onRowsChanged);
}

void QueryWatcher::onRowsChanged(const TableChanges& changes)
{
    if (!changes.touches(m_trackedTable))
        return;
    m_rowsNoted = true;
    if (changes.deletedFrom.contains(m_trackedTable) || changes.untracked.contains(m_trackedTable)) {
        m_written.whole = true;
        return;
    }
    for (const qint64 rowid : changes.writtenRows.value(m_trackedTable))
        m_written.rows.insert(rowid);
}

void QueryWatcher::start()
{
    runNow();
}

void QueryWatcher::runNow()
{
    if (!contextAlive() || !m_runner)
        return;
    m_running = true;
    // Both flags are set before the runner is called, as it may call runFinished() before it
    // returns.
    m_dirty = false;
    m_runner(this);
}

void QueryWatcher::runFinished()
{
    m_running = false;
    if (m_dirty)
        runNow();
}

void QueryWatcher::onTablesChanged(const QStringList& tables)
{
    bool touches = false;
    for (const QString& t : tables)
        touches = touches || m_tables.contains(t);
    // The exchange clears the mark, so each notice of the tracked table needs its own rowsChanged
    // before it.
    if (!m_trackedTable.isEmpty() && tables.contains(m_trackedTable) && !std::exchange(m_rowsNoted, false))
        m_written.whole = true;
    if (!touches || !contextAlive())
        return;
    if (m_running)
        m_dirty = true;
    else
        runNow();
}
