/*
 * Maps a status update source to a fixed name spelled like its enumerator.
 */
#include "services/messaging/status_update_source.h"

QString statusUpdateSourceName(StatusUpdateSource source)
{
    switch (source) {
    case StatusUpdateSource::realTime:
        return QStringLiteral("realTime");
    case StatusUpdateSource::sync:
        return QStringLiteral("sync");
    case StatusUpdateSource::autoRead:
        return QStringLiteral("autoRead");
    case StatusUpdateSource::userAction:
        return QStringLiteral("userAction");
    case StatusUpdateSource::sending:
        return QStringLiteral("sending");
    case StatusUpdateSource::retry:
        return QStringLiteral("retry");
    case StatusUpdateSource::reconciliation:
        return QStringLiteral("reconciliation");
    }
    // Only a value outside the enumerators gets here; with no default case, a compiler can warn
    // when a new enumerator lacks its name.
    return QStringLiteral("unknown");
}
