/*
 * Asks the user to confirm and then deletes the messages of the conversation on screen, both
 * stored and still pending. The dialog's finished signal starts the _clearChat coroutine, which
 * first awaits the database, then prunes the shared pending list and lastly invalidates the
 * conversation's message stream. The screen may go while the database works, so the clean-up runs
 * without it and just the snack bar notices depend on it.
 */
#include "screens/chat/chat_screen.h"

#include "providers/unified_pending_messages.h"
#include "screens/chat/chat_screen_support.h"
#include "screens/chat/chat_snack_bar.h"
#include "services/store/database_service.h"
#include "theme/app_theme.h"
#include "theme/button_style.h"
#include "utils/logger.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

using chat_screen_detail::databaseService;
using chat_screen_detail::errorText;

void ChatScreen::_showClearChatConfirmation()
{
    // The box deletes itself on closing, which resets this QPointer; until then a second request
    // is ignored.
    if (!_currentChatId || m_clearConfirmation)
        return;
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("clearChatConfirmation"));
    box->setWindowTitle(tr("Clear Chat"));
    box->setText(tr("Clear Chat"));
    box->setInformativeText(tr("This will permanently delete all messages and media in this chat from your "
                               "device. This action cannot be undone.\n\nThe chat will remain in your chat list."));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setAccessibleName(tr("Cancel"));
    styleAsTextButton(cancel);
    QPushButton* clear = box->addButton(tr("Clear Chat"), QMessageBox::DestructiveRole);
    clear->setObjectName(QStringLiteral("confirmClearChat"));
    clear->setAccessibleName(tr("Clear Chat"));
    const AppColorScheme colors = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme;
    clear->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; }").arg(colors.errorFill.name()));
    // Enter and Escape both lead to Cancel, so deleting takes a deliberate choice.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    m_clearConfirmation = box;
    QPointer<ChatScreen> self(this);
    QPointer<QPushButton> confirm(clear);
    connect(box, &QMessageBox::finished, this, [self, box, confirm] {
        // Dismissing the dialog counts as no.
        if (self && confirm && box->clickedButton() == confirm)
            self->startTask(_clearChat(self));
    });
    // Returns at once; the answer arrives through the finished signal connected above.
    box->open();
}

QCoro::Task<void> ChatScreen::_clearChat(QPointer<ChatScreen> self)
{
    if (!self || !self->_currentChatId)
        co_return;
    // Copied before the first wait, because the screen may be gone by the time the coroutine
    // resumes.
    const QString chatId = *self->_currentChatId;
    self->m_snackBar->showMessage(QStringLiteral("Clearing chat..."), 30000);
    try {
        QCoro::Task<void> clearing = databaseService().clearChatMessages(chatId);
        co_await std::move(clearing);
        // Only this conversation's pending entries: the others' stay.
        const std::shared_ptr<UnifiedPendingMessages> pending = watchUnifiedPendingMessages(ProviderScope::root());
        // Ids are gathered first and removed afterwards, so the list does not change under the
        // loop. With three entries of which two belong here, those two are removed; with two of
        // two, the whole list is cleared.
        QStringList pendingHere;
        for (const Message& entry : pending->state())
            if (entry.conversationId == chatId)
                pendingHere.append(entry.id);
        if (pendingHere.size() == pending->state().size())
            pending->clearAll();
        else
            chat_screen_detail::track(pending->removePendingMessages(pendingHere));
        // Done even when the screen has gone, since the stream belongs to the root scope.
        ProviderScope::root().invalidate(messagesStreamProvider, chatId);
        if (self) {
            self->m_snackBar->hideCurrent();
            self->m_snackBar->showMessage(QStringLiteral("✅ Chat cleared successfully"), 2000);
        }
    } catch (...) {
        const QString error = errorText(std::current_exception());
        Logger::error(QStringLiteral("❌ Error clearing chat: ") + error);
        if (self) {
            self->m_snackBar->hideCurrent();
            self->m_snackBar->showMessage(QStringLiteral("❌ Failed to clear chat: ") + error, 3000, true);
        }
    }
}
