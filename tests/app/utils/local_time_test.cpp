#include "utils/local_time.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Local time follows TZ; each test case runs in its own process.
void setZone(const char* zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

// The day and clock time as Qt's own local conversion gives them.
LocalTime::Parts qtLocal(qint64 msecs)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(msecs).toLocalTime();
    return {local.date(), local.time()};
}

} // namespace

// The same day and time as a QDateTime's local conversion, in zones with
// summer time, half hours and none, around midnight, a summer-time change
// and before 1970.
TEST(LocalTime, DaysAndTimesAreTheLocalConversions)
{
    const char* zones[] = {"Europe/Berlin", "America/St_Johns", "Asia/Kolkata", "UTC", "Pacific/Kiritimati"};
    const qint64 instants[] = {
        0,
        -1,                // 1969-12-31 23:59:59.999 UTC
        -86'400'001,       // a day and a millisecond before 1970
        1'711'846'799'999, // 2024-03-31 00:59:59.999 UTC, a millisecond before Berlin's clocks go forward
        1'711'846'800'000,
        1'704'067'199'500, // 2023-12-31 23:59:59.500 UTC
        1'767'261'909'123,
    };
    for (const char* zone : zones) {
        setZone(zone);
        for (const qint64 instant : instants) {
            SCOPED_TRACE(::testing::Message() << zone << " " << instant);
            const LocalTime::Parts ours = LocalTime::of(instant);
            const LocalTime::Parts qt = qtLocal(instant);
            EXPECT_EQ(ours.date, qt.date);
            EXPECT_EQ(ours.time, qt.time);
        }
    }
}

TEST(LocalTime, TodayIsTheLocalDayNow)
{
    setZone("Pacific/Kiritimati"); // fourteen hours ahead: often another day than UTC
    const QDate before = QDateTime::currentDateTime().date();
    const QDate today = LocalTime::today();
    const QDate after = QDateTime::currentDateTime().date();
    EXPECT_TRUE(today == before || today == after);
}
