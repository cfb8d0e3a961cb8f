/*
 * Reads and writes the ISO-8601 times exchanged with the backend, with UTC standing in wherever a
 * text names no zone.
 */
#include "utils/iso_time.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>

namespace {

bool hasZoneDesignator(const QString& text)
{
    // Matches a final "Z", "+02", "+0200" or "+02:00".
    static const QRegularExpression zone(QStringLiteral(R"((Z|[+-]\d{2}(:?\d{2})?)$)"));
    // Only look after the time part, so the date's own dashes never count.
    const auto separator = std::find_if(text.cbegin(), text.cend(),
                                        [](QChar c) { return c == QLatin1Char('T') || c == QLatin1Char(' '); });
    const qsizetype timeStart = separator == text.cend() ? -1 : separator - text.cbegin();
    if (timeStart < 0)
        return false;
    return zone.match(text.mid(timeStart)).hasMatch();
}

} // namespace

std::optional<QDateTime> IsoTime::parse(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    QDateTime time = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    // Qt reads zone-less text as local time. Setting the zone keeps the clock reading, so "12:00"
    // becomes 12:00 UTC and is not shifted.
    if (!hasZoneDesignator(trimmed))
        time.setTimeZone(QTimeZone::utc());
    return time;
}

QString IsoTime::toUtcText(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QString IsoTime::nowUtcText()
{
    return toUtcText(QDateTime::currentDateTimeUtc());
}

QDateTime IsoTime::secondAtOrBefore(const QDateTime& parsed)
{
    // Rounding moved it later by at most half a millisecond.
    const qint64 ms = parsed.toMSecsSinceEpoch() - 1;
    // Division truncates towards zero, so negative values are moved down first: -1 gives -1000 /
    // 1000 = -1. A parsed 1000 ms becomes 999 and so second 0.
    return QDateTime::fromSecsSinceEpoch(ms >= 0 ? ms / 1000 : (ms - 999) / 1000, Qt::UTC);
}
