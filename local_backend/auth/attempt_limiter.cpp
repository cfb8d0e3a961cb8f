/*
 * Keeps one fixed window per key, opened by the key's first attempt and restarted in place once it
 * is over.
 */
#include "auth/attempt_limiter.h"

#include <algorithm>

namespace yorv::local {

bool AttemptLimiter::allow(const QString& key, qint64 nowMs)
{
    auto it = m_windows.find(key);
    if (it != m_windows.end() && nowMs - it->startMs >= m_windowMs)
        it->startMs = nowMs, it->count = 0;
    if (it == m_windows.end()) {
        // Expired windows are swept only when a new key finds the table full.
        if (m_windows.size() >= m_maxKeys)
            dropExpired(nowMs);
        if (m_windows.size() >= m_maxKeys)
            return false;
        it = m_windows.insert(key, Window{nowMs, 0});
    }
    if (it->count >= m_limit)
        return false;
    ++it->count;
    return true;
}

int AttemptLimiter::retryAfterSeconds(const QString& key, qint64 nowMs) const
{
    const auto it = m_windows.constFind(key);
    const qint64 leftMs = it == m_windows.constEnd() ? m_windowMs : it->startMs + m_windowMs - nowMs;
    // Rounds up, so 1 ms left gives 1 second and 1500 ms give 2.
    return static_cast<int>(std::max<qint64>(1, (leftMs + 999) / 1000));
}

void AttemptLimiter::dropExpired(qint64 nowMs)
{
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (nowMs - it->startMs >= m_windowMs)
            it = m_windows.erase(it);
        else
            ++it;
    }
}

} // namespace yorv::local
