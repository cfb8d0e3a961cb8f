#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class AppDatabase;

// The bookkeeping of one listener of a watched query: runs the query at the
// start and again after every committed change of the tables it reads. One
// run at a time; a change during a run makes one more run afterwards.
class QueryWatcher : public QObject {
    Q_OBJECT
public:
    using Runner = std::function<void(QueryWatcher* self)>;

    QueryWatcher(AppDatabase* database, QStringList tables, QObject* context);
    void setRunner(Runner runner) { m_runner = std::move(runner); }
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
    void runNow();

    QStringList m_tables;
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
