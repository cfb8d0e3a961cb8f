#pragma once

#include "utils/completion_signal.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

// Per-key asynchronous locks, so that operations on one pending message never
// interleave at their waits, and per-key batched updates, so that a burst of
// state changes reaches the screen together once per frame.
class StateSynchronizationUtils {
public:
    using Update = std::function<void()>;
    static constexpr int kFlushIntervalMs = 16;

    static StateSynchronizationUtils& instance();

    // Runs the action while holding the key; a failure of the action is
    // passed on after the key has been released.
    template <typename Action>
    auto executeWithLock(QString key, Action action) -> std::invoke_result_t<Action&>
    {
        using Result = typename std::invoke_result_t<Action&>::value_type;
        while (m_locks.contains(key)) {
            const std::shared_ptr<CompletionSignal> holder = m_locks.value(key);
            co_await *holder;
        }
        const auto completion = std::make_shared<CompletionSignal>();
        m_locks.insert(key, completion);
        std::exception_ptr failure;
        if constexpr (std::is_void_v<Result>) {
            try {
                co_await action();
            } catch (...) {
                failure = std::current_exception();
            }
            release(key, completion);
            if (failure)
                std::rethrow_exception(failure);
        } else {
            std::optional<Result> result;
            try {
                result.emplace(co_await action());
            } catch (...) {
                failure = std::current_exception();
            }
            release(key, completion);
            if (failure)
                std::rethrow_exception(failure);
            co_return std::move(*result);
        }
    }

    // Queues the update for the key's next flush, 16 ms after the first
    // update of an idle key.
    void queueUpdate(const QString& key, Update update);

    bool isLocked(const QString& key) const { return m_locks.contains(key); }
    bool isScheduled(const QString& key) const { return m_scheduled.contains(key); }

private:
    StateSynchronizationUtils() = default;
    void release(const QString& key, const std::shared_ptr<CompletionSignal>& completion);
    void flush(const QString& key);

    QHash<QString, std::shared_ptr<CompletionSignal>> m_locks;
    QHash<QString, QList<Update>> m_queues;
    QSet<QString> m_scheduled;
    QObject m_timerContext; // flush timers die with the utils
};
