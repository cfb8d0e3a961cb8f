/*
 * Checks how DateTime values turn into SQL text and back, including the UTC flag and the offset of
 * local values. Results of toLocal depend on the process's time zone, so tests that expect a
 * certain offset call setZone before converting.
 */
#include "database/date_time.h"
#include "database/database_exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Local time follows TZ; each test case runs in its own process.
void setZone(const char* zone)
{
    // POSIX zone strings count the offset westwards, so "IST-05:30" is five and a half hours ahead
    // of UTC and "EST+05" is five behind. The tzset call makes the C library take up the new
    // value.
    setenv("TZ", zone, 1);
    tzset();
}

} // namespace

TEST(StoreDateTime, UtcTextHasMillisecondsAndMicrosecondsWhenPresent)
{
    // With no microseconds the fraction has three digits. With 7 ms and 42 µs it has six: 007
    // followed by 042.
    EXPECT_EQ(DateTime::utc(2024, 2, 29, 23, 59, 58, 7).toSqlText(), QStringLiteral("2024-02-29T23:59:58.007Z"));
    EXPECT_EQ(DateTime::utc(2024, 2, 29, 23, 59, 58, 7, 42).toSqlText(),
              QStringLiteral("2024-02-29T23:59:58.007042Z"));
    // One millisecond before the epoch, so the count is negative (-1000 µs) and the fields must
    // still come out as .999 of the previous second.
    EXPECT_EQ(DateTime::utc(1969, 12, 31, 23, 59, 59, 999).toSqlText(), QStringLiteral("1969-12-31T23:59:59.999Z"));
    EXPECT_EQ(DateTime::utc(2024, 2, 29, 23, 59, 58, 7).toString(), QStringLiteral("2024-02-29 23:59:58.007Z"));
}

TEST(StoreDateTime, TextsReadBackAsTheSameValue)
{
    setZone("IST-05:30");
    const DateTime values[] = {
        DateTime::utc(2024, 1, 1),
        DateTime::utc(2031, 7, 15, 8, 30, 1, 999, 1),
        DateTime::utc(2024, 6, 1, 12).toLocal(),
        DateTime::fromMicrosecondsSinceEpoch(1718000000123456, false),
    };
    for (const DateTime& v : values) {
        const QString text = v.toSqlText();
        const DateTime back = DateTime::fromSqlText(text);
        EXPECT_EQ(back, v) << text.toStdString();
        EXPECT_EQ(back.isUtc(), v.isUtc());
    }
    // 12:00 UTC plus 5:30 gives 17:30, and the local form has a space before the offset.
    EXPECT_EQ(DateTime::utc(2024, 6, 1, 12).toLocal().toSqlText(), QStringLiteral("2024-06-01T17:30:00.000 +05:30"));
}

TEST(StoreDateTime, ReadsDefaultAndOffsetForms)
{
    // A zone other than UTC makes the next check meaningful: read as local time, 07:08:09 would be
    // 12:08:09 UTC and not match.
    setZone("EST+05");
    // The database's own default time is UTC.
    const DateTime def = DateTime::fromSqlText(QStringLiteral("2024-05-06 07:08:09"));
    EXPECT_TRUE(def.isUtc());
    EXPECT_EQ(def, DateTime::utc(2024, 5, 6, 7, 8, 9));
    struct Case {
        const char* text;
        DateTime instant;
    };
    const DateTime noonUtc = DateTime::utc(2024, 5, 6, 12);
    // All four name the same instant: 17:30 less 5:30 and 07:00 plus 5:00 are both 12:00 UTC. The
    // offset may follow a space, lack its colon or give hours only.
    const Case cases[] = {
        {"2024-05-06T17:30:00.000 +05:30", noonUtc},
        {"2024-05-06T17:30:00.000+05:30", noonUtc},
        {"2024-05-06T17:30:00+0530", noonUtc},
        {"2024-05-06T07:00:00.000 -05", noonUtc},
    };
    for (const Case& c : cases) {
        const DateTime v = DateTime::fromSqlText(QString::fromLatin1(c.text));
        // Text with an offset reads back as a non-UTC value, so the instants are compared;
        // equality would fail on the flag.
        EXPECT_FALSE(v.isUtc()) << c.text;
        EXPECT_EQ(v.microsecondsSinceEpoch(), c.instant.microsecondsSinceEpoch()) << c.text;
    }
    EXPECT_EQ(DateTime::fromSqlText(QStringLiteral("2024-05-06T12:00:00.000Z")), noonUtc);
    EXPECT_EQ(DateTime::fromSqlText(QStringLiteral("2024-05-06T12:00:00.000")), noonUtc);
    EXPECT_THROW(DateTime::fromSqlText(QStringLiteral("yesterday")), DatabaseException);
    EXPECT_THROW(DateTime::fromSqlText(QStringLiteral("2024-13-01T00:00:00Z")), DatabaseException);
}

TEST(StoreDateTime, ZeroOffsetIsWrittenWithPlus)
{
    // Even where local time equals UTC, a local value is written with +00:00 and not Z, since Z
    // reads back as a UTC value.
    setZone("UTC0");
    EXPECT_EQ(DateTime::utc(2024, 6, 1, 12).toLocal().toSqlText(), QStringLiteral("2024-06-01T12:00:00.000 +00:00"));
}

TEST(StoreDateTime, OffsetWithSecondsIsRefused)
{
    // This zone is 19 minutes 32 seconds ahead of UTC. Writing such an offset throws, so the
    // seconds are not silently dropped.
    setZone("LMT-00:19:32");
    try {
        (void)DateTime::utc(2024, 6, 1).toLocal().toSqlText();
        FAIL() << "no failure";
    } catch (const DatabaseException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Cannot be mapped to SQL: Invalid UTC offset +00:19:32"));
    }
}

TEST(StoreDateTime, EqualityNeedsTheSameFlag)
{
    const DateTime utc = DateTime::utc(2024, 1, 1);
    // Both sides are the same instant in any zone; only the UTC flag differs, and converting back
    // restores equality.
    EXPECT_NE(utc, utc.toLocal());
    EXPECT_EQ(utc, utc.toLocal().toUtc());
    EXPECT_EQ(utc.toIsoUtc(), QStringLiteral("2024-01-01T00:00:00.000Z"));
}
