#pragma once

#include <QHash>
#include <QString>

namespace yorv::local {

// Counts attempts per key in fixed windows: at most `limit` per window. The
// table of keys is bounded; when it is full of live windows, new keys are
// refused, so a flood of made-up keys cannot grow it.
class AttemptLimiter {
public:
    AttemptLimiter(int limit, qint64 windowMs, int maxKeys = 10000)
        : m_limit(limit), m_windowMs(windowMs), m_maxKeys(maxKeys) {}

    // Counts one attempt of `key` at `nowMs`; false when it is over the limit.
    bool allow(const QString& key, qint64 nowMs);
    // Seconds until `key` may try again (at least 1).
    int retryAfterSeconds(const QString& key, qint64 nowMs) const;

private:
    struct Window {
        qint64 startMs = 0;
        int count = 0;
    };
    void dropExpired(qint64 nowMs);

    int m_limit;
    qint64 m_windowMs;
    int m_maxKeys;
    QHash<QString, Window> m_windows;
};

} // namespace yorv::local
