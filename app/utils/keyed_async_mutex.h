/*
 * Declares a table of mutexes by key and the move-only guard that holds one of them; destroying
 * the guard unlocks it and lets the table forget an idle key.
 */
#pragma once

#include "utils/async_mutex.h"

#include <QHash>
#include <QString>

#include <memory>

// One AsyncMutex per key, kept only while someone holds or awaits it.
class KeyedAsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(KeyedAsyncMutex* owner, QString key, std::shared_ptr<AsyncMutex> mutex,
              AsyncMutex::Guard guard);
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) noexcept;
        ~Guard() { unlock(); }
        void unlock();

    private:
        // Null when the guard holds nothing. Not owning, so the table must outlive its guards.
        KeyedAsyncMutex* m_owner = nullptr;
        QString m_key;
        std::shared_ptr<AsyncMutex> m_mutex;
        AsyncMutex::Guard m_guard;
    };

    QCoro::Task<Guard> lock(QString key);
    bool isLocked(const QString& key) const;
    qsizetype keyCount() const { return m_mutexes.size(); }

private:
    void forgetIfIdle(const QString& key);

    QHash<QString, std::shared_ptr<AsyncMutex>> m_mutexes;
};
