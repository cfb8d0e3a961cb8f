#pragma once

#include <stdexcept>
#include <string>

namespace yorv::platform {

// A platform service failed; the text says what and why, never a secret.
// The kind tells a caller what a person can do about it, without reading
// the text.
class PlatformError : public std::runtime_error {
public:
    enum class Kind {
        General,
        // No keychain serves us (none installed or running, not reachable,
        // or it refused): secure storage cannot hold anything.
        NoKeychain,
    };

    using std::runtime_error::runtime_error;
    PlatformError(Kind kind, const std::string& what) : std::runtime_error(what), m_kind(kind) {}

    Kind kind() const { return m_kind; }

private:
    Kind m_kind = Kind::General;
};

} // namespace yorv::platform
