// The Linux definitions of the plugin registration functions: each hands its
// plugin's service to the registry behind the registrar.

#include "host/plugin_registrations.h"

#include "engine/plugin_registrar.h"
#include "plugins/audio_playback/mpv_audio_player.h"
#include "plugins/audio_recorder/pcm_audio_recorder.h"
#include "plugins/connectivity/network_connectivity.h"
#include "plugins/notifications/freedesktop_notifications.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/vault_secure_storage.h"
#include "plugins/video_playback/mpv_video_player.h"
#include "plugins/video_tools/ffmpeg_video_tools.h"
#include "plugins/transfer_queue/background_transfer_queue.h"
#include "plugins/url_launcher/desktop_file_opener.h"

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
        std::make_shared<yorv::plugins::FfmpegVideoTools>());
}

extern "C" void YorvVideoOutputPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::VideoPlayback>(
        yorv::plugins::createSystemVideoPlayback());
}

extern "C" void YorvLocalNotificationsPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::LocalNotifications>(
        yorv::plugins::createSystemLocalNotifications());
}

extern "C" void YorvAudioPlaybackPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::AudioPlayback>(
        yorv::plugins::createSystemAudioPlayback());
}

extern "C" void YorvAudioRecorderPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::AudioRecorder>(
        yorv::plugins::createSystemAudioRecorder());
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
