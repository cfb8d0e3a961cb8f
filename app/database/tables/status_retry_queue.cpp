/*
 * Expands the status_retry_queue definition from the column list in its header.
 */
#include "database/tables/status_retry_queue.h"

YORV_DEFINE_TABLE(StatusRetryQueueEntry, StatusRetryQueueCompanion, StatusRetryQueueTraits,
                  YORV_STATUS_RETRY_QUEUE_COLUMNS, QStringLiteral("id"))
