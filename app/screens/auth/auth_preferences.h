#pragma once

#include <memory>

namespace yorv::platform {
class Preferences;
}

// The preferences store the onboarding screens write to: the one start-up
// loaded, else the registered plugin's; null when neither exists.
std::shared_ptr<yorv::platform::Preferences> authPreferences();
