/*
 * Checks the id and time helpers on texts at the edge of what they accept. For ids, the general
 * format check is kept apart from the stricter version 4 check. For times, parsing is compared as
 * an instant in UTC, and writing and rounding down are compared as exact text.
 */
#include "utils/iso_time.h"
#include "utils/uuid.h"

#include <QSet>
#include <QTimeZone>
#include <gtest/gtest.h>

namespace {

TEST(UuidTest, GeneratedIdsAreDistinctVersion4)
{
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const QString id = Uuid::generateV4();
        EXPECT_TRUE(Uuid::isVersion4(id)) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50);
    // The general check takes capitals and other versions; this is a version 1 id, which the next
    // line refuses as version 4.
    EXPECT_TRUE(Uuid::isValid(QStringLiteral("3F2B6C1E-8D4A-1B7E-9C21-5A6D7E8F9012")));
    EXPECT_FALSE(Uuid::isVersion4(QStringLiteral("3f2b6c1e-8d4a-1b7e-9c21-5a6d7e8f9012")));
    // The version digit is 4, but the fourth group starts with 7, and the variant needs 8, 9, a or
    // b there.
    EXPECT_FALSE(Uuid::isVersion4(QStringLiteral("3f2b6c1e-8d4a-4b7e-7c21-5a6d7e8f9012")));
    EXPECT_FALSE(Uuid::isValid(QStringLiteral("temp_1234")));
    EXPECT_FALSE(Uuid::isValid(QStringLiteral(" 3f2b6c1e-8d4a-4b7e-9c21-5a6d7e8f9012")));
    // A trailing newline is not part of an id ("$" alone would let it pass).
    EXPECT_FALSE(Uuid::isValid(QStringLiteral("3f2b6c1e-8d4a-4b7e-9c21-5a6d7e8f9012\n")));
    EXPECT_FALSE(Uuid::isVersion4(QStringLiteral("3f2b6c1e-8d4a-4b7e-9c21-5a6d7e8f9012\n")));
}

TEST(IsoTimeTest, ParsesZonesAndWritesUtcWithZ)
{
    // All five texts name this instant: 08:00 at +05:30 is 02:30 UTC, and a text without a zone is
    // read as UTC.
    const QDateTime expected(QDate(2026, 12, 15), QTime(2, 30), QTimeZone::utc());
    for (const char* text : {"2026-12-15T02:30:00Z", "2026-12-15T08:00:00+05:30",
                             "2026-12-15T02:30:00.000+00:00", "2026-12-15T02:30:00",
                             "2026-12-14T21:30:00-05:00"}) {
        const auto parsed = IsoTime::parse(QString::fromLatin1(text));
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->toUTC(), expected) << text;
    }
    EXPECT_FALSE(IsoTime::parse(QString()));
    EXPECT_FALSE(IsoTime::parse(QStringLiteral("not a time")));
    EXPECT_EQ(IsoTime::toUtcText(QDateTime(QDate(2026, 12, 15), QTime(8, 0, 0, 5),
                                           QTimeZone(3600))),
              QStringLiteral("2026-12-15T07:00:00.005Z"));
}

// A time read back from the backend's finer text is never later than the
// instant it stood for once turned into a query's "from".
TEST(IsoTimeTest, TheSecondAtOrBeforeAParsedTimeNeverPassesIt)
{
    struct Case {
        const char* text;
        const char* second;
    };
    // A parsed time on a whole second goes back one more, as it may have been rounded up: .9999
    // becomes 02:30:01 and gives 02:30:00, and 02:30:07 gives 02:30:06. A fraction that remains is
    // cut off, downwards also before 1970, where cutting toward zero would give midnight, a later
    // time.
    const Case cases[] = {
        {"2026-12-15T02:30:00.9999+00:00", "2026-12-15T02:30:00.000Z"}, // parsed as 02:30:01
        {"2026-12-15T02:30:00.5004+00:00", "2026-12-15T02:30:00.000Z"},
        {"2026-12-15T02:30:00.000001+00:00", "2026-12-15T02:29:59.000Z"},
        {"2026-12-15T08:00:07+05:30", "2026-12-15T02:30:06.000Z"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.000Z"},
    };
    for (const Case& c : cases) {
        const auto parsed = IsoTime::parse(QString::fromLatin1(c.text));
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(IsoTime::toUtcText(IsoTime::secondAtOrBefore(*parsed)), QString::fromLatin1(c.second)) << c.text;
    }
}

} // namespace
