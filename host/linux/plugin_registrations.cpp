// The Linux definitions of the plugin registration functions: each hands its
// plugin's service to the registry behind the registrar.

#include "host/plugin_registrations.h"

#include "engine/plugin_registrar.h"
#include "engine/program_layout.h"
#include "plugins/connectivity/network_connectivity.h"
#include "plugins/media_loader/lazy_media_services.h"
#include "plugins/notifications/freedesktop_notifications.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/vault_secure_storage.h"
#include "plugins/transfer_queue/background_transfer_queue.h"
#include "plugins/url_launcher/desktop_file_opener.h"
#include "plugins/wake_lock/screen_saver_wake_lock.h"

#include <QString>

namespace {

// The media services share one module, found beside app.so. They load it
// when first used, so a start without media never maps libmpv or FFmpeg.
std::shared_ptr<yorv::plugins::MediaModule> mediaModule(YorvPluginRegistrarRef registrar)
{
    const yorv::engine::EngineProject project = registrar->dataFolder.empty()
                                                    ? yorv::engine::resolveProject(yorv::engine::EngineProject("data"))
                                                    : yorv::engine::EngineProject(registrar->dataFolder);
    return yorv::plugins::MediaModule::shared(QString::fromStdString(project.mediaLibraryPath()));
}

} // namespace

extern "C" void YorvSecureStoragePluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::SecureStorage>(
        yorv::plugins::createSystemSecureStorage());
}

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

extern "C" void YorvVideoLibrariesPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::VideoTools>(
        std::make_shared<yorv::plugins::LazyVideoTools>(mediaModule(registrar)));
}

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
