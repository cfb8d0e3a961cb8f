#pragma once

#include <stdexcept>
#include <string>

namespace yorv::platform {

// A platform service failed; the text says what and why, never a secret.
// The kind tells a caller what a person can do about it, without reading
// the text; a library's own return code comes with it where there is one
// (0: none).
class PlatformError : public std::runtime_error {
public:
    enum class Kind {
        General,
        // No keychain serves us (none installed or running, or not
        // reachable): secure storage cannot hold anything.
        NoKeychain,
        // A keychain answers but is locked, or refused the request: the
        // same request can succeed once the user unlocks it or allows it.
        KeychainLocked,
        // The disk (or the user's quota) has no room for what was written;
        // the same write can succeed once room is made.
        DiskFull,
    };

    explicit PlatformError(const std::string& what, int code = 0) : std::runtime_error(what), m_code(code) {}
    explicit PlatformError(const char* what, int code = 0) : std::runtime_error(what), m_code(code) {}
    PlatformError(Kind kind, const std::string& what, int code = 0)
        : std::runtime_error(what), m_kind(kind), m_code(code)
    {
    }

    // A failed system call: `what` followed by the system's reason ("No
    // space left on device"), the errno as the code, DiskFull for ENOSPC
    // and EDQUOT.
    static PlatformError fromSystemError(const std::string& what, int error);
    // The same with the system's own words given (a Windows error's text,
    // `error` then the errno value it stands for).
    static PlatformError fromSystemError(const std::string& what, int error, const std::string& reason);

    Kind kind() const noexcept { return m_kind; }
    int code() const noexcept { return m_code; }

private:
    Kind m_kind = Kind::General;
    int m_code = 0;
};

} // namespace yorv::platform
