// The conversation screen and the window around it: focus, the
// application's lifecycle, showing, resizing and scrolling to the end.

#include "screens/chat/chat_screen.h"

#include "providers/chat_scroll.h"
#include "screens/chat/chat_screen_support.h"
#include "services/messaging/message_service.h"
#include "services/store/active_chat_manager.h"
#include "theme/app_theme.h"
#include "utils/logger.h"
#include "widgets/composer/message_input.h"
#include "widgets/window_state_watch.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QResizeEvent>

#include <chrono>

using chat_screen_detail::messageService;

// --- the window around the screen ----------------------------------------------

void ChatScreen::onFocusChanged(QWidget* old, QWidget* now)
{
    // The screen itself is tested apart because isAncestorOf() is false for a widget and itself. A
    // null widget, which Qt sends when focus leaves the application, counts as outside.
    const auto inside = [this](QWidget* widget) { return widget && (widget == this || isAncestorOf(widget)); };
    if (inside(old) && !inside(now)) {
        _focusLostAt = Clock::current()->now();
        Logger::info(QStringLiteral("📵 FOCUS LOST: Tracking time for potential status sync"));
        return;
    }
    // Past this point focus has come in from outside and a loss was recorded before. Moves between
    // the screen's own fields and a first focus with no loss before it end here.
    if (!inside(now) || inside(old) || !_focusLostAt)
        return;
    // The division drops the fraction: 5,999 ms count as 5 s. The absence must exceed
    // kFocusSyncAfterSeconds, and a time equal to it starts nothing. The mark is cleared before
    // that test, so a short absence isn't added to the next.
    const qint64 away = _focusLostAt->msecsTo(Clock::current()->now()) / 1000;
    _focusLostAt.reset();
    if (away <= kFocusSyncAfterSeconds)
        return;
    Logger::info(QStringLiteral("🎯 FOCUS RESTORED: Was away for %1s - syncing status").arg(away));
    // The flag joins several returns into one sync: the first _focusSync() to run with a chat open
    // takes it down, and later ones find nothing pending.
    _pendingFocusSync = true;
    QPointer<ChatScreen> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->startTask(_focusSync(self));
    });
}

// Takes the guarded pointer by value, so the coroutine keeps its own copy while suspended and sees
// null if the screen is destroyed meanwhile.
QCoro::Task<void> ChatScreen::_focusSync(QPointer<ChatScreen> self)
{
    if (!self || !self->_pendingFocusSync || !self->_currentChatId)
        co_return;
    self->_pendingFocusSync = false;
    // This shared pointer keeps the service alive in the coroutine's frame until the refresh it
    // started has finished.
    const std::shared_ptr<MessageService> engine = messageService();
    QCoro::Task<void> refreshing = engine->quickRefreshSubscription();
    co_await std::move(refreshing);
    QCoro::Task<void> syncing = _syncRecentMessageStatuses(self);
    co_await std::move(syncing);
}

// Only "resumed" does work here. "detached" passes silently, and other states are just logged,
// leaving the active chat as it is.
void ChatScreen::didChangeAppLifecycleState(const QString& state)
{
    if (state == QLatin1String("resumed")) {
        Logger::info(QStringLiteral("📱 Chat screen resumed - refreshing messages for chat: ")
                     + _currentChatId.value_or(QStringLiteral("null")));
        if (m_disposed || !_currentChatId)
            return;
        // A copy, so that the calls below are all given the same chat even if one of them changes
        // _currentChatId.
        const QString id = *_currentChatId;
        QPointer<ChatScreen> self(this);
        startTask(_clearNotificationMessages(id));
        ActiveChatManager::instance().setActiveChatId(id, this);
        ProviderScope::root().invalidate(messagesStreamProvider, id);
        refreshMessageArea();
        startTask(_markChatAsRead(id));
        startTask(_syncRecentMessageStatuses(self));
        startTask(_triggerImmediateReconciliation(self));
        _startDownloadProgressTimer();
    } else if (state != QLatin1String("detached")) {
        Logger::info(QStringLiteral("📱 App state changed to ") + state
                     + QStringLiteral(" (keeping active chat ID for proper unread tracking)"));
    }
}

void ChatScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The watch is made once, so later shows don't connect a second handler; follow() runs at each
    // show.
    if (!m_windowState) {
        m_windowState = new WindowStateWatch(this);
        connect(m_windowState, &WindowStateWatch::changed, this, [this](const QString& state) {
            if (!m_disposed)
                didChangeAppLifecycleState(state);
        });
    }
    m_windowState->follow();
    if (!m_firstShow)
        return;
    m_firstShow = false;
    // Ready to type as soon as the conversation shows.
    QPointer<ChatScreen> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self && !self->m_disposed && self->m_composer)
            if (QWidget* field = self->m_composer->findChild<QPlainTextEdit*>())
                field->setFocus(Qt::OtherFocusReason);
    });
    if (m_arguments.sharedImagePath || m_arguments.sharedVideoPath || m_arguments.sharedDocument) {
        // Reached at the first show only, so shared media is handed over once, even if the page is
        // hidden and shown again.
        QTimer::singleShot(100, this, [self] {
            if (self && !self->m_disposed)
                self->_handleSharedMedia();
        });
    }
}

void ChatScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_floatingHeader && m_floatingHeader->isVisible())
        placeFloatingHeader();
    didChangeMetrics();
}

void ChatScreen::didChangeMetrics()
{
    if (!m_disposed)
        _scrollToBottom(false);
}

// The scroll waits for the event loop, after the resize or other event that asked for it has
// returned. The screen may be disposed of by then, so both the pointer and m_disposed are tested
// again.
void ChatScreen::_scrollToBottom(bool animate)
{
    QPointer<ChatScreen> self(this);
    QTimer::singleShot(0, this, [self, animate] {
        if (!self || self->m_disposed)
            return;
        // Qt doesn't support exceptions passing through its event loop, so whatever the scroll
        // throws stops here and becomes a log line.
        try {
            self->m_scroll->scrollToBottom(animate);
        } catch (...) {
            Logger::warning(QStringLiteral("⚠️ ScrollToBottom: Widget disposed, skipping scroll"));
        }
    });
}
