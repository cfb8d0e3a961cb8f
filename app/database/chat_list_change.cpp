/*
 * Makes lists read in full and numbers them.
 */
#include "database/chat_list_change.h"

#include <atomic>

ChatListChange ChatListChange::whole(QList<Chat> chats)
{
    return ChatListChange{.chats = std::move(chats), .serial = nextSerial(), .delta = std::nullopt};
}

quint64 ChatListChange::nextSerial()
{
    // Atomic, so concurrent callers never draw the same serial; the first is 1.
    static std::atomic<quint64> last{0};
    return ++last;
}
