/*
 * Turns an errno into a PlatformError, the kind being chosen in one overload for both.
 */
#include "platform/platform_error.h"

#include <QString>

#include <cerrno>

namespace yorv::platform {

PlatformError PlatformError::fromSystemError(const std::string& what, int error)
{
    // qt_error_string: the system's own text, safe from any thread.
    return fromSystemError(what, error, qt_error_string(error).toStdString());
}

PlatformError PlatformError::fromSystemError(const std::string& what, int error, const std::string& reason)
{
    bool full = error == ENOSPC;
#ifdef EDQUOT
    // A used-up quota counts as a full disk where EDQUOT exists; EIO, for one, stays General.
    full = full || error == EDQUOT;
#endif
    return PlatformError(full ? Kind::DiskFull : Kind::General, what + ": " + reason, error);
}

} // namespace yorv::platform
