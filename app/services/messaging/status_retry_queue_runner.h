#pragma once

#include "utils/clock.h"
#include "utils/completion_signal.h"

#include <QCoroTask>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class AppDatabase;

// The one work-off of a store's status retry queue, however many queue
// services share the store: one pass at a time (a request while a pass runs
// makes one more pass after it, however many requests came), and one timer
// for the earliest entry due. It lives as long as its store.
class StatusRetryQueueRunner : public QObject {
    Q_OBJECT
public:
    // What a pass did: whether it could work the queue off at all (a
    // connection, the store's account signed in), and when the earliest
    // entry left is due (epoch milliseconds), or none when no timer should
    // wait for it (nothing queued, no connection, nobody signed in).
    struct Outcome {
        bool workedOff = false;
        std::optional<qint64> dueAt;
    };
    // One pass over the due entries; `firstPass` until one has worked the
    // queue off on this store in this process.
    using Pass = std::function<QCoro::Task<Outcome>(bool firstPass)>;

    // The runner of that store, made on first use.
    static StatusRetryQueueRunner& of(AppDatabase& database);

    explicit StatusRetryQueueRunner(AppDatabase& database);
    ~StatusRetryQueueRunner() override;

    // Completes once a pass that started after this call has ended.
    QCoro::Task<void> request(Pass pass);
    // The timer waits no longer than until `dueAt` (epoch milliseconds).
    void expect(qint64 dueAt, Pass pass);
    // Whether a pass runs now.
    bool running() const { return m_running; }

private:
    QCoro::Task<void> run();
    void arm(std::optional<qint64> dueAt);

    Pass m_pass;
    bool m_running = false;
    bool m_passed = false; // a pass worked the queue off on this store in this process
    QList<std::shared_ptr<CompletionSignal>> m_requested; // for the next pass
    QList<std::shared_ptr<CompletionSignal>> m_covered;   // by the pass running
    std::unique_ptr<ClockTimer> m_timer;
    std::optional<qint64> m_timerDueAt;
};
