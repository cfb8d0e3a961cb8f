#include "utils/local_time.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>

namespace LocalTime {

namespace {

// Has the C library read the zone again when a second has gone by since it
// last did.
void refreshZone()
{
    static std::atomic<qint64> lastRead{-1};
    const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    qint64 last = lastRead.load(std::memory_order_relaxed);
    if (last >= 0 && now - last < 1000)
        return;
    if (!lastRead.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
#ifdef Q_OS_WIN
    _tzset();
#else
    tzset();
#endif
}

} // namespace

Parts of(qint64 msecsSinceEpoch)
{
    refreshZone();
    // Whole seconds rounded down, so that instants before 1970 keep their
    // second and a millisecond part from 0 to 999.
    qint64 seconds = msecsSinceEpoch / 1000;
    int millis = static_cast<int>(msecsSinceEpoch % 1000);
    if (millis < 0) {
        --seconds;
        millis += 1000;
    }
    const std::time_t clock = static_cast<std::time_t>(seconds);
    std::tm local{};
#ifdef Q_OS_WIN
    const bool ok = localtime_s(&local, &clock) == 0;
#else
    const bool ok = localtime_r(&clock, &local) != nullptr;
#endif
    if (!ok) {
        // Out of the library's range: Qt's own conversion decides.
        const QDateTime fallback = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch).toLocalTime();
        return {fallback.date(), fallback.time()};
    }
    return {QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
            QTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), millis)};
}

QDate today()
{
    return of(QDateTime::currentMSecsSinceEpoch()).date;
}

QString shortDate(const QDate& day)
{
    return QLocale().toString(day, QLocale::ShortFormat);
}

} // namespace LocalTime
