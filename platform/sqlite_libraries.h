#pragma once

#include <QString>

namespace yorv::platform {

// The SQLite library the local store runs on, as the program carries it.
class SqliteLibraries {
public:
    static constexpr const char* kServiceName = "sqlite_libraries";
    virtual ~SqliteLibraries() = default;

    // Its version text ("3.40.1").
    virtual QString version() const = 0;
    // Whether one connection may be used from another thread than the one
    // that opened it (the store's worker relies on it).
    virtual bool isThreadSafe() const = 0;
};

} // namespace yorv::platform
