#pragma once

#include "models/message_model.h"

#include <QDateTime>

#include <optional>

// An incoming message and the time the backend gave it, as the store takes it.
struct IncomingMessage {
    MessageModel message;
    std::optional<QDateTime> serverTimestamp;
};

// What storing one incoming message came to.
enum class IncomingStoreOutcome { stored, alreadyStored, failed };
