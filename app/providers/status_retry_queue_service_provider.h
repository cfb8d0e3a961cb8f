#pragma once

#include "providers/provider_scope.h"
#include "providers/state_holder.h"
#include "services/messaging/status_retry_queue_service.h"

#include <memory>

// Holds the root scope's status retry queue service.
class StatusRetryQueueServiceHolder : public StateHolder {
    Q_OBJECT
public:
    explicit StatusRetryQueueServiceHolder(std::shared_ptr<StatusRetryQueueService> service, QObject* parent = nullptr);
    const std::shared_ptr<StatusRetryQueueService>& service() const { return m_service; }
    void invalidate() override {}

private:
    std::shared_ptr<StatusRetryQueueService> m_service;
};

// A new StatusRetryQueueService over databaseProvider's service.
extern const Provider<StatusRetryQueueServiceHolder> statusRetryQueueServiceProvider;
