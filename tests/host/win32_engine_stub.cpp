// Stands in for the engine and the native plugin libraries when the Win32
// host is cross-compiled here: Debian has no Qt for MinGW. Linking against
// it checks that the host needs nothing beyond the engine's public header.

#include "engine/yorv_engine.h"
#include "host/plugin_registrations.h"

namespace yorv::engine {

// Empty, but it has to be a complete type before the constructor and destructor below, since
// unique_ptr creates and deletes it there.
struct ViewController::Impl {};

// The arguments are ignored and nothing is loaded, so construction needs no folder and no display.
ViewController::ViewController(int, int, const EngineProject&) : m_impl(std::make_unique<Impl>()) {}
ViewController::~ViewController() = default;
// With a null engine, a null view and an error text, this controller looks like one whose start
// failed. Host code built against it must not follow either pointer.
Engine* ViewController::engine() const { return nullptr; }
View* ViewController::view() const { return nullptr; }
std::string ViewController::errorText() const { return "engine stub"; }

// 96 dots per inch is the Windows baseline, a scale of 100 percent, so sizes computed from it stay
// as they are: 1280 * 96 / 96 = 1280.
unsigned dpiForMonitor(void*) { return 96; }
void resyncOutputStreams() {}

} // namespace yorv::engine

// The registration functions have C linkage, so the linker matches them by plain name alone. Each
// has an empty body: it satisfies the link and registers nothing. When the host refers to a new
// registration function, a definition has to be added here too, or the link ends with an undefined
// symbol.
extern "C" void YorvSecureStoragePluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvPreferencesPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvConnectivityPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvVideoLibrariesPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvVideoOutputPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvAudioPlaybackPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvAudioRecorderPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvBackgroundTransfersPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvUrlLauncherPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvImagePickerPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvAppLinksPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvFileSelectorPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvPushAppCorePluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvPermissionsPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvSqliteLibrariesPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvVolumeControlPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvDeviceInfoPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvFilePickerPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
// File selection, secure storage and the URL launcher each have two entry points, a plugin one and
// an in-process one. The names differ, so both must be defined.
extern "C" void YorvFileSelectorInProcessRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvSecureStorageInProcessRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvPackageInfoPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvStandardFoldersPluginRegisterWithRegistrar(YorvPluginRegistrarRef) {}
extern "C" void YorvUrlLauncherInProcessRegisterWithRegistrar(YorvPluginRegistrarRef) {}
