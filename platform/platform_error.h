#pragma once

#include <stdexcept>
#include <string>

namespace yorv::platform {

// A platform service failed; the text says what and why, never a secret.
class PlatformError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace yorv::platform
