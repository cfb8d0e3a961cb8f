#pragma once

#include "platform/sqlite_libraries.h"

#include <memory>

namespace yorv::plugins {

// The SQLite library linked into the program (Debian's libsqlite3).
class LinkedSqliteLibraries final : public platform::SqliteLibraries {
public:
    QString version() const override;
    bool isThreadSafe() const override;
};

std::shared_ptr<platform::SqliteLibraries> createSystemSqliteLibraries();

} // namespace yorv::plugins
