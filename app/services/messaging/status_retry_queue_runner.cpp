#include "services/messaging/status_retry_queue_runner.h"

#include "database/app_database.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {

const QString kObjectName = QStringLiteral("statusRetryQueueRunner");

// A timer set for an entry already due waits this long: a pass that could
// not move an entry on does not make the next one start at once.
constexpr qint64 kLeastWaitMs = 5000;

qint64 nowMs()
{
    return Clock::current()->now().toMSecsSinceEpoch();
}

} // namespace

StatusRetryQueueRunner& StatusRetryQueueRunner::of(AppDatabase& database)
{
    if (auto* runner = database.findChild<StatusRetryQueueRunner*>(kObjectName, Qt::FindDirectChildrenOnly))
        return *runner;
    return *new StatusRetryQueueRunner(database);
}

StatusRetryQueueRunner::StatusRetryQueueRunner(AppDatabase& database) : QObject(&database)
{
    setObjectName(kObjectName);
}

StatusRetryQueueRunner::~StatusRetryQueueRunner()
{
    // Whoever waits for a pass goes on, from the event loop rather than from
    // inside the store's destruction.
    QList<std::shared_ptr<CompletionSignal>> waiting = m_requested + m_covered;
    if (waiting.isEmpty())
        return;
    QTimer::singleShot(0, QCoreApplication::instance(), [waiting]() {
        for (const std::shared_ptr<CompletionSignal>& signal : waiting)
            signal->complete();
    });
}

QCoro::Task<void> StatusRetryQueueRunner::request(Pass pass)
{
    m_pass = std::move(pass);
    auto done = std::make_shared<CompletionSignal>();
    m_requested.append(done);
    if (!m_running)
        run();
    co_await *done;
}

QCoro::Task<void> StatusRetryQueueRunner::run()
{
    QPointer<StatusRetryQueueRunner> self(this);
    m_running = true;
    while (!m_requested.isEmpty()) {
        m_covered = std::exchange(m_requested, {});
        const Pass pass = m_pass;
        Outcome outcome;
        try {
            outcome = co_await pass(!m_passed);
        } catch (...) {
            // The pass logs its own failures; the entries stay for the next one.
        }
        if (!self)
            co_return;
        m_passed = m_passed || outcome.workedOff;
        arm(outcome.dueAt);
        const QList<std::shared_ptr<CompletionSignal>> covered = std::exchange(m_covered, {});
        for (const std::shared_ptr<CompletionSignal>& signal : covered)
            signal->complete();
        if (!self)
            co_return;
    }
    m_running = false;
}

void StatusRetryQueueRunner::expect(qint64 dueAt, Pass pass)
{
    if (m_timer && m_timer->isActive() && m_timerDueAt && *m_timerDueAt <= dueAt)
        return;
    m_pass = std::move(pass);
    arm(dueAt);
}

void StatusRetryQueueRunner::arm(std::optional<qint64> dueAt)
{
    m_timer.reset();
    m_timerDueAt.reset();
    if (!dueAt || !m_pass)
        return;
    const qint64 now = nowMs();
    const qint64 wait = *dueAt > now ? *dueAt - now : kLeastWaitMs;
    m_timerDueAt = now + wait;
    QPointer<StatusRetryQueueRunner> self(this);
    m_timer = Clock::current()->startTimer(std::chrono::milliseconds(wait), false, [self]() {
        if (self)
            self->request(self->m_pass);
    });
}
