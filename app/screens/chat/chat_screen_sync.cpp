// The conversation screen's work with the engine: opening the
// conversation, finding it once a contact's first message arrives, read
// marks, the peer's key versions and the download refresh.

#include "screens/chat/chat_screen.h"

#include "screens/chat/chat_screen_support.h"
#include "services/identity/encryption_service.h"
#include "services/messaging/message_service.h"
#include "services/notifications/notification_service.h"
#include "utils/logger.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include <algorithm>
#include <chrono>

using chat_screen_detail::errorText;
using chat_screen_detail::databaseService;
using chat_screen_detail::messageService;

// --- opening -----------------------------------------------------------------

QCoro::Task<void> ChatScreen::_initializeChat(QPointer<ChatScreen> self)
{
    Logger::info(QStringLiteral("Initializing chat screen..."));
    // Reconciliation is started but not awaited, so opening the conversation doesn't wait for the
    // engine. QCoro runs a task straight away up to its first suspension, so other code has
    // already run by the next line, and the screen is checked again there.
    chat_screen_detail::track(_triggerImmediateReconciliation(self));
    if (!self)
        co_return;
    // A copy, because the screen can be destroyed while the look-up below is suspended, and the
    // arguments are read again after it.
    const Arguments arguments = self->m_arguments;
    try {
        std::optional<QString> chatId;
        // A conversation id is taken as it is and skips the look-up, even when a contact id is set
        // too. With neither, chatId stays empty, and no conversation is opened or watched for.
        if (arguments.conversationId) {
            Logger::info(QStringLiteral("Using existing chat ID: ") + *arguments.conversationId);
            chatId = arguments.conversationId;
        } else if (arguments.contactId) {
            Logger::info(QStringLiteral("Contact ID provided: ") + *arguments.contactId);
            const QString contactId = *arguments.contactId;
            QCoro::Task<std::optional<Chat>> lookup = databaseService().database().getDirectChatWithUser(contactId);
            const std::optional<Chat> chat = co_await std::move(lookup);
            if (chat) {
                Logger::info(QStringLiteral("Found existing chat ID: ") + chat->id);
                chatId = chat->id;
            } else {
                Logger::info(QStringLiteral("No existing chat found - will create when first message is sent"));
            }
        }
        if (!self)
            co_return;
        if (chatId) {
            QCoro::Task<void> opening = openFoundConversation(self, *chatId);
            co_await std::move(opening);
        } else if (arguments.contactId) {
            self->watchForContactConversation();
        }
        Logger::info(QStringLiteral("Chat screen initialization complete!"));
    } catch (...) {
        Logger::debug(QStringLiteral("Error initializing chat screen: ") + errorText(std::current_exception()));
    }
}

// Shared by the direct opening and by the look-up that runs once the contact has written first.
// The parameters are taken by value so that the coroutine frame keeps its own copies across
// suspensions; a reference to the caller's string could dangle.
QCoro::Task<void> ChatScreen::openFoundConversation(QPointer<ChatScreen> self, QString chatId)
{
    if (!self)
        co_return;
    self->_setCurrentChatId(chatId);
    // Both tasks are started before either is awaited, so they overlap. Each catches its own
    // errors, so a failed notification clean-up holds up neither the read marks nor the steps
    // below.
    QCoro::Task<void> clearing = _clearNotificationMessages(chatId);
    QCoro::Task<void> marking = _markChatAsRead(chatId);
    co_await std::move(clearing);
    co_await std::move(marking);
    if (!self)
        co_return;
    ProviderScope::root().invalidate(messagesStreamProvider, chatId);
    // Does nothing unless _currentChatId is set, which is why the id is stored at the top of this
    // method.
    self->_startDownloadProgressTimer();
}

void ChatScreen::watchForContactConversation()
{
    // The handle tests true while the connection exists, so calling this again doesn't add a
    // second connection that would start two look-ups for each change.
    if (m_contactConversationWatch)
        return;
    // Looked for when messages are stored, not when the conversation row
    // is: the contact's first texts are then already in, and taking the
    // conversation in marks them read along with it.
    m_contactConversationWatch = connect(&databaseService().database(), &AppDatabase::tablesChanged, this,
                                         [this](const QStringList& tables) {
                                             // A change to other tables alone is ignored; a list
                                             // such as "chats", "messages" starts a look-up.
                                             if (tables.contains(QStringLiteral("messages")))
                                                 startTask(lookForContactConversation(QPointer<ChatScreen>(this)));
                                         });
}

QCoro::Task<void> ChatScreen::lookForContactConversation(QPointer<ChatScreen> self)
{
    // One look-up at a time; a send of our own may find it first.
    if (!self || self->m_disposed || self->_currentChatId || self->m_lookingForContactConversation
        || !self->m_arguments.contactId)
        co_return;
    // Set before the first suspension, because another tablesChanged signal can arrive while the
    // query runs and the guard above must turn it away. The catch below doesn't return, so a
    // failed query still reaches the line that clears the flag; if it stayed set, no later change
    // could start a look-up.
    self->m_lookingForContactConversation = true;
    std::optional<Chat> chat;
    try {
        QCoro::Task<std::optional<Chat>> lookup =
            databaseService().database().getDirectChatWithUser(*self->m_arguments.contactId);
        chat = co_await std::move(lookup);
    } catch (...) {
        Logger::debug(QStringLiteral("Error looking for the contact's conversation: ") + errorText(std::current_exception()));
    }
    if (!self)
        co_return;
    self->m_lookingForContactConversation = false;
    // The state is read anew after the await, since the screen may have been disposed or given a
    // conversation in the meantime. When no chat was found the connection stays, so the next
    // change to the messages table tries again.
    if (!chat || self->m_disposed || self->_currentChatId)
        co_return;
    Logger::info(QStringLiteral("Found the chat the contact started: ") + chat->id);
    // Disconnected before opening, so that table changes during the opening, such as those from
    // marking messages read, no longer start look-ups.
    QObject::disconnect(self->m_contactConversationWatch);
    QCoro::Task<void> opening = openFoundConversation(self, chat->id);
    co_await std::move(opening);
}

// Uses nothing of the screen, so it can finish after the screen is gone.
QCoro::Task<void> ChatScreen::_triggerImmediateReconciliation(QPointer<ChatScreen> self)
{
    Q_UNUSED(self);
    Logger::info(QStringLiteral("🚀 IMMEDIATE RECONCILIATION: Triggered on app resume"));
    try {
        // Held locally so that the engine stays alive while this coroutine is suspended.
        const std::shared_ptr<MessageService> engine = messageService();
        QCoro::Task<void> reconciling = engine->reconcileMessageStatuses();
        co_await std::move(reconciling);
        Logger::info(QStringLiteral("✅ IMMEDIATE RECONCILIATION: Completed successfully"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ IMMEDIATE RECONCILIATION: Failed - ") + errorText(std::current_exception()));
    }
}

QCoro::Task<void> ChatScreen::_markChatAsRead(std::optional<QString> chatId)
{
    if (!chatId) {
        Logger::warning(QStringLiteral("⚠️ No current chat ID"));
        co_return;
    }
    const QString id = *chatId;
    Logger::info(QStringLiteral("📖 Marking chat as read: ") + id);
    try {
        const std::shared_ptr<MessageService> engine = messageService();
        // The database and the engine work side by side: both tasks are under way before the first
        // await. An exception from either ends in the catch below, which lets
        // openFoundConversation carry on after a failure.
        QCoro::Task<void> local = databaseService().markChatAsRead(id);
        QCoro::Task<bool> remote = engine->markConversationAsRead(id);
        co_await std::move(local);
        (void)co_await std::move(remote);
        Logger::info(QStringLiteral("✅ Chat marked as read"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to mark chat as read: ") + errorText(std::current_exception()));
    }
}

QCoro::Task<void> ChatScreen::_clearNotificationMessages(QString chatId)
{
    Logger::info(QStringLiteral("🔔 Clearing notifications for chat: ") + chatId);
    try {
        const std::shared_ptr<NotificationService> notifications = NotificationService::instance();
        QCoro::Task<bool> clearing = notifications->clearNotificationsForConversation(chatId);
        if (co_await std::move(clearing))
            Logger::info(QStringLiteral("✅ Notifications cleared successfully"));
        else
            Logger::debug(QStringLiteral("📱 No active notifications to clear"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to clear notifications: ") + errorText(std::current_exception()));
    }
}

// Goes on only when somebody is signed in, that account has keys of its own and the screen was
// given a contact id; a screen opened with just a conversation id stops at the last test.
QCoro::Task<void> ChatScreen::_checkPublicKeyVersions(QPointer<ChatScreen> self)
{
    try {
        const std::optional<AuthUser> user = currentUserProvider();
        if (!user || !self)
            co_return;
        // Copied before the first await. Nothing after it touches the screen, so no second check
        // of self is needed.
        const std::optional<QString> contactId = self->m_arguments.contactId;
        const std::shared_ptr<EncryptionService> keys = encryptionService();
        QCoro::Task<bool> checking = keys->hasUserKeys(user->id);
        if (!co_await std::move(checking)) {
            Logger::info(QStringLiteral("🔑 CHAT ENTRY: Current user has no encryption keys, skipping version check"));
            co_return;
        }
        if (!contactId) {
            Logger::info(QStringLiteral("🔍 CHAT ENTRY: No contact or conversation ID, skipping key check"));
            co_return;
        }
        Logger::info(QStringLiteral("🔍 CHAT ENTRY: Checking public key for direct chat contact: ") + *contactId);
        QCoro::Task<QList<QPair<QString, bool>>> refreshing =
            keys->checkAndRefreshMultiplePublicKeys(QStringList{*contactId});
        const QList<QPair<QString, bool>> answers = co_await std::move(refreshing);
        // Collects the ids whose flag is true: an answer of ("a", true) logs "a" as refreshed,
        // while ("a", false) leaves the list empty and logs that the keys are up to date.
        QStringList refreshed;
        for (const auto& [id, changed] : answers)
            if (changed)
                refreshed.append(id);
        if (refreshed.isEmpty())
            Logger::info(QStringLiteral("✅ CHAT ENTRY: All public keys are up to date"));
        else
            Logger::info(QStringLiteral("🔄 CHAT ENTRY: Refreshed public keys for: ") + refreshed.join(QStringLiteral(", ")));
    } catch (...) {
        Logger::error(QStringLiteral("❌ CHAT ENTRY: Error checking public key versions: ")
                      + errorText(std::current_exception()));
    }
}

// --- keeping in step ---------------------------------------------------------

void ChatScreen::_startDownloadProgressTimer()
{
    if (!_currentChatId)
        return;
    // An earlier timer is dropped first, so a restart leaves one timer, with its ticks counted
    // from zero again.
    _stopDownloadProgressTimer();
    Logger::info(QStringLiteral("🔄 DOWNLOAD PROGRESS: Starting refresh timer for chat ") + *_currentChatId);
    m_downloadTicks = 0;
    m_downloadProgressTimer = Clock::current()->startTimer(std::chrono::milliseconds(kDownloadRefreshMs), true,
                                                           [this] { downloadTick(); });
}

void ChatScreen::_stopDownloadProgressTimer()
{
    if (!m_downloadProgressTimer)
        return;
    Logger::info(QStringLiteral("🛑 DOWNLOAD PROGRESS: Stopping refresh timer"));
    // Releasing the handle is how the timer is stopped; an empty handle means that none is
    // running, which checkDownloadsAfterTick relies on.
    m_downloadProgressTimer.reset();
}

void ChatScreen::downloadTick()
{
    // Without a conversation there is no stream to refresh, so the timer ends itself here.
    if (!_currentChatId || m_disposed) {
        m_downloadProgressTimer.reset();
        return;
    }
    try {
        // Counted up before use, so the first tick is 1. If kDownloadCheckFromTick were 3, ticks 1
        // and 2 would only refresh the stream, and the check that can stop the timer would start
        // with tick 3.
        const int tick = ++m_downloadTicks;
        Logger::debug(QStringLiteral("🔄 DOWNLOAD PROGRESS: Refreshing stream (tick %1)").arg(tick));
        ProviderScope::root().invalidate(messagesStreamProvider, *_currentChatId);
        if (tick >= kDownloadCheckFromTick)
            startTask(checkDownloadsAfterTick(QPointer<ChatScreen>(this), tick));
    } catch (...) {
        Logger::error(QStringLiteral("❌ DOWNLOAD PROGRESS: Error in refresh cycle: ")
                      + errorText(std::current_exception()));
    }
}

// The tick number is passed along for the log line only; m_downloadTicks may have moved on by the
// time the query answers.
QCoro::Task<void> ChatScreen::checkDownloadsAfterTick(QPointer<ChatScreen> self, int tick)
{
    QCoro::Task<bool> checking = _hasActiveDownloads(self);
    const bool active = co_await std::move(checking);
    // The screen may have closed or the timer been stopped while the rows were read; then there is
    // nothing left to stop.
    if (!self || active || !self->m_downloadProgressTimer)
        co_return;
    Logger::info(QStringLiteral("✅ DOWNLOAD PROGRESS: All downloads complete, stopping timer after %1 ticks").arg(tick));
    self->m_downloadProgressTimer.reset();
}

// Answers false when the screen is gone, when no conversation is set and when reading fails, so a
// database error also lets the caller stop the timer.
QCoro::Task<bool> ChatScreen::_hasActiveDownloads(QPointer<ChatScreen> self)
{
    if (!self || !self->_currentChatId)
        co_return false;
    try {
        QCoro::Task<QList<Message>> reading = databaseService().getMessagesForChat(*self->_currentChatId, 100);
        const QList<Message> rows = co_await std::move(reading);
        co_return std::any_of(rows.cbegin(), rows.cend(), [](const Message& row) {
            // A row without a status counts as inactive. "pending" counts as active, so a download
            // that hasn't begun yet keeps the refresh going.
            const QString status = row.downloadStatus.value_or(QString());
            return status == QLatin1String("downloading") || status == QLatin1String("pending");
        });
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error checking active downloads: ") + errorText(std::current_exception()));
        co_return false;
    }
}

// Has no catch of its own, unlike the read marks and the reconciliation, so an engine error passes
// to whoever awaits this task.
QCoro::Task<void> ChatScreen::_syncRecentMessageStatuses(QPointer<ChatScreen> self)
{
    if (!self || !self->_currentChatId)
        co_return;
    // Copied so that the screen isn't needed once the engine call is suspended.
    const QString chatId = *self->_currentChatId;
    const std::shared_ptr<MessageService> engine = messageService();
    QCoro::Task<void> syncing = engine->syncRecentConversationStatuses(chatId);
    co_await std::move(syncing);
}
