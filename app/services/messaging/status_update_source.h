#pragma once

#include <QString>

// Where a status change comes from. Only its name matters: it decides whether
// the change is acknowledged to the backend and appears in log lines.
enum class StatusUpdateSource { realTime, sync, autoRead, userAction, sending, retry, reconciliation };

QString statusUpdateSourceName(StatusUpdateSource source);
