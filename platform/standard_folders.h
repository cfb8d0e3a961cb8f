#pragma once

#include <QString>

namespace yorv::platform {

// The standard folders the application uses: its documents folder, its
// temporary folder and the user's Downloads folder (empty when there is none).
class StandardFolders {
public:
    static constexpr const char* kServiceName = "standard_folders";
    virtual ~StandardFolders() = default;

    virtual QString documents() const = 0;
    virtual QString temporary() const = 0;
    virtual QString downloads() const = 0;
};

} // namespace yorv::platform
