#pragma once

#include "database/tables/chats.h"

#include <QList>
#include <QStringList>
#include <QtGlobal>

#include <optional>

// How a conversation list came from the one before it: the chats read again
// in between (some may have left the list) and where those still listed
// stand now. Every other chat keeps its order.
struct ChatListDelta {
    quint64 since = 0;           // the serial of the list before
    QStringList readAgain;       // chat ids
    QList<qsizetype> placedAt;   // indices into the new list, ascending
};

// The value of the chats stream: the chats that are not archived in the
// order of getAllChats, a serial that names this list and, when only the
// chats written were read, how it came from the previous one.
struct ChatListChange {
    QList<Chat> chats;
    quint64 serial = 0; // never 0 once made
    std::optional<ChatListDelta> delta;

    // A list read in full.
    static ChatListChange whole(QList<Chat> chats);
    // Unique within the process, so a delta never names a list it was not
    // made from, whichever stream made either.
    static quint64 nextSerial();
};
