#pragma once

#include "platform/permissions.h"

#include <memory>

namespace yorv::plugins {

// A desktop asks the user for neither the microphone nor the files a program
// writes in the user's own folders: both answer granted. (Whether a
// microphone is there at all is the recorder's to say.)
class DesktopPermissions final : public platform::Permissions {
public:
    QCoro::Task<Status> request(Permission permission) override;
};

std::shared_ptr<platform::Permissions> createSystemPermissions();

} // namespace yorv::plugins
