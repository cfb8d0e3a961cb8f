#pragma once

// The transfers folder: the upload and download managers of the background
// transfer queue and what routes its reports to them.

#include "platform/transfer_queue.h"

#include <QCoroTask>

// The two process-wide receivers of the transfer queue's reports: each
// routes a report by its task's kind to the download or the upload manager.
// Neither lets a failure reach the queue.
QCoro::Task<void> backgroundTaskStatusCallback(yorv::platform::TransferStatusUpdate update);
QCoro::Task<void> backgroundTaskProgressCallback(yorv::platform::TransferProgressUpdate update);

// Registers both for the task group "default", and the authorizer that adds
// the backend key and the session's current access token to each upload
// attempt. False when no transfer queue is registered.
bool registerTransferCallbacks();
