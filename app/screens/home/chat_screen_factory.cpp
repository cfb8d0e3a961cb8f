/*
 * Builds conversation screens through a replaceable maker held in one function-local static,
 * falling back to ChatScreen while none is set.
 */
#include "screens/home/chat_screen_factory.h"

#include <QWidget>

namespace {

ChatScreenFactory::Maker& maker()
{
    static ChatScreenFactory::Maker value;
    return value;
}

} // namespace

QString ChatScreenFactory::objectNameFor(const ChatScreen::Arguments& arguments)
{
    return QStringLiteral("chat_") + arguments.conversationId.value_or(QString());
}

std::unique_ptr<QWidget> ChatScreenFactory::create(ChatScreen::Arguments arguments)
{
    // The name is worked out first, because the arguments are moved away below.
    const QString name = objectNameFor(arguments);
    std::unique_ptr<QWidget> screen =
        maker() ? maker()(std::move(arguments)) : std::make_unique<ChatScreen>(std::move(arguments));
    screen->setObjectName(name);
    return screen;
}

void ChatScreenFactory::setMaker(Maker value)
{
    maker() = std::move(value);
}
