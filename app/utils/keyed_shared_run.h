#pragma once

#include "utils/completion_signal.h"

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

// At most one run of a piece of work per key: a caller who finds a run for
// its key going awaits it and takes its answer, or its failure, instead of
// doing the work a second time. Once a run has ended, the next caller starts
// a new one. For the interface thread; the object outlives every run (the
// users keep it for the process).
template <class T>
class KeyedSharedRun {
public:
    KeyedSharedRun() = default;
    KeyedSharedRun(const KeyedSharedRun&) = delete;
    KeyedSharedRun& operator=(const KeyedSharedRun&) = delete;

    // `work()` gives the task of one run; it is called only when no run of
    // `key` is going. Taken by value, it lives as long as the run. Put the
    // returned task into a local before awaiting it: g++ 12 destroys a
    // capturing closure that is a temporary of the co_await expression twice.
    template <class Work>
    QCoro::Task<T> run(QString key, Work work)
    {
        if (const auto going = m_runs.constFind(key); going != m_runs.constEnd()) {
            const std::shared_ptr<Run> joined = *going;
            co_await joined->done;
            co_return joined->answer();
        }
        const auto own = std::make_shared<Run>();
        m_runs.insert(key, own);
        try {
            QCoro::Task<T> task = work();
            own->value.emplace(co_await std::move(task));
        } catch (...) {
            own->failure = std::current_exception();
        }
        // Out of the table before the waiters wake, so a caller that comes
        // after them starts afresh.
        m_runs.remove(key);
        own->done.complete();
        co_return own->answer();
    }

    bool isRunning(const QString& key) const { return m_runs.contains(key); }

private:
    struct Run {
        CompletionSignal done;
        std::optional<T> value;
        std::exception_ptr failure;

        T answer() const
        {
            if (failure)
                std::rethrow_exception(failure);
            return *value;
        }
    };

    QHash<QString, std::shared_ptr<Run>> m_runs;
};
