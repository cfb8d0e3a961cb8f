#pragma once

#include "providers/provider_scope.h"
#include "providers/state_holder.h"
#include "services/messaging/message_service.h"

#include <memory>

// Holds the process's message service. The holder never disposes the
// service: the shell does at sign-out.
class MessageServiceHolder : public StateHolder {
    Q_OBJECT
public:
    explicit MessageServiceHolder(std::shared_ptr<MessageService> service, QObject* parent = nullptr);
    const std::shared_ptr<MessageService>& service() const { return m_service; }
    void invalidate() override {}

private:
    std::shared_ptr<MessageService> m_service;
};

// A new MessageService over databaseProvider's service; kept for the scope.
extern const Provider<MessageServiceHolder> messageServiceProvider;
