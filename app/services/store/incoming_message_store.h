#pragma once

#include "models/message_model.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <optional>

// An incoming message and the time the backend gave it, as the store takes it.
struct IncomingMessage {
    MessageModel message;
    std::optional<QDateTime> serverTimestamp;
};

// What storing one incoming message came to. accountEnded: the store no
// longer belongs to the account the message was received for (another
// account signed in, or none), so nothing was written.
enum class IncomingStoreOutcome { stored, alreadyStored, failed, accountEnded };

// When received rows are on the disk: before the store answers (a catch-up
// moves its marks past them next), or by the time their acknowledgement
// leaves, which waits for the store's sync anyway (AppDatabase::onDisk):
// their commit then does not wait for the disk.
enum class ReceivedOnDisk { beforeAnswer, beforeAcknowledgement };

// How a batch of received rows is stored.
struct IncomingStoreOptions {
    // Written only while this account is the store's current user (checked
    // in the same transaction); otherwise every outcome is accountEnded.
    std::optional<QString> owner;
    ReceivedOnDisk onDisk = ReceivedOnDisk::beforeAnswer;
    // The direct chats the rows go to, made (or named) first in the same
    // transaction: conversation id -> the peer's user id.
    QHash<QString, QString> chatPeers;
};
