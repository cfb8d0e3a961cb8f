#pragma once

#include <QCoroTask>
#include <QStringList>

namespace yorv::backend {
class SupabaseClient;
}

// Whose pictures the avatar sync and the change broadcasts care about.
// Both answer an empty list on failure (logged).
class AvatarContacts {
public:
    AvatarContacts() = delete;

    // The other participants of every conversation of the user with a
    // message from the last 30 days; the user's conversations read page by
    // page whatever the backend's row cap, then one query per conversation.
    static QCoro::Task<QStringList> withRecentConversations(yorv::backend::SupabaseClient* client, QString userId);
    // The distinct senders other than the signed-in user among the newest 50
    // messages of the last 30 days.
    static QCoro::Task<QStringList> recentSenders(yorv::backend::SupabaseClient* client);
    // The signed-in user's id, or empty.
    static QString signedInUserId(yorv::backend::SupabaseClient* client);
};
