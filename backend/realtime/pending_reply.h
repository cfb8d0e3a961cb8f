#pragma once

#include "backend/core/completion.h"

#include <QJsonObject>

#include <functional>

namespace yorv::backend::detail {

// A client frame waiting for its phx_reply.
struct PendingReply {
    Completion completion;
    QJsonObject payload;  // the reply's payload: {"status","response"}
    // Runs as the reply is read, before any later frame: a waiting coroutine
    // resumes only through the event queue.
    std::function<void(const QJsonObject&)> onReply;
};

} // namespace yorv::backend::detail
