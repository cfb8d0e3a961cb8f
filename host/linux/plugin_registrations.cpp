// The Linux definitions of the plugin registration functions: each hands its
// plugin's service to the registry behind the registrar.

#include "host/plugin_registrations.h"

#include "engine/plugin_registrar.h"
#include "plugins/audio_playback/mpv_audio_player.h"
#include "plugins/audio_recorder/pcm_audio_recorder.h"
#include "plugins/connectivity/network_connectivity.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/vault_secure_storage.h"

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
