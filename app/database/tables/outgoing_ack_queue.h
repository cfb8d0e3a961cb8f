/*
 * Declares the table that holds outgoing acknowledgements with their payload, attempt count and
 * next try time. The column list is kept as a macro so that the declaration here and the
 * definition in the .cpp expand the same columns and cannot drift apart.
 */
#pragma once

#include "database/table_support.h"

// The declaration of "outgoing_ack_queue" (see messages.h for the line form).
#define YORV_OUTGOING_ACK_QUEUE_COLUMNS(X)                                                 \
    X(id, "id", Text, false, "''", -1, -1, "", false)                                      \
    X(messageIds, "message_ids", Text, false, nullptr, -1, -1, "", false)                  \
    X(type, "type", Text, false, nullptr, -1, -1, "", false)                               \
    X(idempotencyKey, "idempotency_key", Text, false, nullptr, -1, -1, "", false)          \
    X(payload, "payload", Text, false, nullptr, -1, -1, "", false)                         \
    X(attempts, "attempts", Integer, false, "0", -1, -1, "", false)                        \
    X(nextTryAt, "next_try_at", DateTime, false, nullptr, -1, -1, "", false)               \
    X(createdAt, "created_at", DateTime, false, "(CURRENT_TIMESTAMP)", -1, -1, "", false)  \
    X(deviceId, "device_id", Text, true, nullptr, -1, -1, "", false)                       \
    X(statusVersion, "status_version", Integer, false, "0", -1, -1, "", false)

// An insert has to supply message_ids, type, idempotency_key, payload and next_try_at, which are
// not nullable and have no default.
YORV_DECLARE_TABLE(OutgoingAckQueueEntry, OutgoingAckQueueCompanion, OutgoingAckQueueTraits,
                   OutgoingAckQueueTable, YORV_OUTGOING_ACK_QUEUE_COLUMNS, "outgoing_ack_queue")
