/*
 * Puts the conversation list beside a pane that shows the selected conversation. A choice in the
 * list goes to _onChatSelected, which records it, caches a description of the screen and marks the
 * row; showSelection then builds the screen or shows the empty state. Descriptions stay in the
 * cache, while at most one screen is kept in the pane, with m_shownId naming the conversation it
 * belongs to.
 */
#include "screens/home/desktop_layout.h"

#include "screens/chat_list/chat_list_model.h"
#include "screens/home/chat_screen_factory.h"
#include "screens/home/desktop_chat_list_screen.h"
#include "screens/home/home_widgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QStackedLayout>

namespace {

class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedWidth(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), colorsOf(this).surfaceContainerHighest);
    }
};

} // namespace

DesktopLayout::DesktopLayout(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("desktop_layout"));
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_chatList = new DesktopChatListScreen(
        [this](const QString& chatId, const QString& name, const std::optional<QString>& contactId) {
            _onChatSelected(chatId, name, contactId);
        },
        m_selectedChatId, this);
    m_chatList->setFixedWidth(kListWidth);
    row->addWidget(m_chatList);
    row->addWidget(new Divider(this));

    auto* right = new QWidget(this);
    right->setObjectName(QStringLiteral("desktop_right_pane"));
    m_right = new QStackedLayout(right);
    m_emptyState = new EmptyStateView(HomeIcon::ChatBubbleOutline, QStringLiteral("Select a conversation"),
                                      QStringLiteral("Choose a chat from the list to start messaging"), right);
    m_emptyState->setObjectName(QStringLiteral("desktop_empty_state"));
    // The first widget added to a stacked layout becomes current, so the empty state shows without
    // a further call.
    m_right->addWidget(m_emptyState);
    // The window may narrow past the panes' own minimum: below the
    // breakpoint the list alone takes over.
    right->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(right, 1);
}

DesktopLayout::~DesktopLayout() = default;

void DesktopLayout::_onChatSelected(const QString& chatId, const QString& contactName,
                                    const std::optional<QString>& contactId)
{
    // A contact without a conversation yet is kept under its own key.
    const QString key = chatId.isEmpty() ? ChatListModel::contactSelectionKey(contactId.value_or(QString())) : chatId;
    m_selectedChatId = key;
    m_selectedContactName = contactName;
    // The first description for a key stays. Choosing the same conversation later under a new name
    // updates m_selectedContactName but not the cached arguments.
    if (!m_chatScreenCache.contains(key)) {
        ChatScreen::Arguments arguments;
        arguments.contactName = contactName;
        if (!chatId.isEmpty())
            arguments.conversationId = chatId;
        arguments.contactId = contactId;
        m_chatScreenCache.insert(key, std::move(arguments));
    }
    m_chatList->setSelectedChatId(m_selectedChatId);
    showSelection();
}

void DesktopLayout::showChatWithSharedItem(const ChatScreen::Arguments& arguments)
{
    if (!arguments.conversationId)
        return;
    // This may build a plain screen first, which is replaced just below; chatScreenCreated is then
    // emitted twice, and the last widget is the one that stays.
    _onChatSelected(*arguments.conversationId, arguments.contactName, arguments.contactId);
    // The shared item belongs to this one screen, not to the cached description.
    if (m_shown) {
        m_right->removeWidget(m_shown);
        // Removing a widget from the layout does not hide it. Deletion waits for the event loop,
        // so code still running in the old screen can finish.
        m_shown->hide();
        m_shown->deleteLater();
    }
    std::unique_ptr<QWidget> screen = ChatScreenFactory::create(arguments);
    m_shown = screen.release();
    // Recording the id lets a later click on the same row keep this screen, shared item included.
    m_shownId = *arguments.conversationId;
    m_right->addWidget(m_shown);
    m_right->setCurrentWidget(m_shown);
    emit chatScreenCreated(m_shown);
}

void DesktopLayout::showSelection()
{
    const bool complete = m_selectedChatId && m_selectedContactName && m_chatScreenCache.contains(*m_selectedChatId);
    if (!complete) {
        m_right->setCurrentWidget(m_emptyState);
        return;
    }
    // m_shown is a QPointer and turns null if the screen is destroyed elsewhere, in which case it
    // is built again here.
    if (m_shown && m_shownId == *m_selectedChatId)
        return;
    // Only the selected conversation's screen lives: the one shown before
    // goes, and comes back built anew from its cached description.
    if (m_shown) {
        m_right->removeWidget(m_shown);
        m_shown->hide();
        m_shown->deleteLater();
    }
    std::unique_ptr<QWidget> screen = ChatScreenFactory::create(m_chatScreenCache.value(*m_selectedChatId));
    m_shown = screen.release();
    m_shownId = *m_selectedChatId;
    m_right->addWidget(m_shown);
    m_right->setCurrentWidget(m_shown);
    emit chatScreenCreated(m_shown);
}
