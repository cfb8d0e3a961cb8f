/*
 * Declares, with C linkage, functions whose addresses fill the host's plugin tables; the linker
 * matches them by name alone, so a definition with a different parameter list would still link.
 */
#pragma once

// Registration functions of the native plugin libraries. A function is
// declared here once its plugin exists; each platform's build defines it.

#include "engine/yorv_engine.h"

extern "C" {
void YorvSecureStoragePluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar);
void YorvPreferencesPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar);
void YorvConnectivityPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar);
void YorvVideoLibrariesPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar);
void YorvVideoOutputPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar);
// On Windows the plugin table holds null in place of this function and the wake lock one, so it
// needs no definition of either there.
void YorvLocalNotificationsPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar);
void YorvAudioPlaybackPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar);
void YorvAudioRecorderPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar);
void YorvBackgroundTransfersPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar);
void YorvUrlLauncherPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar);
void YorvWakeLockPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar);
void YorvImagePickerPluginRegisterWithRegistrar(YorvPluginRegistrarRef registrar);
}
