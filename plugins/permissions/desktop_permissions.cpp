/*
 * Grants whatever permission is asked for, without looking at which one it is or waiting for
 * anything.
 */
#include "plugins/permissions/desktop_permissions.h"

namespace yorv::plugins {

QCoro::Task<platform::Permissions::Status> DesktopPermissions::request(Permission permission)
{
    Q_UNUSED(permission);
    co_return Status::granted;
}

std::shared_ptr<platform::Permissions> createSystemPermissions()
{
    return std::make_shared<DesktopPermissions>();
}

} // namespace yorv::plugins
