/*
 * Converts between time text and microseconds since the epoch. parseTime walks the text once from
 * left to right with a Cursor, gives up at the first part that does not fit, and shifts the result
 * to UTC. The three formatters share formatBase for the whole seconds and differ only in how they
 * write the fraction and the zone.
 */
#include "common/time_text.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <chrono>

namespace yorv::local {

namespace {

constexpr qint64 kMicrosPerSecond = 1000000;
constexpr qint64 kSecondsPerDay = 86400;

// Times are written in ASCII digits only, as PostgreSQL reads them; other
// scripts' digits are no time.
bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// Reads forward only. A failed digits call may already have consumed some characters, so a caller
// must give up rather than try another form from there.
class Cursor {
public:
    explicit Cursor(const QString& text) : m_text(text.trimmed()) {}
    bool atEnd() const { return m_pos >= m_text.size(); }
    // At the end this gives a null character, which matches no digit or separator, so accept fails
    // there without a check of its own.
    QChar peek() const { return atEnd() ? QChar() : m_text.at(m_pos); }
    void skip() { ++m_pos; }
    // Reads exactly `count` digits.
    std::optional<int> digits(int count)
    {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (atEnd() || !isAsciiDigit(peek()))
                return std::nullopt;
            value = value * 10 + (peek().unicode() - u'0');
            skip();
        }
        return value;
    }
    bool accept(QChar c)
    {
        if (peek() != c)
            return false;
        skip();
        return true;
    }

private:
    QString m_text;
    int m_pos = 0;
};

qint64 daysFromCivil(int year, int month, int day)
{
    return QDate(1970, 1, 1).daysTo(QDate(year, month, day));
}

QString formatBase(qint64 micros, qint64* fraction)
{
    qint64 seconds = micros / kMicrosPerSecond;
    qint64 rest = micros % kMicrosPerSecond;
    // Division rounds toward zero, so times before 1970 need a borrow. For -1 the pair 0 and -1
    // becomes second -1 and fraction 999999, which reads 1969-12-31T23:59:59.999999.
    if (rest < 0) {
        rest += kMicrosPerSecond;
        --seconds;
    }
    *fraction = rest;
    const QDateTime dt = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    return dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

} // namespace

qint64 nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<ParsedTime> parseTime(const QString& text)
{
    Cursor c(text);
    const auto year = c.digits(4);
    if (!year || !c.accept(u'-'))
        return std::nullopt;
    const auto month = c.digits(2);
    if (!month || !c.accept(u'-'))
        return std::nullopt;
    const auto day = c.digits(2);
    if (!day || !QDate::isValid(*year, *month, *day))
        return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    qint64 fraction = 0;
    // The time part may be missing, and the date then means midnight. Once a separator is read,
    // hours and minutes are required.
    if (c.peek() == u'T' || c.peek() == u't' || c.peek() == u' ') {
        c.skip();
        const auto h = c.digits(2);
        if (!h || !c.accept(u':'))
            return std::nullopt;
        const auto m = c.digits(2);
        if (!m)
            return std::nullopt;
        hour = *h;
        minute = *m;
        if (c.accept(u':')) {
            const auto s = c.digits(2);
            if (!s)
                return std::nullopt;
            second = *s;
            if (c.accept(u'.') || c.accept(u',')) {
                int count = 0;
                // The first digit is worth 100000 microseconds, so ".12" gives 100000 + 20000 =
                // 120000. Digits past the sixth are consumed but add nothing.
                qint64 scale = 100000;
                while (!c.atEnd() && isAsciiDigit(c.peek())) {
                    if (count < 6) {
                        fraction += (c.peek().unicode() - u'0') * scale;
                        scale /= 10;
                    }
                    ++count;
                    c.skip();
                }
                if (count == 0)
                    return std::nullopt;
            }
        }
        // 24:00:00 is accepted and comes out as midnight of the next day, and a second of 60 rolls
        // into the next minute, because the sum below simply carries over.
        if (hour > 24 || minute > 59 || second > 60 || (hour == 24 && (minute || second || fraction)))
            return std::nullopt;
    }
    ParsedTime out;
    int offsetSeconds = 0;
    if (c.accept(u'Z') || c.accept(u'z')) {
        out.hadZone = true;
    } else if (c.peek() == u'+' || c.peek() == u'-' || c.peek() == u' ') {
        // A '+' that arrived form-decoded as a space still reads as an offset.
        const int sign = c.peek() == u'-' ? -1 : 1;
        c.skip();
        const auto oh = c.digits(2);
        if (!oh)
            return std::nullopt;
        int om = 0;
        // Offset minutes may follow a colon, follow directly or be left out, so "+05:30", "+0530"
        // and "+05" are all read.
        if (c.accept(u':')) {
            const auto m = c.digits(2);
            if (!m)
                return std::nullopt;
            om = *m;
        } else if (!c.atEnd()) {
            const auto m = c.digits(2);
            if (!m)
                return std::nullopt;
            om = *m;
        }
        if (*oh > 15 || om > 59)
            return std::nullopt;
        offsetSeconds = sign * (*oh * 3600 + om * 60);
        out.hadZone = true;
    }
    // Leftover text makes the whole value invalid, so a valid time followed by anything else is
    // not half accepted.
    if (!c.atEnd())
        return std::nullopt;
    // The offset is subtracted to reach UTC, so 10:00 at +05:30 becomes 04:30.
    const qint64 secs = daysFromCivil(*year, *month, *day) * kSecondsPerDay + hour * 3600 + minute * 60
                        + second - offsetSeconds;
    out.micros = secs * kMicrosPerSecond + fraction;
    return out;
}

QString formatTableTime(qint64 micros)
{
    qint64 fraction = 0;
    QString out = formatBase(micros, &fraction);
    if (fraction != 0) {
        // Padding to six digits must come before trimming: 5000 becomes "005000" and then ".005".
        // The loop ends because a fraction other than zero has a digit other than zero.
        QString digits = QStringLiteral("%1").arg(fraction, 6, 10, QLatin1Char('0'));
        while (digits.endsWith(u'0'))
            digits.chop(1);
        out += u'.' + digits;
    }
    return out + QStringLiteral("+00:00");
}

QString formatAuthTime(qint64 micros)
{
    qint64 fraction = 0;
    QString out = formatBase(micros, &fraction);
    return out + QStringLiteral(".%1Z").arg(fraction, 6, 10, QLatin1Char('0'));
}

QString formatCommitTime(qint64 micros)
{
    qint64 fraction = 0;
    QString out = formatBase(micros, &fraction);
    // The division cuts rather than rounds, so 123999 microseconds give ".123" and the time is
    // never later than the real one.
    return out + QStringLiteral(".%1Z").arg(fraction / 1000, 3, 10, QLatin1Char('0'));
}

} // namespace yorv::local
