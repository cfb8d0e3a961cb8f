/*
 * Returns the shared preferences when their provider has been overridden, and otherwise asks the
 * platform registry for the preferences plugin.
 */
#include "screens/auth/auth_preferences.h"

#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "theme/theme_providers.h"

std::shared_ptr<yorv::platform::Preferences> authPreferences()
{
    if (sharedPreferencesProvider().isOverridden())
        return sharedPreferencesProvider().read();
    return yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>();
}
