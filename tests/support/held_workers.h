#pragma once

#include <QSemaphore>
#include <QThreadPool>

namespace yorv::test {

// Keeps a pool's threads busy until released, so work handed to it waits in
// its queue: a test can look at the state a view shows while its work runs,
// however fast the machine would finish it. Never Qt's shared pool: its
// drawing waits on those threads.
class HeldWorkers {
public:
    explicit HeldWorkers(QThreadPool& pool) : m_pool(pool), m_previousMax(pool.maxThreadCount())
    {
        m_pool.setMaxThreadCount(1);
        m_pool.start([this] { m_release.acquire(); });
    }
    ~HeldWorkers()
    {
        release();
        m_pool.waitForDone();
        m_pool.setMaxThreadCount(m_previousMax);
    }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;

    void release()
    {
        if (m_held) {
            m_held = false;
            m_release.release();
        }
    }

private:
    QThreadPool& m_pool;
    int m_previousMax;
    bool m_held = true;
    QSemaphore m_release;
};

} // namespace yorv::test
