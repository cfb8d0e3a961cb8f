#pragma once

#include "platform/package_info.h"

#include <memory>

namespace yorv::plugins {

// The program's name and the version it was built as.
class ProgramPackageInfo final : public platform::PackageInfo {
public:
    platform::PackageDetails details() const override;
};

std::shared_ptr<platform::PackageInfo> createSystemPackageInfo();

} // namespace yorv::plugins
