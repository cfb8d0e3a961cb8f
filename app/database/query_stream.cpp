#include "database/query_stream.h"

#include "database/app_database.h"

QueryWatcher::QueryWatcher(AppDatabase* database, QStringList tables, QObject* context)
    : m_tables(std::move(tables)), m_context(context), m_hadContext(context != nullptr)
{
    connect(database, &AppDatabase::tablesChanged, this, &QueryWatcher::onTablesChanged);
    if (context)
        connect(context, &QObject::destroyed, this, &QueryWatcher::stop);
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
    if (!touches || !contextAlive())
        return;
    if (m_running)
        m_dirty = true;
    else
        runNow();
}
