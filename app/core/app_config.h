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

    // Built-in fallbacks (deployment settings). The build may set them with
    // YORV_DEFAULT_SUPABASE_URL / YORV_DEFAULT_SUPABASE_ANON_KEY.
    static QString fallbackSupabaseUrl();
    static QString fallbackSupabaseAnonKey();

    // For tests: forget that the .env was loaded.
    static void resetForTesting();
};
