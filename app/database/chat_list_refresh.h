#pragma once

#include "database/chat_list_change.h"

#include <QList>

// Whether chat a goes before chat b in the conversation list, as SQLite
// orders the stored values: pinned first, then the last message's time by
// its stored text (none last), newest first, then the id.
bool listedBefore(const Chat& a, const Chat& b);

// Brings one chats stream's list up to date from the chats read again, on
// the store's worker, at the cost of those chats plus one pass over the
// list. The list just handed over is shared with the interface thread, so
// it is never changed; instead this keeps the list before it, which the
// interface thread lets go of once it takes the new one, and builds the
// next list out of it, moving its rows rather than copying every chat.
class ChatListRefresh {
public:
    ChatListChange apply(const ChatListChange& last, QList<Chat> readAgain);

private:
    quint64 m_handedOver = 0; // the serial of the list made last
    QList<Chat> m_before;     // the list it was made from
    QList<Chat> m_readBefore; // the chats read again to make it
};
