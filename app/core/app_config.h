#pragma once

#include <QString>

// The backend address and anonymous key: from the loaded ".env" once the
// shell has marked it loaded, else the built-in deployment settings.
class AppConfig {
public:
    AppConfig() = delete;

    static bool envLoaded();
    static void markEnvLoaded();
    static QString supabaseUrl();
    static QString supabaseAnonKey();

    // The ".env" to load the backend settings from: the program's own (its
    // data folder's, which a build fills and an installation leaves out)
    // when it exists, else the user's $XDG_CONFIG_HOME/yorv_messenger/.env
    // (~/.config/yorv_messenger/.env) when that exists; empty when neither
    // does, and the built-in settings hold.
    static QString settingsFile(const QString& programEnvFile);
    // $XDG_CONFIG_HOME/yorv_messenger/.env; a relative or empty
    // XDG_CONFIG_HOME counts as unset, as the XDG convention says.
    static QString userSettingsFile();

    // Built-in fallbacks (deployment settings). The build may set them with
    // YORV_DEFAULT_SUPABASE_URL / YORV_DEFAULT_SUPABASE_ANON_KEY.
    static QString fallbackSupabaseUrl();
    static QString fallbackSupabaseAnonKey();

    // For tests: forget that the .env was loaded.
    static void resetForTesting();
};
