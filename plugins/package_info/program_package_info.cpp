/*
 * Answers with constants compiled into the program; the version and build macros must be string
 * literals, since QStringLiteral takes nothing else.
 */
#include "plugins/package_info/program_package_info.h"

#include "package_version.h"

namespace yorv::plugins {

platform::PackageDetails ProgramPackageInfo::details() const
{
    return {QStringLiteral("yorv messenger"), QStringLiteral("yorv_messenger"), QStringLiteral(YORV_PACKAGE_VERSION),
            QStringLiteral(YORV_PACKAGE_BUILD)};
}

std::shared_ptr<platform::PackageInfo> createSystemPackageInfo()
{
    return std::make_shared<ProgramPackageInfo>();
}

} // namespace yorv::plugins
