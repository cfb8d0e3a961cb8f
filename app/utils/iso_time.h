#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// ISO-8601 text of instants exchanged with the backend.
class IsoTime {
public:
    IsoTime() = delete;

    // Text with "Z" or an offset is read as that instant; zone-less text is
    // taken as UTC. Empty or malformed text gives none.
    static std::optional<QDateTime> parse(const QString& text);

    // UTC with milliseconds and "Z": the only form sent to the backend, so
    // that the server never reads a local time as its own zone.
    static QString toUtcText(const QDateTime& time);
    static QString nowUtcText();

    // The whole second, in UTC, at or before the instant a parsed time stood
    // for: parse() rounds a finer fraction to milliseconds, up as well as
    // down (".9999" reads as the next second), so a query "from" such a time
    // would leave the row itself out.
    static QDateTime secondAtOrBefore(const QDateTime& parsed);
};
