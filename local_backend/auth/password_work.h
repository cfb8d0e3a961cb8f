#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>

namespace yorv::local {

// Runs password hashing on threads of its own, so that a sign-up or a
// sign-in never holds the thread that serves every other request. Results,
// and delayed calls, come back on the server's thread, and never after
// this object has gone.
class PasswordWork {
public:
    PasswordWork();
    ~PasswordWork();
    PasswordWork(const PasswordWork&) = delete;
    PasswordWork& operator=(const PasswordWork&) = delete;

    void hash(const QString& password, std::function<void(const QString& hash)> done);
    void verify(const QString& password, const QString& stored, std::function<void(bool matches)> done);
    // Calls `then` on the server's thread `ms` from now.
    void after(qint64 ms, std::function<void()> then);

private:
    // Declared before the pool: the pool, destroyed first, waits for its
    // work, whose results are posted to the context and dropped with it.
    QObject m_context;
    QThreadPool m_pool;
};

} // namespace yorv::local
