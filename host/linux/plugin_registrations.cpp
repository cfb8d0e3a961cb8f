// The Linux definitions of the plugin registration functions: each hands its
// plugin's service to the registry behind the registrar.

#include "host/plugin_registrations.h"

#include "engine/plugin_registrar.h"
#include "engine/program_layout.h"
#include "plugins/app_links/desktop_app_links.h"
#include "plugins/connectivity/network_connectivity.h"
#include "plugins/device_info/system_device_info.h"
#include "plugins/file_selection/dialog_file_selection.h"
#include "plugins/media_loader/lazy_media_services.h"
#include "plugins/notifications/freedesktop_notifications.h"
#include "plugins/package_info/program_package_info.h"
#include "plugins/permissions/desktop_permissions.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/push_app_core/desktop_push_messaging.h"
#include "plugins/secure_storage/vault_secure_storage.h"
#include "plugins/sqlite_libraries/linked_sqlite_libraries.h"
#include "plugins/standard_folders/desktop_standard_folders.h"
#include "plugins/transfer_queue/background_transfer_queue.h"
#include "plugins/url_launcher/desktop_file_opener.h"
#include "plugins/volume_control/desktop_volume_control.h"
#include "plugins/wake_lock/screen_saver_wake_lock.h"

#include <QString>

namespace {

// The media services share one module, found beside app.so. They load it
// when first used, so a start without media never maps libmpv or FFmpeg.
std::shared_ptr<yorv::plugins::MediaModule> mediaModule(YorvPluginRegistrarRef registrar)
{
    // An engine's registrar carries a folder that is already resolved, so it is used as it is.
    // Only a registrar with an empty folder goes through the search for "data" from the program's
    // folder, which needs the application object.
    const yorv::engine::EngineProject project = registrar->dataFolder.empty()
                                                    ? yorv::engine::resolveProject(yorv::engine::EngineProject("data"))
                                                    : yorv::engine::EngineProject(registrar->dataFolder);
    // The registrars of one engine all carry the same data folder, so each media registration made
    // through them asks for the module by the same path.
    return yorv::plugins::MediaModule::shared(QString::fromStdString(project.mediaLibraryPath()));
}

// Service is deduced from the pointer passed in, so the service is registered under exactly the
// type its factory returns. A factory changed to return a pointer to a concrete class would
// register that class instead of the interface. The registrar and its registry are dereferenced
// without a null check.
template <typename Service>
void provide(YorvPluginRegistrarRef registrar, std::shared_ptr<Service> service)
{
    yorv::engine::registryOf(registrar).provide<Service>(std::move(service));
}

// The in-process side of a service whose native plugin registered it keeps
// that one; without it, it registers the service itself.
template <typename Service, typename Make>
void provideUnlessRegistered(YorvPluginRegistrarRef registrar, Make make)
{
    // The question is asked at the moment of the call, so the native registration has to run
    // before the in-process one for its service to be kept. The factory is called only when
    // nothing is found, so no second service is built and thrown away.
    yorv::platform::PlatformRegistry& registry = yorv::engine::registryOf(registrar);
    if (!registry.get<Service>())
        registry.provide<Service>(make());
}

} // namespace

// C linkage gives these functions plain names and the signature of YorvPluginRegisterFunction.
// This one registers without looking for an earlier service; its in-process counterpart further
// down does look.
extern "C" void YorvSecureStoragePluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::SecureStorage>(
        yorv::plugins::createSystemSecureStorage());
}

// The service is created now, during registration, and not at its first use.
extern "C" void YorvPreferencesPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::Preferences>(
        yorv::plugins::createSystemPreferences());
}

extern "C" void YorvConnectivityPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::Connectivity>(
        yorv::plugins::createSystemConnectivity());
}

// The interface is named explicitly because make_shared yields a pointer to the lazy class;
// through the deducing helper the service would be registered as LazyVideoTools, and a lookup by
// VideoTools would ask for another type.
extern "C" void YorvVideoLibrariesPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::VideoTools>(
        std::make_shared<yorv::plugins::LazyVideoTools>(mediaModule(registrar)));
}

// Takes the system's library search roots besides the media module; the other media services get
// the module alone.
extern "C" void YorvVideoOutputPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::VideoPlayback>(
        std::make_shared<yorv::plugins::LazyVideoPlayback>(mediaModule(registrar),
                                                          yorv::plugins::LibrarySearchRoots::system()));
}

extern "C" void YorvLocalNotificationsPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::LocalNotifications>(
        yorv::plugins::createSystemLocalNotifications());
}

// Playback and recording are separate services with separate registrations, but both get their
// module through mediaModule, so either can be registered without the other.
extern "C" void YorvAudioPlaybackPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::AudioPlayback>(
        std::make_shared<yorv::plugins::LazyAudioPlayback>(mediaModule(registrar)));
}

extern "C" void YorvAudioRecorderPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::AudioRecorder>(
        std::make_shared<yorv::plugins::LazyAudioRecorder>(mediaModule(registrar)));
}

extern "C" void YorvBackgroundTransfersPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::TransferQueue>(
        yorv::plugins::createSystemTransferQueue());
}

// Run this before the in-process launcher registration, which then finds a FileOpener and leaves
// it in place.
extern "C" void YorvUrlLauncherPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::FileOpener>(yorv::plugins::createSystemFileOpener());
}

extern "C" void YorvWakeLockPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::WakeLock>(yorv::plugins::createSystemWakeLock());
}

// The image picker's camera; its pictures and videos come through the media
// module, so listing the cameras loads it.
extern "C" void YorvImagePickerPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::Camera>(
        std::make_shared<yorv::plugins::LazyCamera>(mediaModule(registrar)));
}

// From here on most registrations use the deducing helper, so the factory's return type decides
// which interface is served.
extern "C" void YorvAppLinksPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provide(registrar, yorv::plugins::createSystemAppLinks());
}

// The in-process variant looks for FileSelection, so it recognises this service only as long as
// the factory returns a pointer to that interface.
extern "C" void YorvFileSelectorPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provide(registrar, yorv::plugins::createSystemFileSelection());
}

extern "C" void YorvPushAppCorePluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provide(registrar, yorv::plugins::createSystemPushMessaging());
}

extern "C" void YorvPermissionsPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provide(registrar, yorv::plugins::createSystemPermissions());
}

extern "C" void YorvSqliteLibrariesPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provide(registrar, yorv::plugins::createSystemSqliteLibraries());
}

extern "C" void YorvVolumeControlPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provide(registrar, yorv::plugins::createSystemVolumeControl());
}

extern "C" void YorvDeviceInfoPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provide(registrar, yorv::plugins::createSystemDeviceInfo());
}

// Built by a factory of its own, apart from the file selector's, and has no in-process variant
// here.
extern "C" void YorvFilePickerPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provide(registrar, yorv::plugins::createSystemFilePicker());
}

// Service is named because it cannot be deduced from a factory's address. The factory is passed,
// not called: after the native registration it stays unused, and without one it runs once and its
// result is registered.
extern "C" void YorvFileSelectorInProcessRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provideUnlessRegistered<yorv::platform::FileSelection>(registrar, &yorv::plugins::createSystemFileSelection);
}

// Uses the same factory as the native registration, so the program gets the same kind of storage
// whichever of the two supplies it.
extern "C" void YorvSecureStorageInProcessRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provideUnlessRegistered<yorv::platform::SecureStorage>(registrar, &yorv::plugins::createSystemSecureStorage);
}

extern "C" void YorvPackageInfoPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provide(registrar, yorv::plugins::createSystemPackageInfo());
}

// The registrar's data folder plays no part here; among these functions only the media ones read
// it.
extern "C" void YorvStandardFoldersPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provide(registrar, yorv::plugins::createSystemStandardFolders());
}

// Calling this twice is harmless to the first service: the second call finds a FileOpener and
// creates nothing.
extern "C" void YorvUrlLauncherInProcessRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    provideUnlessRegistered<yorv::platform::FileOpener>(registrar, &yorv::plugins::createSystemFileOpener);
}
