/*
 * Builds the chat page and keeps its title, message list, composer and date label in step with
 * shared state holders. The constructor takes the holders, builds the widgets, then connects the
 * signals. The conversation id may be unknown at that point; _setCurrentChatId accepts it at any
 * time, switches draft and composer, and has watchConversation subscribe to the stored rows. Row
 * changes go straight to the list through applyStoredChanges, while refreshMessageArea deals with
 * loading, errors and pending entries. dispose gives back the active-chat mark and the scroll
 * controller, and sets m_disposed, after which both of those paths return at once.
 */
#include "screens/chat/chat_screen.h"

#include "providers/chat_input.h"
#include "providers/chat_scroll.h"
#include "providers/chat_ui.h"
#include "providers/unified_pending_messages.h"
#include "screens/chat/chat_screen_support.h"
#include "screens/chat/chat_snack_bar.h"
#include "screens/home/app_bar_metrics.h"
#include "screens/home/home_widgets.h"
#include "screens/media/media_bubble_actions.h"
#include "screens/media/media_preview_screens.h"
#include "services/avatars/avatar_refresh_notifier.h"
#include "services/media/attachment_file.h"
#include "services/store/active_chat_manager.h"
#include "theme/app_theme.h"
#include "utils/logger.h"
#include "widgets/avatar/user_avatar_consumer.h"
#include "widgets/composer/composer_icons.h"
#include "widgets/composer/message_input.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPropertyAnimation>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kAvatarSize = 36;
constexpr int kHeaderFadeMs = 150;

// Sizes are logical pixels: at a ratio of 2 the pixmap holds 72 x 72 device pixels, while the
// painter still works in 0 to 36. An empty title gives a plain circle.
QPixmap initialAvatar(const QString& title, const AppColorScheme& colors, qreal ratio)
{
    QPixmap pixmap(QSize(kAvatarSize, kAvatarSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colors.primary);
    p.drawEllipse(QRectF(0, 0, kAvatarSize, kAvatarSize));
    if (!title.isEmpty()) {
        QFont font = p.font();
        font.setPixelSize(16);
        font.setBold(true);
        p.setFont(font);
        p.setPen(colors.onPrimary);
        // The first character, a surrogate pair kept whole.
        const int length = title.at(0).isHighSurrogate() && title.size() > 1 ? 2 : 1;
        p.drawText(QRectF(0, 0, kAvatarSize, kAvatarSize), Qt::AlignCenter, title.left(length).toUpper());
    }
    return pixmap;
}

} // namespace

// --- construction and page -------------------------------------------------

ChatScreen::ChatScreen(Arguments arguments, QWidget* parent) : QWidget(parent), m_arguments(std::move(arguments))
{
    Logger::info(QStringLiteral("🔄 CHAT SCREEN: Building chat screen (rebuild detected)"));
    setAccessibleName(m_arguments.contactName);
    ProviderScope& scope = ProviderScope::root();
    // The holders come before the page, because building it already reads m_input for the
    // composer's text controller.
    m_pending = watchUnifiedPendingMessages(scope);
    m_scroll = watchChatScroll(scope);
    m_ui = watchChatUI(scope);
    m_input = watchChatInput(scope, chat_screen_detail::draftKey(m_arguments.conversationId, m_arguments.contactId));
    if (m_arguments.contactId)
        m_contactUser = scope.watch(userProvider, *m_arguments.contactId);
    // Known before the page is built, so the composer is made once, keyed.
    _currentChatId = m_arguments.conversationId;
    buildPage();
    // Cleared again so that _setCurrentChatId below sees a new id. With the id left in place it
    // would return early, and neither watchConversation nor conversationChanged would follow.
    _currentChatId.reset();
    connect(m_pending.get(), &StateHolder::changed, this, &ChatScreen::refreshMessageArea);
    connect(m_ui.get(), &StateHolder::changed, this, &ChatScreen::showFloatingHeader);
    connect(qApp, &QApplication::focusChanged, this, &ChatScreen::onFocusChanged);

    // Known at once: the marker holds it before the page is first drawn.
    if (m_arguments.conversationId)
        _setCurrentChatId(*m_arguments.conversationId);
    // Matters when no conversation id was given: _setCurrentChatId has not run then, and pending
    // sends to the contact still have to appear.
    refreshMessageArea();

    // The tasks can outlive the screen. A QPointer turns null when the screen is destroyed, so a
    // task that resumes later can tell.
    QPointer<ChatScreen> self(this);
    startTask(_initializeChat(self));
    _setupVoiceAutoPlay();
    startTask(_checkPublicKeyVersions(self));
}

ChatScreen::~ChatScreen()
{
    // Does nothing if dispose was already called, since m_disposed guards it.
    dispose();
}

// Runs once, from the constructor. _currentChatId has to be set beforehand if it is known, because
// the composer's key is made from it.
void ChatScreen::buildPage()
{
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(buildTitleBar());

    m_body = new QWidget(this);
    m_column = new QVBoxLayout(m_body);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_messageList = new MessageListView(m_body);
    m_messageList->setContactName(m_arguments.contactName);
    if (const std::optional<AuthUser> user = currentUserProvider())
        m_messageList->setCurrentUserId(user->id);
    connect(m_messageList, &MessageListView::resendRequested, this, &ChatScreen::resend);
    // The label is not touched here. Visibility and text go into m_ui, and showFloatingHeader
    // reads them back from its state.
    connect(m_messageList, &MessageListView::floatingHeaderChanged, this,
            [this](bool visible, const QString& text) { m_ui->updateFloatingHeaderDirect(visible, text); });
    // The stretch of 1 gives the list the spare height; the composer is added below it without
    // stretch.
    m_column->addWidget(m_messageList, 1);
    rebuildComposer();
    page->addWidget(m_body, 1);

    // A child of the body but in no layout, so it floats over the list and takes no room from it;
    // placeFloatingHeader sets its position.
    m_floatingHeader = new QLabel(m_body);
    m_floatingHeader->setObjectName(QStringLiteral("floatingDateHeader"));
    m_floatingHeader->setAccessibleName(tr("Date of the messages shown"));
    // Clicks and wheel turns over the label reach the list beneath it.
    m_floatingHeader->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_floatingHeader->setAlignment(Qt::AlignCenter);
    m_headerOpacity = new QGraphicsOpacityEffect(m_floatingHeader);
    // Starts fully transparent, so that the first appearance fades in as the later ones do.
    m_headerOpacity->setOpacity(0.0);
    m_floatingHeader->setGraphicsEffect(m_headerOpacity);
    m_floatingHeader->hide();

    m_snackBar = new ChatSnackBar(this);
    m_snackBar->keepClearOf(m_messageList->listView());
    m_mediaActions = new MediaBubbleActions(
        this, [this](const Message& message, MediaBubbleActions::ResendMode mode) { resendMedia(message, mode); },
        chat_screen_detail::signedInUserId());
    connect(m_messageList, &MessageListView::mediaActionRequested, m_mediaActions, &MediaBubbleActions::handle);
    connect(m_mediaActions, &MediaBubbleActions::notice, m_snackBar, &ChatSnackBar::showNotice);
    // Comes last because it styles the title bar, the menu, the floating label and the body, which
    // must all exist by now.
    applyTheme();
}

QWidget* ChatScreen::buildTitleBar()
{
    m_titleBar = new QWidget(this);
    m_titleBar->setObjectName(QStringLiteral("chatTitleBar"));
    m_titleBar->setProperty("yorvRole", QStringLiteral("appBar"));
    m_titleBar->setAttribute(Qt::WA_StyledBackground);
    m_titleBar->setFixedHeight(kAppBarHeight);
    auto* row = new QHBoxLayout(m_titleBar);
    row->setContentsMargins(16, 0, 8, 0);
    row->setSpacing(12);

    // The contact's picture; a conversation without a known contact shows
    // the title's initial in a circle.
    m_avatar = new QLabel(m_titleBar);
    m_avatar->setFixedSize(kAvatarSize, kAvatarSize);
    m_avatar->setAccessibleName(tr("Avatar"));
    row->addWidget(m_avatar);
    if (m_arguments.contactId) {
        // Hidden but still created, since updateTitle sets its pixmap without asking whether there
        // is a contact.
        m_avatar->hide();
        UserAvatarConsumer::Options avatar;
        avatar.userId = *m_arguments.contactId;
        avatar.username = m_arguments.contactName;
        avatar.radius = kAvatarSize / 2.0;
        avatar.cacheKey = avatarRefreshProvider().mark(avatar.userId);
        avatar.place = QStringLiteral("chat_title");
        m_contactAvatar = new UserAvatarConsumer(avatar, m_titleBar);
        m_contactAvatar->setObjectName(QStringLiteral("chat_title_avatar"));
        row->addWidget(m_contactAvatar);
        // The notifier reports changes for any user, hence the comparison of ids. The avatar
        // widget is the connection's context object, so the connection ends with it and the
        // captured pointer is not used after that.
        connect(&avatarRefreshProvider(), &AvatarRefreshNotifier::changed, m_contactAvatar,
                [avatar = m_contactAvatar](const QString& userId) {
                    if (userId == avatar->options().userId)
                        avatar->setCacheKey(avatarRefreshProvider().mark(userId));
                });
    }

    m_title = new QLabel(m_titleBar);
    m_title->setProperty("yorvRole", QStringLiteral("appBarTitle"));
    m_title->setAccessibleName(tr("Conversation title"));
    QFont font = m_title->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    m_title->setFont(font);
    // Names are shown literally; with automatic detection a name that looks like rich text would
    // be rendered as such.
    m_title->setTextFormat(Qt::PlainText);
    row->addWidget(m_title, 1);

    // The same menu button as the conversation list's bar.
    m_menuButton = new IconButton(HomeIcon::MoreVertical, tr("More options"), m_titleBar);
    m_menuButton->setObjectName(QStringLiteral("chat_menu"));
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(m_menuButton);
    menu->setAccessibleName(tr("Conversation menu"));
    // applyTheme finds this action by its position and gives it the delete icon, so it has to stay
    // the first in the menu.
    QAction* clear = menu->addAction(tr("Clear Chat"));
    clear->setObjectName(QStringLiteral("clearChatAction"));
    connect(clear, &QAction::triggered, this, &ChatScreen::_showClearChatConfirmation);
    m_menuButton->setMenu(menu);
    row->addWidget(m_menuButton);
    updateTitle();
    return m_titleBar;
}

// Called at the end of buildPage and again on each palette change, so everything set here must
// bear being set repeatedly.
void ChatScreen::applyTheme()
{
    const AppColorScheme colors = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme;
    const auto hex = [](const QColor& c) { return c.name(QColor::HexRgb); };
    // The background and border are tied to the bar's object name, while the QLabel rule reaches
    // the labels inside it. The last rule removes the arrow that a tool button with a menu would
    // otherwise draw.
    m_titleBar->setStyleSheet(QStringLiteral("#chatTitleBar { background: %1; border-bottom: 1px solid %2; }"
                                             "QLabel { color: %3; }"
                                             "QToolButton::menu-indicator { image: none; width: 0px; }")
                                  .arg(hex(colors.surface), hex(colors.surfaceContainerHighest),
                                       hex(colors.onSurface)));
    QMenu* menu = m_menuButton->menu();
    menu->actions().first()->setIcon(ComposerIcons::icon(ComposerIcons::Kind::Delete, colors.error));
    menu->setStyleSheet(QStringLiteral("QMenu { background: %1; } QMenu::item { color: %2; padding: 8px 24px; }"
                                       "QMenu::item:selected { background: %3; }")
                            .arg(hex(colors.surface), hex(colors.errorText), hex(colors.surfaceContainer)));
    m_floatingHeader->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 12px;"
                                                   " padding: 4px 12px; font-size: 12px; }")
                                        .arg(hex(colors.surfaceContainerHighest), hex(colors.onSurface)));
    m_body->setAutoFillBackground(true);
    // The initial's circle is painted in the theme's primary colour, so it has to be drawn anew,
    // not just restyled.
    updateTitle();
}

void ChatScreen::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The check on m_titleBar covers a palette change that arrives before the page has been built.
    if (event->type() == QEvent::PaletteChange && m_titleBar)
        applyTheme();
}

// The stored chat's name wins once it is loaded and not empty. While the chat is loading, has
// failed, does not exist or has no name, the contact name from the arguments is used.
QString ChatScreen::title() const
{
    if (m_chat && m_chat->state().hasValue()) {
        const std::optional<Chat>& chat = m_chat->state().value();
        if (chat && chat->name && !chat->name->isEmpty())
            return *chat->name;
    }
    return m_arguments.contactName;
}

// Runs when the stored chat changes and when the theme does, because the picture depends on both
// the title's first character and the colours.
void ChatScreen::updateTitle()
{
    const QString text = title();
    m_title->setText(text);
    const AppColorScheme colors = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme;
    m_avatar->setPixmap(initialAvatar(text, colors, devicePixelRatioF()));
}

// The key decides whether a new composer is needed. Without a conversation it is
// message_input_null; once the id c1 is known it becomes message_input_c1 and the composer is
// replaced. An equal key keeps the existing widget.
void ChatScreen::rebuildComposer()
{
    const QString key = QStringLiteral("message_input_") + _currentChatId.value_or(QStringLiteral("null"));
    if (m_composer && m_composer->key() == key)
        return;
    MessageInput::Callbacks callbacks;
    callbacks.onSendMessage = [this] { _sendMessage(); };
    callbacks.onSendVoice = [this](QString path, QString duration, QList<double> waveform) {
        _sendVoiceMessage(path, duration, waveform);
    };
    callbacks.onSendImage = [this](QString path) { _sendImageMessage(path); };
    callbacks.onSendDocument = [this](QString path, QString name, QString mime) {
        _sendDocumentMessage(path, name, mime);
    };
    callbacks.onSendVideo = [this](QString path) { _sendVideoMessage(path); };
    callbacks.onNotice = [this](QString text) { m_snackBar->showMessage(text, 4000, true); };
    callbacks.previews = attachmentPreviewPages();
    // The text controller belongs to m_input, not to the composer, so a replacement works on the
    // draft that m_input holds at this moment.
    auto* composer = new MessageInput(key, m_input->controller(), std::move(callbacks), m_body);
    if (m_composer) {
        // Swaps the widget in place, which keeps the composer below the list.
        m_column->replaceWidget(m_composer, composer);
        m_composer->hide();
        // Deferred, so that the old composer survives until control returns to the event loop,
        // even if this runs inside one of its own callbacks.
        m_composer->deleteLater();
    } else {
        m_column->addWidget(composer);
    }
    m_composer = composer;
}

void ChatScreen::placeFloatingHeader()
{
    // The width used below must fit the current text, so the label is resized first.
    m_floatingHeader->adjustSize();
    // Centred: a body 400 wide and a label 120 wide give 140. In a body only 100 wide the result
    // is -10, which is raised to 0 so that the start of the text stays visible.
    const int x = (m_body->width() - m_floatingHeader->width()) / 2;
    m_floatingHeader->move(std::max(0, x), 8);
    m_floatingHeader->raise();
}

void ChatScreen::showFloatingHeader()
{
    const ChatUIState& state = m_ui->state();
    // The text is replaced only when showing, so a label that fades out keeps its last date until
    // it is gone.
    if (state.showFloatingHeader) {
        m_floatingHeader->setText(state.headerText);
        placeFloatingHeader();
        m_floatingHeader->show();
    }
    // No start value is set, so the fade begins at the current opacity: one reversed at 0.4 goes
    // on from 0.4 without a jump.
    auto* fade = new QPropertyAnimation(m_headerOpacity, "opacity", m_floatingHeader);
    fade->setDuration(kHeaderFadeMs);
    fade->setEndValue(state.showFloatingHeader ? 1.0 : 0.0);
    if (!state.showFloatingHeader)
        connect(fade, &QPropertyAnimation::finished, m_floatingHeader, [this] {
            // The label may have been wanted again while it faded, so the state is read afresh
            // before hiding it.
            if (!m_ui->state().showFloatingHeader)
                m_floatingHeader->hide();
        });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// --- the conversation and its messages ---------------------------------------

void ChatScreen::_setCurrentChatId(const QString& id)
{
    // While no conversation is known the optional is empty and differs from any id, so the first
    // id counts as a change.
    const bool changed = _currentChatId != id;
    _currentChatId = id;
    // Done even for an unchanged id. The mark is set together with this screen, and dispose hands
    // back the same pair.
    ActiveChatManager::instance().setActiveChatId(id, this);
    Logger::info(QStringLiteral("🎯 Provider updated to: ")
                 + ActiveChatManager::instance().activeChatId().value_or(QStringLiteral("null")));
    if (!changed)
        return;
    // The draft of the new conversation, and a composer keyed to it; what
    // was typed before the conversation was known goes along.
    const std::shared_ptr<ChatInput> before = m_input;
    m_input = watchChatInput(ProviderScope::root(), chat_screen_detail::draftKey(id, m_arguments.contactId));
    // Text is carried over only into an empty draft, so a draft the conversation already has is
    // not overwritten.
    if (before && before != m_input && m_input->state().text.isEmpty() && !before->state().text.isEmpty())
        m_input->controller()->setPlainText(before->state().text);
    // Must come after m_input has been switched, or the new composer would be given the previous
    // draft's controller.
    rebuildComposer();
    watchConversation();
    refreshMessageArea();
    emit conversationChanged(id);
}

// Needs _currentChatId to be set, as it is dereferenced without a check.
void ChatScreen::watchConversation()
{
    // The holders are shared through the scope and can live on after this screen lets go of them.
    // Left connected, the previous conversation would keep changing this title and list.
    if (m_chat)
        m_chat->disconnect(this);
    if (m_messages) {
        m_messages->disconnect(this);
        // Here the list is the sender and the window the receiver, so this link has to be cut from
        // the list's side.
        m_messageList->disconnect(m_messages->window());
    }
    // Nothing of the new conversation has been shown yet, so refreshMessageArea may put up the
    // loading state again.
    m_shownData = false;
    ProviderScope& scope = ProviderScope::root();
    m_chat = scope.watch(chatProvider, *_currentChatId);
    m_messages = scope.watch(messagesStreamProvider, *_currentChatId);
    connect(m_chat.get(), &StateHolder::changed, this, &ChatScreen::updateTitle);
    connect(m_messages.get(), &MessageWindowHolder::windowChanged, this, &ChatScreen::applyStoredChanges);
    connect(m_messages.get(), &StateHolder::changed, this, &ChatScreen::refreshMessageArea);
    // A list that arrives in pages: older ones as the user scrolls up, and
    // the oldest let go again once they are back at the newest.
    MessageWindow* window = m_messages->window();
    // Unique, so that watching the same window again cannot make one scroll ask for two pages.
    connect(m_messageList, &MessageListView::olderMessagesWanted, window, &MessageWindow::loadOlder,
            Qt::UniqueConnection);
    connect(m_messageList, &MessageListView::fewerMessagesWanted, window, &MessageWindow::keepNewest,
            Qt::UniqueConnection);
    // The rows already held (a conversation opened before), or none until
    // the first page arrives.
    m_messageList->setMessages(window->isLoaded() ? window->rows() : QList<Message>());
    // Rows already held are handed over in one go and do not pass through applyStoredChanges,
    // which makes this request for later arrivals.
    if (m_mediaActions && window->isLoaded())
        m_mediaActions->downloadLostCopies(window->rows());
    updateTitle();
}

// Without a known conversation only the contact can match. For the contact u1 the prefix is
// temp_u1_, and its closing underscore keeps messages for u12 out.
bool ChatScreen::belongsHere(const Message& message) const
{
    if (_currentChatId && message.conversationId == *_currentChatId)
        return true;
    // A media send made before the conversation existed.
    return m_arguments.contactId
           && message.conversationId.startsWith(QStringLiteral("temp_") + *m_arguments.contactId
                                                + QLatin1Char('_'));
}

void ChatScreen::refreshMessageArea()
{
    if (m_disposed)
        return;
    if (m_messages) {
        // An error is checked before loading and takes the place of the list. Without m_messages,
        // as in a chat not yet created, both checks are skipped and only pending entries are
        // shown.
        if (m_messages->hasError()) {
            m_messageList->showError(m_messages->errorMessage());
            return;
        }
        if (m_messages->isLoading()) {
            // A refresh re-reads the rows: the list stays until they arrive.
            if (!m_shownData)
                m_messageList->showLoading();
            return;
        }
        // From here on a reload leaves the rows on screen instead of the loading state, until
        // watchConversation resets the flag.
        m_shownData = true;
    }
    // Goes before showRows, so that the list is shown with the current pending entries.
    updatePendingEntries();
    // The scroll area sits inside the list view, hence the search. The controller comes from the
    // shared scope and is attached only while it has no client, so repeated refreshes do not
    // attach it again.
    if (QAbstractScrollArea* area = m_messageList->findChild<QAbstractScrollArea*>()) {
        if (!m_scroll->controller().hasClients())
            m_scroll->controller().attach(area->verticalScrollBar());
    }
    m_messageList->showRows();
    emit displayedMessagesChanged();
}

void ChatScreen::applyStoredChanges(const MessageWindowChange& change)
{
    if (m_disposed)
        return;
    // Only the difference is passed on; the rows that did not change are left alone.
    m_messageList->applyStoredChanges(change.upserted, change.removed);
    if (m_mediaActions)
        m_mediaActions->downloadLostCopies(change.upserted);
}

// Pending entries are merged with the stored rows only while there are any,
// so a burst of incoming messages never walks the held rows.
void ChatScreen::updatePendingEntries()
{
    // The second condition matters when the last pending entry has just gone: the model still
    // holds it, so one more pass is needed to replace it with an empty list.
    if (m_pending->state().isEmpty() && !m_messageList->model()->hasPendingEntries())
        return;
    static const QList<Message> none;
    const QList<Message>& stored = m_messages ? m_messages->window()->rows() : none;
    // Takes the combined list to begin with the stored rows: with 50 stored and 2 pending it has
    // 52 entries, and mid(50) leaves the last two.
    QList<Message> entries = m_pending->combineWithDbMessages(stored).mid(stored.size());
    // The pending holder is not tied to one conversation, so entries meant for others are dropped
    // here.
    entries.removeIf([this](const Message& message) { return !belongsHere(message); });
    m_messageList->setPendingEntries(entries);
}

QList<Message> ChatScreen::displayedMessages() const
{
    return m_messageList->model()->messagesNewestFirst();
}

void ChatScreen::startTask(QCoro::Task<void>&& task)
{
    // QCoro tasks start at once, so the coroutine has already run up to its first suspension when
    // it gets here. The caller does not wait for the rest.
    chat_screen_detail::track(std::move(task));
}

int ChatScreen::runningTasks()
{
    return chat_screen_detail::runningTasks();
}

void ChatScreen::dispose()
{
    if (m_disposed)
        return;
    Logger::info(QStringLiteral("🚪 ChatScreen disposing - clearing active chat"));
    // A copy, because _currentChatId is reset below while the id is still needed. Without a
    // conversation there is nothing to mark as read or to release.
    const std::optional<QString> chatId = _currentChatId;
    if (chatId) {
        // Started while _currentChatId is still set and m_disposed still false, so the task's
        // first stretch runs against an intact screen.
        startTask(_markChatAsRead(chatId));
        Logger::info(QStringLiteral("✅ Chat marked as read on exit (safety measure)"));
    }
    _stopDownloadProgressTimer();
    clearVoiceAutoPlay();
    // A screen opened since keeps its mark, for the same conversation too.
    if (chatId)
        ActiveChatManager::instance().clearActiveChatIdIf(*chatId, this);
    _currentChatId.reset();
    Logger::info(QStringLiteral("🔒 Active chat cleared"));
    // A holder's signal that arrives from now on, before the connections are gone, no longer
    // touches the list.
    m_disposed = true;
    // A re-encoded shared picture that never reached the composer goes with
    // the screen it was made for.
    if (!m_sharedMediaHandled && m_arguments.sharedImagePath
        && AttachmentFile::isTemporaryCopy(*m_arguments.sharedImagePath))
        QFile::remove(*m_arguments.sharedImagePath);
    // The application object outlives the screen, and focus can move while the child widgets are
    // destroyed. Qt's own disconnect comes only in the QObject destructor, after this class's
    // members are gone.
    disconnect(qApp, &QApplication::focusChanged, this, &ChatScreen::onFocusChanged);
    // Frees the shared controller, so that the next screen finds it without a client and attaches
    // its own scroll bar.
    if (m_scroll)
        m_scroll->controller().detach();
}
