/*
 * Runs PBKDF2 work on a private pool and posts each result as a queued call to m_context, so
 * callbacks run from the event loop of the thread that object lives in.
 */
#include "auth/password_work.h"

#include "auth/password_hash.h"

#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace yorv::local {

PasswordWork::PasswordWork()
{
    // Half the cores: hashing never starves the serving thread.
    m_pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount() / 2));
}

PasswordWork::~PasswordWork()
{
    // Jobs that have not started are dropped and their callbacks never run. Running ones are
    // waited for, since they still post to m_context.
    m_pool.clear();
    m_pool.waitForDone();
}

void PasswordWork::hash(const QString& password, std::function<void(const QString&)> done)
{
    QObject* context = &m_context;
    m_pool.start([context, password, done = std::move(done)]() mutable {
        QString hashed = hashPassword(password);
        QMetaObject::invokeMethod(
            context, [done = std::move(done), hashed = std::move(hashed)] { done(hashed); }, Qt::QueuedConnection);
    });
}

void PasswordWork::verify(const QString& password, const QString& stored, std::function<void(bool)> done)
{
    QObject* context = &m_context;
    m_pool.start([context, password, stored, done = std::move(done)]() mutable {
        const bool matches = verifyPassword(password, stored);
        QMetaObject::invokeMethod(context, [done = std::move(done), matches] { done(matches); }, Qt::QueuedConnection);
    });
}

void PasswordWork::after(qint64 ms, std::function<void()> then)
{
    if (ms <= 0) {
        // Even a wait of zero goes through the event loop, so `then` never runs inside the
        // caller's own call.
        QMetaObject::invokeMethod(&m_context, std::move(then), Qt::QueuedConnection);
        return;
    }
    QTimer::singleShot(std::chrono::milliseconds(ms), &m_context, std::move(then));
}

} // namespace yorv::local
