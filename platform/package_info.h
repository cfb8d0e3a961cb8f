#pragma once

#include <QString>

namespace yorv::platform {

// The installed program's own name and version.
struct PackageDetails {
    QString appName;
    QString packageName;
    QString version;     // "1.0.0"
    QString buildNumber; // "26"
};

class PackageInfo {
public:
    static constexpr const char* kServiceName = "package_info";
    virtual ~PackageInfo() = default;

    virtual PackageDetails details() const = 0;
};

} // namespace yorv::platform
