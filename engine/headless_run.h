#pragma once

// Running the application code without a window: for work that the system
// starts in the background (a wake-up message). Plain C++ only.

#include "engine/yorv_engine.h"

#include <functional>

namespace yorv::engine {

// Loads the application library of the project and runs its entry (the
// project's entrypoint) on this thread, after registerPlugins has
// registered the plugins on the engine. Needs a Qt application object
// (widgets are not required). Returns the entry's result, or 1 when the
// library or the entry cannot be loaded.
int RunHeadlessEntry(const EngineProject& project, const std::function<void(Engine&)>& registerPlugins);

} // namespace yorv::engine
