/*
 * Makes the link source of a desktop, which has no initial link.
 */
#include "plugins/app_links/desktop_app_links.h"

namespace yorv::plugins {

std::shared_ptr<platform::AppLinks> createSystemAppLinks()
{
    return std::make_shared<DesktopAppLinks>();
}

} // namespace yorv::plugins
