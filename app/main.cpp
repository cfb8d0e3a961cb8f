// The application's entry, which the engine calls once the host window and
// the engine exist and the host has registered its plugins. The arguments
// (argv[0] names the library, then the host's arguments as UTF-8 texts) are
// not read.
//
// Start-up runs as a fixed list of steps, each finished before the next;
// further steps slot into runStartup() in their place.

#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "theme/system_brightness.h"
#include "theme/theme_controller.h"
#include "theme/theme_providers.h"
#include "utils/logger.h"
#include "widgets/engine_binding.h"
#include "widgets/startup_placeholder.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <exception>
#include <memory>

namespace {

void bindInterfaceEngine()
{
    // The system's brightness is read before any theme of ours is applied.
    SystemBrightness::instance();
}

void loadPreferences()
{
    auto preferences = yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>();
    if (preferences)
        sharedPreferencesProvider().overrideWith(std::move(preferences));
    else
        Logger::warning(QStringLiteral("⚠️ STARTUP: No preferences store registered"));
}

void showRootView()
{
    QWidget* shown = EngineBinding::runApp(std::make_unique<StartupPlaceholder>());
    // The theme lives as long as the view it themes.
    new ThemeController(shown);
}

// A start-up that fails still shows the window, with what went wrong.
void showStartupFailure(const QString& reason)
{
    auto view = std::make_unique<QLabel>(QStringLiteral("yorv messenger could not start.\n\n") + reason);
    view->setObjectName(QStringLiteral("startup_failure"));
    view->setAlignment(Qt::AlignCenter);
    view->setWordWrap(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse);
    view->setAccessibleName(view->text());
    EngineBinding::runApp(std::move(view));
}

void runStartup()
{
    bindInterfaceEngine();
    loadPreferences();
    showRootView();
}

} // namespace

__attribute__((visibility("default"))) int main(int argc, char** argv)
{
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    try {
        runStartup();
    } catch (const std::exception& error) {
        const QString reason = QString::fromUtf8(error.what());
        Logger::error(QStringLiteral("🔥 CAUGHT ERROR: ") + reason);
        showStartupFailure(reason);
    }
    return 0;
}
