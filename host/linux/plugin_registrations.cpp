// The Linux definitions of the plugin registration functions: each hands its
// plugin's service to the registry behind the registrar.

#include "host/plugin_registrations.h"

#include "engine/plugin_registrar.h"
#include "plugins/connectivity/network_connectivity.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/vault_secure_storage.h"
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

extern "C" void YorvBackgroundTransfersPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::TransferQueue>(
        yorv::plugins::createSystemTransferQueue());
}

extern "C" void YorvUrlLauncherPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar)
{
    yorv::engine::registryOf(registrar).provide<yorv::platform::FileOpener>(yorv::plugins::createSystemFileOpener());
}
