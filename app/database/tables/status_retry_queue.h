/*
 * Declares the table of message status changes waiting for another try, each with its target
 * status, retry count and next retry time. The .cpp expands the same column list, so a column is
 * added or changed in that one place.
 */
#pragma once

#include "database/table_support.h"

// The declaration of "status_retry_queue" (see messages.h for the line form).
#define YORV_STATUS_RETRY_QUEUE_COLUMNS(X)                                                 \
    X(id, "id", Text, false, nullptr, 36, 36, "", false)                                   \
    X(messageId, "message_id", Text, false, nullptr, 36, 36, "", false)                    \
    X(targetStatus, "target_status", Text, false, nullptr, -1, -1, "", false)              \
    X(targetTimestamp, "target_timestamp", DateTime, false, nullptr, -1, -1, "", false)    \
    X(retryCount, "retry_count", Integer, false, "0", -1, -1, "", false)                   \
    X(nextRetryAt, "next_retry_at", DateTime, false, nullptr, -1, -1, "", false)           \
    X(source, "source", Text, false, nullptr, -1, -1, "", false)                           \
    X(metadata, "metadata", Text, true, nullptr, -1, -1, "", false)                        \
    X(createdAt, "created_at", DateTime, false, "(CURRENT_TIMESTAMP)", -1, -1, "", false)  \
    X(updatedAt, "updated_at", DateTime, false, "(CURRENT_TIMESTAMP)", -1, -1, "", false)

// Neither retry time nor target time has a default, so an insert must give both. The default of
// updated_at acts on insert only and does not move the time when a row is later updated.
YORV_DECLARE_TABLE(StatusRetryQueueEntry, StatusRetryQueueCompanion, StatusRetryQueueTraits,
                   StatusRetryQueueTable, YORV_STATUS_RETRY_QUEUE_COLUMNS, "status_retry_queue")
