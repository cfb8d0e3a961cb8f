// The application's entry, which the engine calls once the host window and
// the engine exist and the host has registered its plugins. The arguments
// (argv[0] names the library, then the host's arguments as UTF-8 texts) are
// not read.
//
// Start-up runs as a fixed list of steps, each finished before the next;
// further steps slot into runStartup() in their place.

#include "backend/supabase_client.h"
#include "core/app_config.h"
#include "core/dot_env.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "screens/auth_wrapper.h"
#include "services/secure_session_store.h"
#include "theme/system_brightness.h"
#include "theme/theme_controller.h"
#include "theme/theme_providers.h"
#include "utils/logger.h"
#include "widgets/engine_binding.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include <QApplication>
#include <QCoroTask>
#include <QDebug>
#include <QLabel>
#include <QWidget>

#include <exception>
#include <memory>
#include <stdexcept>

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

// A missing or unreadable ".env" leaves the built-in backend settings.
void loadDotEnv()
{
    try {
        DotEnv::load(EngineBinding::assetPath(QStringLiteral(".env")));
        if (DotEnv::env().isEmpty())
            throw std::runtime_error("empty .env");
        AppConfig::markEnvLoaded();
    } catch (const std::exception&) {
        qDebug().noquote() << QStringLiteral("Warning: Could not load .env file, using fallback values");
    }
}

// Sessions live in secure storage only; without it nobody can sign in safely.
void requireSecureStorage()
{
    if (!yorv::platform::PlatformRegistry::instance().get<yorv::platform::SecureStorage>())
        throw std::runtime_error("No secure storage is available: start a keychain service and try again.");
}

void initializeBackend()
{
    Logger::info(QStringLiteral("🔗 Initializing Supabase..."));
    Logger::info(QStringLiteral("🔗 Supabase URL: ") + AppConfig::supabaseUrl());
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(AppConfig::supabaseUrl());
    options.anonKey = AppConfig::supabaseAnonKey();
    options.sessionStore = std::make_shared<SecureSessionStore>();
    // Restoring the stored session must finish before the gate reads it.
    QCoro::waitFor(yorv::backend::SupabaseClient::initialize(options));
    Logger::info(QStringLiteral("✅ Supabase initialized"));
}

void showRootView()
{
    Logger::info(QStringLiteral("🎯 About to run app..."));
    QWidget* shown = EngineBinding::runApp(std::make_unique<AuthWrapper>(YorvAuthProvider::instance()));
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
    loadDotEnv();
    requireSecureStorage();
    initializeBackend();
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
