#pragma once

#include "services/media/transfers/media_transfer_context.h"

#include <memory>

// The download manager's context with its delivery acknowledgements that
// did not reach the backend kept in the status retry queue, as every other
// acknowledgement is: tried again with growing waits until the backend
// takes it or the message is gone.
MediaTransferContext withAcknowledgementsRetried(MediaTransferContext context);

class QueuedDownloadManager;
// The process's download manager, its acknowledgements retried.
std::shared_ptr<QueuedDownloadManager> makeProcessDownloadManager();
