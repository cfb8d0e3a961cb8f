#pragma once

#include "screens/chat/chat_screen.h"

#include <functional>
#include <memory>

class QWidget;

// Makes the conversation screen for a conversation, named "chat_" followed
// by its id. Tests may put another maker in its place.
class ChatScreenFactory {
public:
    using Maker = std::function<std::unique_ptr<QWidget>(ChatScreen::Arguments arguments)>;

    ChatScreenFactory() = delete;

    static std::unique_ptr<QWidget> create(ChatScreen::Arguments arguments);
    // None: the real ChatScreen.
    static void setMaker(Maker maker);
    static QString objectNameFor(const ChatScreen::Arguments& arguments);
};
