/*
 * Maps permission and status values to fixed names.
 */
#include "platform/permissions.h"

namespace yorv::platform {

QString Permissions::nameOf(Permission permission)
{
    switch (permission) {
    case Permission::microphone:
        return QStringLiteral("microphone");
    case Permission::storage:
        // The last case breaks to the return below, so each path returns a name; without a default
        // label, compilers can warn of an enumerator left out.
        break;
    }
    return QStringLiteral("storage");
}

QString Permissions::nameOf(Status status)
{
    switch (status) {
    case Status::granted:
        return QStringLiteral("granted");
    case Status::denied:
        return QStringLiteral("denied");
    case Status::permanentlyDenied:
        return QStringLiteral("permanentlyDenied");
    case Status::restricted:
        break;
    }
    return QStringLiteral("restricted");
}

} // namespace yorv::platform
