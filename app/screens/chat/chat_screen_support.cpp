/*
 * Gives the conversation screen its way to the shared services, to the signed-in user's id and to
 * background work that outlives its caller. A tracked task is wrapped in a coroutine that holds a
 * counter guard for as long as it runs and logs whatever the task throws, so a failure ends there
 * instead of reaching the caller.
 */
#include "screens/chat/chat_screen_support.h"

#include "providers/database_provider.h"
#include "providers/message_service_provider.h"
#include "utils/logger.h"
#include "yorv_login/providers/yorv_auth_provider.h"

namespace chat_screen_detail {

namespace {

int g_running = 0;

struct Counted {
    Counted() { ++g_running; }
    ~Counted() { --g_running; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

QCoro::Task<void> counted(QCoro::Task<void> task)
{
    Counted guard;
    try {
        co_await std::move(task);
    } catch (...) {
        Logger::error(QStringLiteral("❌ CHAT SCREEN: Background step failed: ") + errorText(std::current_exception()));
    }
}

} // namespace

QString errorText(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

DatabaseService& databaseService()
{
    return ProviderScope::root().read(databaseProvider).service();
}

std::shared_ptr<MessageService> messageService()
{
    return ProviderScope::root().read(messageServiceProvider).service();
}

QString draftKey(const std::optional<QString>& conversationId, const std::optional<QString>& contactId)
{
    // A conversation id wins when both are set; with only contact "7" the key is "contact:7".
    if (conversationId)
        return *conversationId;
    return QStringLiteral("contact:") + contactId.value_or(QString());
}

void track(QCoro::Task<void>&& task)
{
    // A QCoro task starts at once, and dropping its handle doesn't cancel it, so the work goes on
    // after this local is destroyed.
    QCoro::Task<void> running = counted(std::move(task));
    Q_UNUSED(running);
}

int runningTasks()
{
    return g_running;
}

QString signedInUserId()
{
    const std::optional<AuthUser> user = currentUserProvider();
    return user ? user->id : QString();
}

} // namespace chat_screen_detail
