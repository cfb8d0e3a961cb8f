#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>

class AppDatabase;
struct TableChanges;

// The bookkeeping of one listener of a watched query: runs the query at the
// start and again after every committed change of the tables it reads. One
// run at a time; a change during a run makes one more run afterwards.
class QueryWatcher : public QObject {
    Q_OBJECT
public:
    using Runner = std::function<void(QueryWatcher* self)>;
    // The rows of the tracked table written since the last run began, or
    // whole: the change named no rows (a deletion, a bulk write, another
    // process's writes, the first run) and the query must run in full.
    struct Written {
        bool whole = true;
        QSet<qint64> rows;
    };

    QueryWatcher(AppDatabase* database, QStringList tables, QObject* context);
    void setRunner(Runner runner) { m_runner = std::move(runner); }
    // Keeps the rows of that table written between runs, for takeWritten.
    void trackRowsOf(const QString& table);
    // What was written since the last call (the runner's, as a run begins).
    Written takeWritten() { return std::exchange(m_written, Written{false, {}}); }
    void start();
    // Called by the runner when its run has delivered.
    void runFinished();
    // False once the listener's context object is gone or it was stopped.
    bool contextAlive() const { return !m_stopped && (!m_hadContext || m_context); }
    void stop()
    {
        m_stopped = true;
        deleteLater();
    }

private:
    void onTablesChanged(const QStringList& tables);
    void onRowsChanged(const TableChanges& changes);
    void runNow();

    AppDatabase* m_database;
    QStringList m_tables;
    QString m_trackedTable;
    Written m_written;
    // The notice of the tables came with the rows written (a job of this
    // process), not alone (another process's writes).
    bool m_rowsNoted = false;
    QPointer<QObject> m_context;
    bool m_hadContext = false;
    bool m_running = false;
    bool m_dirty = false;
    bool m_stopped = false;
    Runner m_runner;
};

// Ends its listener when destroyed or cancelled; movable, not copyable.
class StreamSubscription {
public:
    StreamSubscription() = default;
    explicit StreamSubscription(QueryWatcher* watcher) : m_watcher(watcher) {}
    StreamSubscription(StreamSubscription&& other) noexcept : m_watcher(other.m_watcher) { other.m_watcher.clear(); }
    StreamSubscription& operator=(StreamSubscription&& other) noexcept
    {
        if (this != &other) {
            cancel();
            m_watcher = other.m_watcher;
            other.m_watcher.clear();
        }
        return *this;
    }
    StreamSubscription(const StreamSubscription&) = delete;
    StreamSubscription& operator=(const StreamSubscription&) = delete;
    ~StreamSubscription() { cancel(); }

    void cancel()
    {
        if (m_watcher)
            m_watcher->stop();
        m_watcher.clear();
    }
    bool isActive() const { return !m_watcher.isNull(); }

private:
    QPointer<QueryWatcher> m_watcher;
};
