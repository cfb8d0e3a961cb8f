#pragma once

#include <QCoroSignal>
#include <QCoroTask>
#include <QObject>

#include <chrono>

namespace yorv::backend::detail {

// A one-shot event coroutines can wait for (a refresh in flight, a reply).
class Completion : public QObject {
    Q_OBJECT

public:
    bool isDone() const { return m_done; }
    void finish()
    {
        if (m_done)
            return;
        m_done = true;
        emit done();
    }

    // True when finished, false when the wait timed out (negative: no limit).
    static QCoro::Task<bool> wait(Completion* completion, std::chrono::milliseconds timeout)
    {
        if (completion->isDone())
            co_return true;
        const auto result = co_await qCoro(completion, &Completion::done, timeout);
        co_return result.has_value() || completion->isDone();
    }

signals:
    void done();

private:
    bool m_done = false;
};

} // namespace yorv::backend::detail
