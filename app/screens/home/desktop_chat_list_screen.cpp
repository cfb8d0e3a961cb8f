/*
 * Wraps a ChatListScreen in desktop mode, filling the whole widget, and passes selection changes
 * on to it.
 */
#include "screens/home/desktop_chat_list_screen.h"

#include <QVBoxLayout>

DesktopChatListScreen::DesktopChatListScreen(ChatListScreen::ChatSelected onChatSelected,
                                             std::optional<QString> selectedChatId, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("desktop_chat_list"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    ChatListScreen::Options options;
    options.onChatSelected = std::move(onChatSelected);
    options.selectedChatId = std::move(selectedChatId);
    options.isDesktop = true;
    // The parent passed here owns the list screen, so m_screen stays valid for this widget's life
    // and needs no delete.
    m_screen = new ChatListScreen(std::move(options), this);
    layout->addWidget(m_screen);
}

void DesktopChatListScreen::setSelectedChatId(std::optional<QString> chatId)
{
    m_screen->setSelectedChatId(std::move(chatId));
}
