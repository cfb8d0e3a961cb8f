#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Uploads a profile picture and sets it as the user's avatar. Screens make
// one with AvatarService::create(); the media pipeline installs the maker.
class AvatarService {
public:
    using Factory = std::function<std::unique_ptr<AvatarService>()>;

    virtual ~AvatarService() = default;

    // The picture's public address, or none when it cannot be decoded, the
    // profile update fails or anything else goes wrong; never an exception.
    virtual QCoro::Task<std::optional<QString>> uploadAndSetAvatar(QString imageFile,
                                                                   QString userId) = 0;

    // A new service from the installed maker; throws when none is installed.
    static std::unique_ptr<AvatarService> create();
    static void setFactory(Factory factory);
};
