#pragma once

#include "widgets/avatar/user_avatar.h"

// The avatar the screens use: a UserAvatar that keeps downloaded pictures in
// the local cache, with a border width of 2.
class UserAvatarConsumer : public UserAvatar {
    Q_OBJECT
public:
    using Options = UserAvatar::Options;

    explicit UserAvatarConsumer(Options options, QWidget* parent = nullptr);
};
