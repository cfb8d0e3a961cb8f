#pragma once

#include "screens/chat_list/chat_list_screen.h"

#include <QWidget>

// The conversation list as the left pane: desktop mode, selecting instead
// of opening pages.
class DesktopChatListScreen : public QWidget {
    Q_OBJECT
public:
    DesktopChatListScreen(ChatListScreen::ChatSelected onChatSelected, std::optional<QString> selectedChatId,
                          QWidget* parent = nullptr);

    ChatListScreen* chatListScreen() const { return m_screen; }
    void setSelectedChatId(std::optional<QString> chatId);

private:
    ChatListScreen* m_screen;
};
