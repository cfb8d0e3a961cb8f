#include "host/native_plugins.h"

#include "host/plugin_registrations.h"

#include <array>
#include <cstdio>
#include <exception>

namespace yorv::host {

namespace {

// The native plugins, in their fixed order.
constexpr std::array<NativePlugin, 13> kNativePlugins{{
    {"yorv_app_links", &YorvAppLinksPluginRegisterWithRegistrar},
    {"yorv_audio_playback", &YorvAudioPlaybackPluginRegisterWithRegistrar},
    {"yorv_connectivity", &YorvConnectivityPluginRegisterWithRegistrar},
    {"yorv_file_selector", &YorvFileSelectorPluginRegisterWithRegistrar},
    {"yorv_push_app_core", &YorvPushAppCorePluginRegisterWithRegistrar},
    {"yorv_secure_storage", &YorvSecureStoragePluginRegisterWithRegistrar},
    {"yorv_video_libraries", &YorvVideoLibrariesPluginRegisterWithRegistrar},
    {"yorv_video_output", &YorvVideoOutputPluginRegisterWithRegistrar},
    {"yorv_permissions", &YorvPermissionsPluginRegisterWithRegistrar},
    {"yorv_audio_recorder", &YorvAudioRecorderPluginRegisterWithRegistrar},
    {"yorv_sqlite_libraries", &YorvSqliteLibrariesPluginRegisterWithRegistrar},
    {"yorv_url_launcher", &YorvUrlLauncherPluginRegisterWithRegistrar},
    {"yorv_volume_control", &YorvVolumeControlPluginRegisterWithRegistrar},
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

// The application code's in-process services: the ten every host registers,
// in their order, then the two this desktop adds (local notifications and the
// background transfer queue). The in-process sides of file selection, secure
// storage and opening addresses keep the service their native plugin
// registered above.
constexpr std::array<NativePlugin, 12> kInProcessPlugins{{
    {"yorv_device_info", &YorvDeviceInfoPluginRegisterWithRegistrar},
    {"yorv_file_picker", &YorvFilePickerPluginRegisterWithRegistrar},
    {"yorv_file_selector", &YorvFileSelectorInProcessRegisterWithRegistrar},
    {"yorv_secure_storage", &YorvSecureStorageInProcessRegisterWithRegistrar},
    {"yorv_image_picker", &YorvImagePickerPluginRegisterWithRegistrar},
    {"yorv_package_info", &YorvPackageInfoPluginRegisterWithRegistrar},
    {"yorv_standard_folders", &YorvStandardFoldersPluginRegisterWithRegistrar},
    {"yorv_preferences", &YorvPreferencesPluginRegisterWithRegistrar},
    {"yorv_url_launcher", &YorvUrlLauncherInProcessRegisterWithRegistrar},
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
