/*
 * Sets a border width of 2 and turns caching on in the caller's options before the base avatar is
 * built.
 */
#include "widgets/avatar/user_avatar_consumer.h"

namespace {

UserAvatar::Options cached(UserAvatar::Options options)
{
    options.borderWidth = 2;
    options.enableCaching = true;
    return options;
}

} // namespace

UserAvatarConsumer::UserAvatarConsumer(Options options, QWidget* parent) : UserAvatar(cached(std::move(options)), parent)
{
}
