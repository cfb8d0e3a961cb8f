#pragma once

#include "providers/future_state_holder.h"
#include "providers/message_window_holder.h"
#include "providers/provider_scope.h"
#include "providers/stream_state_holder.h"
#include "services/store/active_chat_manager.h"
#include "services/store/database_service.h"

#include <QList>

#include <optional>

// The state holders through which screens and services reach the local
// store, all in the root scope, and (in active_chat_manager.h) the marker
// of the conversation on screen.

// Holds the database service for the life of the process.
class DatabaseServiceHolder : public StateHolder {
    Q_OBJECT

public:
    explicit DatabaseServiceHolder(DatabaseService& service, QObject* parent = nullptr);
    DatabaseService& service() const { return *m_service; }
    void invalidate() override {}

private:
    DatabaseService* m_service;
};

using ChatsStreamHolder = StreamStateHolder<ChatListChange>;
using MessagesStreamHolder = MessageWindowHolder;
using ChatHolder = FutureStateHolder<std::optional<Chat>>;
using UserHolder = FutureStateHolder<std::optional<User>>;

// DatabaseService::instance(); kept for the process.
extern const Provider<DatabaseServiceHolder> databaseProvider;
// Chats that are not archived, pinned first, newest last message first.
extern const Provider<ChatsStreamHolder> chatsStreamProvider;
// The messages of one chat, newest first, as a window that widens towards
// the oldest on request and hands over only what changed; kept while the
// scope lives.
extern const ProviderFamily<MessagesStreamHolder> messagesStreamProvider;
// One chat by id, or none; released when no longer watched.
extern const ProviderFamily<ChatHolder> chatProvider;
// One local user by id, or none; released when no longer watched.
extern const ProviderFamily<UserHolder> userProvider;
// The local user marked current, or none.
extern const Provider<UserHolder> currentDatabaseUserProvider;
