#pragma once

#include <QString>

#include <optional>

namespace yorv::local {

// Times are kept as microseconds since the Unix epoch, UTC.
qint64 nowMicros();

struct ParsedTime {
    qint64 micros = 0;
    bool hadZone = false;
};

// Reads ISO-8601 / PostgreSQL input: date, "T" or space, optional seconds and
// fraction (extra digits beyond microseconds are cut), "Z" or an offset.
// Zone-less text is read as UTC; hadZone says whether a zone was given.
std::optional<ParsedTime> parseTime(const QString& text);

// "2026-01-01T10:00:00.12+00:00": fraction trimmed, left out when zero.
QString formatTableTime(qint64 micros);
// "2026-01-01T10:00:00.123456Z" (RFC 3339, UTC) for auth answers.
QString formatAuthTime(qint64 micros);
// "2026-01-01T10:00:00.123Z" for realtime commit timestamps.
QString formatCommitTime(qint64 micros);

} // namespace yorv::local
