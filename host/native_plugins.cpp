#include "host/native_plugins.h"

#include "host/plugin_registrations.h"

#include <array>
#include <cstdio>
#include <exception>

namespace yorv::host {

namespace {

// Entries stay null until their plugin is built; the order never changes.
constexpr std::array<NativePlugin, 13> kNativePlugins{{
    {"yorv_app_links", nullptr},
    {"yorv_audio_playback", &YorvAudioPlaybackPluginRegisterWithRegistrar},
    {"yorv_connectivity", &YorvConnectivityPluginRegisterWithRegistrar},
    {"yorv_file_selector", nullptr},
    {"yorv_push_app_core", nullptr},
    {"yorv_secure_storage", &YorvSecureStoragePluginRegisterWithRegistrar},
    {"yorv_video_libraries", &YorvVideoLibrariesPluginRegisterWithRegistrar},
    {"yorv_video_output", &YorvVideoOutputPluginRegisterWithRegistrar},
    {"yorv_permissions", nullptr},
    {"yorv_audio_recorder", &YorvAudioRecorderPluginRegisterWithRegistrar},
    {"yorv_sqlite_libraries", nullptr},
    {"yorv_url_launcher", &YorvUrlLauncherPluginRegisterWithRegistrar},
    {"yorv_volume_control", nullptr},
}};

#ifdef _WIN32
// The Windows host has no local notifications: the calls fail and are
// logged; and no wake lock: recording leaves the screen as it is.
constexpr YorvPluginRegisterFunction kLocalNotifications = nullptr;
constexpr YorvPluginRegisterFunction kWakeLock = nullptr;
#else
constexpr YorvPluginRegisterFunction kLocalNotifications = &YorvLocalNotificationsPluginRegisterWithRegistrar;
constexpr YorvPluginRegisterFunction kWakeLock = &YorvWakeLockPluginRegisterWithRegistrar;
#endif

constexpr std::array<NativePlugin, 9> kInProcessPlugins{{
    {"yorv_device_info", nullptr},
    {"yorv_file_picker", nullptr},
    {"yorv_image_picker", &YorvImagePickerPluginRegisterWithRegistrar},
    {"yorv_package_info", nullptr},
    {"yorv_standard_folders", nullptr},
    {"yorv_preferences", &YorvPreferencesPluginRegisterWithRegistrar},
    {"yorv_wake_lock", kWakeLock},
    {"yorv_local_notifications", kLocalNotifications},
    {"yorv_background_transfers", &YorvBackgroundTransfersPluginRegisterWithRegistrar},
}};

int registerAll(engine::Engine& registry, std::span<const NativePlugin> plugins)
{
    int registered = 0;
    for (const NativePlugin& plugin : plugins) {
        if (!plugin.registerWithRegistrar)
            continue;
        plugin.registerWithRegistrar(registry.registrarForPlugin(plugin.registrarName));
        ++registered;
    }
    return registered;
}

void printRegistrationFailure(const char* registrarName, const char* error)
{
    std::fprintf(stderr, "yorv host: plugin %s failed to register: %s\n", registrarName, error);
}

// True when the plugin registered; a failure is printed, never passed on.
bool registerGuarded(engine::Engine& registry, const NativePlugin& plugin)
{
    try {
        plugin.registerWithRegistrar(registry.registrarForPlugin(plugin.registrarName));
        return true;
    } catch (const std::exception& error) {
        printRegistrationFailure(plugin.registrarName, error.what());
    } catch (...) {
        printRegistrationFailure(plugin.registrarName, "unknown error");
    }
    return false;
}

} // namespace

std::span<const NativePlugin> nativePlugins()
{
    return kNativePlugins;
}

std::span<const NativePlugin> inProcessPlugins()
{
    return kInProcessPlugins;
}

int RegisterGuardedPlugins(engine::Engine& registry, std::span<const NativePlugin> plugins)
{
    int registered = 0;
    for (const NativePlugin& plugin : plugins) {
        if (plugin.registerWithRegistrar && registerGuarded(registry, plugin))
            ++registered;
    }
    return registered;
}

int RegisterNativePlugins(engine::Engine& registry)
{
    const int native = registerAll(registry, kNativePlugins);
    return native + RegisterGuardedPlugins(registry, kInProcessPlugins);
}

} // namespace yorv::host
