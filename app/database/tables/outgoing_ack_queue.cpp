/*
 * Expands the outgoing_ack_queue definition from the column list in its header.
 */
#include "database/tables/outgoing_ack_queue.h"

YORV_DEFINE_TABLE(OutgoingAckQueueEntry, OutgoingAckQueueCompanion, OutgoingAckQueueTraits,
                  YORV_OUTGOING_ACK_QUEUE_COLUMNS, QStringLiteral("id"))
