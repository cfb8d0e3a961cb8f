#include "screens/chat/chat_screen.h"

ChatScreen::ChatScreen(Arguments arguments, QWidget* parent) : QWidget(parent), m_arguments(std::move(arguments))
{
    setAccessibleName(m_arguments.contactName);
}

ChatScreen::~ChatScreen() = default;
