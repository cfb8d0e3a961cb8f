/*
 * Forwards folder lookups to the platform's AppFolders on each call, keeping no copy of the
 * answers, and hands the implementation out behind the platform's StandardFolders interface.
 */
#include "plugins/standard_folders/desktop_standard_folders.h"

#include "platform/app_folders.h"

namespace yorv::plugins {

QString DesktopStandardFolders::documents() const
{
    return platform::AppFolders::documentsDir();
}

QString DesktopStandardFolders::temporary() const
{
    return platform::AppFolders::temporaryDir();
}

QString DesktopStandardFolders::downloads() const
{
    return platform::AppFolders::downloadsDir();
}

std::shared_ptr<platform::StandardFolders> createSystemStandardFolders()
{
    return std::make_shared<DesktopStandardFolders>();
}

} // namespace yorv::plugins
