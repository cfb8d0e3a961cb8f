#pragma once

#include <QString>

namespace yorv::platform {

// What the device says about itself.
struct DeviceDetails {
    QString computerName;
    QString systemName;    // "Debian GNU/Linux 12 (bookworm)"
    QString systemVersion; // "12"
    QString kernelVersion;
    QString architecture;  // "x86_64"
};

class DeviceInfo {
public:
    static constexpr const char* kServiceName = "device_info";
    virtual ~DeviceInfo() = default;

    virtual DeviceDetails details() const = 0;
};

} // namespace yorv::platform
