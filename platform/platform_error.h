#pragma once

#include <stdexcept>
#include <string>

namespace yorv::platform {

// A platform service failed; the text says what and why, never a secret.
// A library's own return code comes with it where there is one (0: none).
class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(const std::string& what, int code = 0) : std::runtime_error(what), m_code(code) {}
    explicit PlatformError(const char* what, int code = 0) : std::runtime_error(what), m_code(code) {}

    int code() const noexcept { return m_code; }

private:
    int m_code;
};

} // namespace yorv::platform
