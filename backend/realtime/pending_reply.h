#pragma once

#include "backend/core/completion.h"

#include <QJsonObject>

namespace yorv::backend::detail {

// A client frame waiting for its phx_reply.
struct PendingReply {
    Completion completion;
    QJsonObject payload;  // the reply's payload: {"status","response"}
};

} // namespace yorv::backend::detail
