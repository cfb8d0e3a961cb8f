#pragma once

#include "platform/preferences.h"
#include "platform/secure_storage.h"

#include <memory>

// The platform services that identity and encryption rely on, looked up in
// the registry the host fills. Missing ones throw platform::PlatformError.
class IdentityPlatform {
public:
    IdentityPlatform() = delete;

    static std::shared_ptr<yorv::platform::SecureStorage> secureStorage();
    static std::shared_ptr<yorv::platform::Preferences> preferences();
};
