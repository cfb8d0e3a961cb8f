#pragma once

// The native plugins the host registers on the engine, in their fixed order.
// Plain C++ only: both the Linux and the Win32 host compile it.

#include "engine/yorv_engine.h"

#include <span>

namespace yorv::host {

struct NativePlugin {
    const char* registrarName;
    // Null where the platform has no such service (the Windows host's local
    // notifications and wake lock).
    YorvPluginRegisterFunction registerWithRegistrar;
};

// Link handling, audio playback, connectivity, file selection, the push
// vendor's application core, secure storage, video libraries, video output,
// permissions, audio recording, SQLite libraries, opening addresses and
// files, volume control.
std::span<const NativePlugin> nativePlugins();

// The services the application code uses in process, registered before its
// entry runs: device information, file picking, file selection, secure
// storage, image picking, package information, standard folders,
// preferences, opening addresses and files, wake lock; then what this
// desktop adds: local notifications and the background transfer queue. A
// service a native plugin above registered already (file selection, secure
// storage, opening addresses) is kept as it is.
std::span<const NativePlugin> inProcessPlugins();

// Each built plugin of the list registered on its own: one that fails
// (throws) is printed to standard error with its registrar name and the
// error, and the next one still registers. Returns how many registered.
int RegisterGuardedPlugins(engine::Engine& registry, std::span<const NativePlugin> plugins);

// Passes each built plugin the registrar for its name, native ones first;
// the in-process ones each guarded as above. Returns how many registered.
int RegisterNativePlugins(engine::Engine& registry);

} // namespace yorv::host
