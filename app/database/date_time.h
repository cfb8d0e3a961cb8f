#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <compare>
#include <cstddef>

// An instant with microsecond precision and a flag saying whether it is a UTC
// or a local value. The flag decides how the store writes it and takes part
// in equality: a UTC value never equals the same instant as a local value.
class DateTime {
public:
    DateTime() = default; // 1970-01-01T00:00:00.000Z

    static DateTime fromMicrosecondsSinceEpoch(qint64 micros, bool isUtc = true);
    static DateTime fromMillisecondsSinceEpoch(qint64 millis, bool isUtc = true);
    // UTC when the QDateTime is in UTC, local otherwise (same instant).
    static DateTime fromQDateTime(const QDateTime& value);
    static DateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int millisecond = 0, int microsecond = 0);
    static DateTime nowUtc();
    static DateTime nowLocal();

    qint64 microsecondsSinceEpoch() const { return m_micros; }
    // Rounded down.
    qint64 millisecondsSinceEpoch() const;
    bool isUtc() const { return m_utc; }
    DateTime toUtc() const { return fromMicrosecondsSinceEpoch(m_micros, true); }
    DateTime toLocal() const { return fromMicrosecondsSinceEpoch(m_micros, false); }
    QDateTime toQDateTime() const;
    // Offset of local time from UTC at this instant, in seconds.
    int localOffsetSeconds() const;

    // The store's text: "YYYY-MM-DDTHH:MM:SS.mmm[uuu]Z" for UTC,
    // "YYYY-MM-DDTHH:MM:SS.mmm[uuu] +HH:MM" for local. Throws DatabaseException
    // "Cannot be mapped to SQL: Invalid UTC offset ..." for an offset with seconds.
    QString toSqlText() const;
    // Reads the store's text: a trailing zone offset gives a local value,
    // anything else is taken as UTC. Throws DatabaseException when unreadable.
    static DateTime fromSqlText(const QString& text);
    // "YYYY-MM-DD HH:MM:SS.mmm[uuu]" plus "Z" for UTC values.
    QString toString() const;
    // ISO-8601 UTC text with "Z" for the backend, millisecond precision.
    QString toIsoUtc() const;

    bool operator==(const DateTime& other) const = default;
    // Orders by instant.
    std::strong_ordering operator<=>(const DateTime& other) const { return m_micros <=> other.m_micros; }

private:
    qint64 m_micros = 0;
    bool m_utc = true;
};

size_t qHash(const DateTime& value, size_t seed = 0) noexcept;
