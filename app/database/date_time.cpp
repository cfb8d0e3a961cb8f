/*
 * Converts points in time between microsecond counts since 1970 with a UTC flag, the date-time
 * text kept in the database, and QDateTime. Writing splits the count into days and time of day and
 * turns the days into a calendar date; reading first cuts a zone offset off the end of the text,
 * then walks the rest with a cursor and does the reverse arithmetic. A value that is not UTC
 * carries no offset of its own: it is looked up in the system's time zone whenever text is
 * written. Text that cannot be read, or an offset that cannot be written, throws
 * DatabaseException.
 */
#include "database/date_time.h"

#include "database/database_exception.h"

#include <QTimeZone>

#include <cstdlib>

namespace {

constexpr qint64 kMicrosPerSecond = 1000000;
constexpr qint64 kMicrosPerDay = 86400 * kMicrosPerSecond;

// Rounds towards negative infinity where C++ division rounds towards zero, so times before 1970
// fall in the right day: -1 microsecond is day -1, not day 0.
qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
qint64 daysFromCivil(qint64 y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day last: January and February belong to
    // the year before.
    y -= m <= 2;
    // Eras are 400 years of 146097 days. The -399 makes the division round down: year -1 gives era
    // -1 and year 399 within it.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The -3 wraps in unsigned arithmetic and still comes out right: March is month 0, and 1 April
    // gives (153 + 2) / 5 = day 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<qint64>(doe) - 719468;
}

struct Civil {
    qint64 year;
    unsigned month, day;
};

// The inverse of daysFromCivil, with the same eras and March-based years.
Civil civilFromDays(qint64 z)
{
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters only on the final day
    // of an era: 146096 gives 145999 / 365 = 399, where 400 would be out of range.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 y = static_cast<qint64>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Months 10 and 11 are January and February, which the return below moves into the next
    // calendar year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// Pads but never cuts. The value must not be negative, as the zeros would go before its sign.
void appendDigits(QString& out, qint64 value, int width)
{
    out += QString::number(value).rightJustified(width, QLatin1Char('0'));
}

// "YYYY-MM-DD<sep>HH:MM:SS.mmm[uuu]" of a wall-clock time in microseconds.
QString wallText(qint64 micros, QChar separator)
{
    const qint64 days = floorDiv(micros, kMicrosPerDay);
    qint64 rest = micros - days * kMicrosPerDay;
    const Civil c = civilFromDays(days);
    QString out;
    out.reserve(32);
    // Years outside 0 to 9999 get a sign and six digits, the form fromSqlText expects after a
    // sign: 12000 becomes +012000.
    if (c.year < 0) {
        out += QLatin1Char('-');
        appendDigits(out, -c.year, 6);
    } else if (c.year > 9999) {
        out += QLatin1Char('+');
        appendDigits(out, c.year, 6);
    } else {
        appendDigits(out, c.year, 4);
    }
    out += QLatin1Char('-');
    appendDigits(out, c.month, 2);
    out += QLatin1Char('-');
    appendDigits(out, c.day, 2);
    out += separator;
    const qint64 hour = rest / (3600 * kMicrosPerSecond);
    rest %= 3600 * kMicrosPerSecond;
    const qint64 minute = rest / (60 * kMicrosPerSecond);
    rest %= 60 * kMicrosPerSecond;
    const qint64 second = rest / kMicrosPerSecond;
    rest %= kMicrosPerSecond;
    appendDigits(out, hour, 2);
    out += QLatin1Char(':');
    appendDigits(out, minute, 2);
    out += QLatin1Char(':');
    appendDigits(out, second, 2);
    out += QLatin1Char('.');
    appendDigits(out, rest / 1000, 3);
    // Microseconds appear only when there are some: .123 or .123456.
    if (rest % 1000)
        appendDigits(out, rest % 1000, 3);
    return out;
}

[[noreturn]] void unreadable(const QString& text)
{
    throw DatabaseException(QStringLiteral("Invalid date-time text: \"%1\"").arg(text));
}

// Keeps a reference, so the text must outlive the cursor. At the end peek gives a null character,
// which matches none of the characters asked for.
class Cursor {
public:
    explicit Cursor(const QString& text) : m_text(text) {}
    bool atEnd() const { return m_pos >= m_text.size(); }
    QChar peek() const { return atEnd() ? QChar() : m_text[m_pos]; }
    bool accept(QChar c)
    {
        if (peek() == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // Exactly n digits.
    qint64 digits(int n)
    {
        qint64 v = 0;
        for (int i = 0; i < n; ++i) {
            // isDigit also accepts digits of other scripts; the comparison with '9' keeps those
            // out.
            if (atEnd() || !m_text[m_pos].isDigit() || m_text[m_pos].unicode() > '9')
                unreadable(m_text);
            v = v * 10 + (m_text[m_pos++].unicode() - '0');
        }
        return v;
    }
    int pos() const { return m_pos; }

private:
    const QString& m_text;
    int m_pos = 0;
};

// Where a trailing zone offset starts (an optional blank, sign, two digits,
// then optionally an optional colon and two digits), or -1.
int offsetStart(const QString& t)
{
    auto digitAt = [&](int i) { return i >= 0 && i < t.size() && t[i].unicode() >= '0' && t[i].unicode() <= '9'; };
    auto signAt = [&](int i) { return i >= 0 && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-')); };
    const int n = t.size();
    // +HH:MM, +HHMM, +HH
    for (int len : {6, 5, 3}) {
        // Negative for short texts, which signAt turns down.
        const int s = n - len;
        if (!signAt(s))
            continue;
        // In "2024-01-15" the tail "-15" looks like an offset at index 7, and in "+012024-01-15"
        // at index 10; hence the limit below.
        bool ok = digitAt(s + 1) && digitAt(s + 2);
        if (len == 6)
            ok = ok && t[s + 3] == QLatin1Char(':') && digitAt(s + 4) && digitAt(s + 5);
        if (len == 5)
            ok = ok && digitAt(s + 3) && digitAt(s + 4);
        // A "-" that belongs to the date (YYYY-MM) is no offset: the offset
        // comes after the time.
        if (ok && s > 10)
            return s;
    }
    return -1;
}

} // namespace

DateTime DateTime::fromMicrosecondsSinceEpoch(qint64 micros, bool isUtc)
{
    DateTime d;
    d.m_micros = micros;
    d.m_utc = isUtc;
    return d;
}

DateTime DateTime::fromMillisecondsSinceEpoch(qint64 millis, bool isUtc)
{
    return fromMicrosecondsSinceEpoch(millis * 1000, isUtc);
}

// Anything but Qt::UTC, a fixed offset included, becomes a local value of the same instant.
DateTime DateTime::fromQDateTime(const QDateTime& value)
{
    return fromMillisecondsSinceEpoch(value.toMSecsSinceEpoch(), value.timeSpec() == Qt::UTC);
}

DateTime DateTime::utc(int year, int month, int day, int hour, int minute, int second, int millisecond,
                       int microsecond)
{
    const qint64 days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const qint64 micros = days * kMicrosPerDay + ((hour * 60 + minute) * 60 + second) * kMicrosPerSecond
                          + millisecond * 1000 + microsecond;
    return fromMicrosecondsSinceEpoch(micros, true);
}

DateTime DateTime::nowUtc()
{
    return fromMillisecondsSinceEpoch(QDateTime::currentMSecsSinceEpoch(), true);
}

DateTime DateTime::nowLocal()
{
    return fromMillisecondsSinceEpoch(QDateTime::currentMSecsSinceEpoch(), false);
}

qint64 DateTime::millisecondsSinceEpoch() const
{
    return floorDiv(m_micros, 1000);
}

QDateTime DateTime::toQDateTime() const
{
    return QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch(), m_utc ? Qt::UTC : Qt::LocalTime);
}

// The offset in force at that instant, so summer and winter values can differ.
int DateTime::localOffsetSeconds() const
{
    return QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch(), Qt::LocalTime).offsetFromUtc();
}

QString DateTime::toSqlText() const
{
    if (m_utc)
        return wallText(m_micros, QLatin1Char('T')) + QLatin1Char('Z');
    const int offset = localOffsetSeconds();
    const int absOffset = std::abs(offset);
    QString zone;
    zone += offset < 0 ? QLatin1Char('-') : QLatin1Char('+');
    appendDigits(zone, absOffset / 3600, 2);
    zone += QLatin1Char(':');
    appendDigits(zone, (absOffset % 3600) / 60, 2);
    // The text has room for hours and minutes only; dropping the seconds would shift the instant
    // when read back.
    if (absOffset % 60) {
        QString withSeconds = zone + QLatin1Char(':');
        appendDigits(withSeconds, absOffset % 60, 2);
        throw DatabaseException(QStringLiteral("Cannot be mapped to SQL: Invalid UTC offset ") + withSeconds);
    }
    // Instant 0 at +01:00 is written as 1970-01-01T01:00:00.000 +01:00.
    return wallText(m_micros + offset * kMicrosPerSecond, QLatin1Char('T')) + QLatin1Char(' ') + zone;
}

DateTime DateTime::fromSqlText(const QString& input)
{
    const QString text = input.trimmed();
    const int zoneAt = offsetStart(text);
    const QString body = zoneAt >= 0 ? text.left(zoneAt).trimmed() : text;
    Cursor c(body);
    const bool negativeYear = c.accept(QLatin1Char('-'));
    const bool wideYear = negativeYear || c.accept(QLatin1Char('+'));
    qint64 year = c.digits(wideYear ? 6 : 4);
    if (negativeYear)
        year = -year;
    if (!c.accept(QLatin1Char('-')))
        unreadable(input);
    const qint64 month = c.digits(2);
    if (!c.accept(QLatin1Char('-')))
        unreadable(input);
    const qint64 day = c.digits(2);
    qint64 hour = 0, minute = 0, second = 0, fraction = 0;
    if (c.accept(QLatin1Char('T')) || c.accept(QLatin1Char(' '))) {
        hour = c.digits(2);
        if (!c.accept(QLatin1Char(':')))
            unreadable(input);
        minute = c.digits(2);
        if (c.accept(QLatin1Char(':')))
            second = c.digits(2);
        if (c.accept(QLatin1Char('.')) || c.accept(QLatin1Char(','))) {
            int n = 0;
            while (!c.atEnd() && c.peek().unicode() >= '0' && c.peek().unicode() <= '9') {
                const qint64 digit = c.digits(1);
                // Digits past the sixth are read but dropped; shorter fractions are filled up
                // below, so .5 is 500000.
                if (n < 6)
                    fraction = fraction * 10 + digit;
                ++n;
            }
            if (n == 0)
                unreadable(input);
            for (; n < 6; ++n)
                fraction *= 10;
        }
    }
    const bool zulu = c.accept(QLatin1Char('Z')) || c.accept(QLatin1Char('z'));
    // Days are not checked against the month's length: 2024-02-30 carries over to 1 March, as hour
    // 24 does to the next day.
    if (!c.atEnd() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59)
        unreadable(input);
    const qint64 wall = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kMicrosPerDay
                        + ((hour * 60 + minute) * 60 + second) * kMicrosPerSecond + fraction;
    // Text without a zone counts as UTC.
    if (zoneAt < 0 || zulu)
        return fromMicrosecondsSinceEpoch(wall, true);
    const QString zone = text.mid(zoneAt);
    const int sign = zone[0] == QLatin1Char('-') ? -1 : 1;
    const QString digits = zone.mid(1).remove(QLatin1Char(':'));
    const qint64 offH = digits.left(2).toLongLong();
    const qint64 offM = digits.size() >= 4 ? digits.mid(2, 2).toLongLong() : 0;
    const qint64 offset = sign * (offH * 3600 + offM * 60) * kMicrosPerSecond;
    // 12:00 +05:30 becomes the instant 06:30 UTC. The offset itself is not kept, and even +00:00
    // gives a local value.
    return fromMicrosecondsSinceEpoch(wall - offset, false);
}

// Local text shows no offset, so fromSqlText would read it as UTC.
QString DateTime::toString() const
{
    if (m_utc)
        return wallText(m_micros, QLatin1Char(' ')) + QLatin1Char('Z');
    return wallText(m_micros + localOffsetSeconds() * kMicrosPerSecond, QLatin1Char(' '));
}

// Cut to whole milliseconds, so the fraction has exactly three digits.
QString DateTime::toIsoUtc() const
{
    return wallText(floorDiv(m_micros, 1000) * 1000, QLatin1Char('T')) + QLatin1Char('Z');
}

size_t qHash(const DateTime& value, size_t seed) noexcept
{
    return ::qHash(value.microsecondsSinceEpoch(), seed) ^ (value.isUtc() ? 0x51u : 0x17u);
}
