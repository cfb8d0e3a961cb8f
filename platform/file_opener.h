#pragma once

#include <QString>

namespace yorv::platform {

// Hands a local file to the desktop's default application for its type.
class FileOpener {
public:
    static constexpr const char* kServiceName = "url_launcher";
    virtual ~FileOpener() = default;

    // False when the desktop has no application for it or refused.
    virtual bool openFile(const QString& path) = 0;
};

} // namespace yorv::platform
