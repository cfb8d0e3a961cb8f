#pragma once

#include "platform/standard_folders.h"

#include <memory>

namespace yorv::plugins {

// The folders as the platform library resolves them (AppFolders).
class DesktopStandardFolders final : public platform::StandardFolders {
public:
    QString documents() const override;
    QString temporary() const override;
    QString downloads() const override;
};

std::shared_ptr<platform::StandardFolders> createSystemStandardFolders();

} // namespace yorv::plugins
