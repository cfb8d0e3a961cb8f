#pragma once

// The Qt side of a plugin registrar, for the functions that register a
// native plugin's services.

#include "engine/yorv_engine.h"
#include "platform/platform_registry.h"

#include <string>

struct YorvPluginRegistrar {
    std::string pluginName;
    yorv::platform::PlatformRegistry* registry = nullptr;
    // The engine's resolved data folder, where app.so and media.so lie.
    std::string dataFolder;
};

namespace yorv::engine {

// The registry a plugin provides its services to.
inline platform::PlatformRegistry& registryOf(YorvPluginRegistrarRef registrar)
{
    return *registrar->registry;
}

} // namespace yorv::engine
