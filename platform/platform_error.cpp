#include "platform/platform_error.h"

#include <QString>

#include <cerrno>

namespace yorv::platform {

PlatformError PlatformError::fromSystemError(const std::string& what, int error)
{
    bool full = error == ENOSPC;
#ifdef EDQUOT
    full = full || error == EDQUOT;
#endif
    // qt_error_string: the system's own text, safe from any thread.
    const std::string reason = qt_error_string(error).toStdString();
    return PlatformError(full ? Kind::DiskFull : Kind::General, what + ": " + reason, error);
}

} // namespace yorv::platform
