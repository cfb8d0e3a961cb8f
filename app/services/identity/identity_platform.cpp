/*
 * Fetches secure storage and preferences from the shared registry on every call and caches
 * neither, so the host must register them before the first use. A null lookup becomes an
 * exception, so callers can use the returned pointer without checking it.
 */
#include "services/identity/identity_platform.h"

#include "platform/platform_error.h"
#include "platform/platform_registry.h"

using yorv::platform::PlatformError;
using yorv::platform::PlatformRegistry;

std::shared_ptr<yorv::platform::SecureStorage> IdentityPlatform::secureStorage()
{
    auto storage = PlatformRegistry::instance().get<yorv::platform::SecureStorage>();
    if (!storage)
        throw PlatformError("Secure storage is not available on this host");
    return storage;
}

std::shared_ptr<yorv::platform::Preferences> IdentityPlatform::preferences()
{
    auto preferences = PlatformRegistry::instance().get<yorv::platform::Preferences>();
    if (!preferences)
        throw PlatformError("Preferences are not available on this host");
    return preferences;
}
