/*
 * Defines how the store-backed state holders are made. Each factory runs on first watch, finds the
 * database service through databaseProvider in the same scope and hands its holder a closure that
 * queries that service. Overriding databaseProvider before the first watch therefore redirects the
 * others as well. The closures carry a plain service pointer, so the service must outlive the
 * holders.
 */
#include "providers/database_provider.h"

#include <memory>

namespace {

// Asks the scope rather than DatabaseService::instance(), which is what makes an override take
// effect; the first call also creates the databaseProvider holder.
DatabaseService* serviceOf(ProviderScope& scope)
{
    return &scope.read(databaseProvider).service();
}

} // namespace

DatabaseServiceHolder::DatabaseServiceHolder(DatabaseService& service, QObject* parent)
    : StateHolder(QStringLiteral("databaseProvider"), parent), m_service(&service)
{
}

const Provider<DatabaseServiceHolder> databaseProvider(
    "databaseProvider",
    [](ProviderScope&) { return std::make_unique<DatabaseServiceHolder>(DatabaseService::instance()); });

const Provider<ChatsStreamHolder> chatsStreamProvider("chatsStreamProvider", [](ProviderScope& scope) {
    DatabaseService* service = serviceOf(scope);
    return std::make_unique<ChatsStreamHolder>(QStringLiteral("chatsStreamProvider"),
                                               [service] { return service->getAllChatsStream(); });
});

const ProviderFamily<MessagesStreamHolder> messagesStreamProvider(
    "messagesStreamProvider", ProviderLifetime::KeepAlive,
    [](ProviderScope& scope, const QString& chatId) {
        DatabaseService* service = serviceOf(scope);
        return std::make_unique<MessagesStreamHolder>(
            QStringLiteral("messagesStreamProvider(") + chatId + QLatin1Char(')'),
            [service, chatId] { return std::make_unique<MessageWindow>(&service->database(), chatId); });
    });

// The holder keeps the closure and runs it again on each invalidation, so chatId is captured by
// value; the factory's key reference may be gone by then.
const ProviderFamily<ChatHolder> chatProvider(
    "chatProvider", ProviderLifetime::AutoDispose, [](ProviderScope& scope, const QString& chatId) {
        DatabaseService* service = serviceOf(scope);
        return std::make_unique<ChatHolder>(QStringLiteral("chatProvider(") + chatId + QLatin1Char(')'),
                                            [service, chatId] { return service->getChatById(chatId); });
    });

const ProviderFamily<UserHolder> userProvider(
    "userProvider", ProviderLifetime::AutoDispose, [](ProviderScope& scope, const QString& userId) {
        DatabaseService* service = serviceOf(scope);
        return std::make_unique<UserHolder>(QStringLiteral("userProvider(") + userId + QLatin1Char(')'),
                                            [service, userId] { return service->getUserById(userId); });
    });

// No user id is captured: each invalidation asks the service anew who is current, which lets this
// single holder follow a change of user.
const Provider<UserHolder> currentDatabaseUserProvider(
    "currentDatabaseUserProvider", [](ProviderScope& scope) {
        DatabaseService* service = serviceOf(scope);
        return std::make_unique<UserHolder>(QStringLiteral("currentDatabaseUserProvider"),
                                            [service] { return service->getCurrentUser(); });
    });
