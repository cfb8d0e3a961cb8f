/*
 * Decides which backend address and anonymous key the program uses, and which settings file they
 * may come from. The getters read the DotEnv map only after markEnvLoaded has been called, so the
 * shell first loads the file and then sets the mark; until then they return the built-in values.
 */
#include "core/app_config.h"

#include "core/dot_env.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>

#ifndef YORV_DEFAULT_SUPABASE_URL
// A loopback address: a build that sets nothing talks to a backend on the same machine.
#define YORV_DEFAULT_SUPABASE_URL "http://127.0.0.1:54321"
#endif
#ifndef YORV_DEFAULT_SUPABASE_ANON_KEY
// Placeholder in the form of an anonymous key; a deployment sets its own.
#define YORV_DEFAULT_SUPABASE_ANON_KEY                                                             \
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJ5b3J2LWxvY2FsIiwicm9sZSI6ImFub24iLCJpYXQiOjE3" \
    "MDAwMDAwMDAsImV4cCI6MjAwMDAwMDAwMH0.bm90LWEtcmVhbC1rZXktc2V0LVNVUEFCQVNFX0FOT05fS0VZLWluLS5lbnY"
#endif

namespace {

std::atomic<bool> g_envLoaded{false};

// A key that is present but empty returns its empty value; the fallback is only for a missing key
// or a map that can't be read.
QString fromEnvOr(const QString& key, const QString& fallback)
{
    if (!g_envLoaded.load())
        return fallback;
    try {
        // Keeps the returned copy alive, since the iterator points into it.
        const auto env = DotEnv::env();
        const auto it = env.constFind(key);
        if (it != env.constEnd())
            return it.value();
    } catch (...) {
        // An unreadable map means the fallback, silently.
    }
    return fallback;
}

} // namespace

bool AppConfig::envLoaded() { return g_envLoaded.load(); }
void AppConfig::markEnvLoaded() { g_envLoaded.store(true); }
void AppConfig::resetForTesting() { g_envLoaded.store(false); }

QString AppConfig::fallbackSupabaseUrl() { return QStringLiteral(YORV_DEFAULT_SUPABASE_URL); }
QString AppConfig::fallbackSupabaseAnonKey() { return QStringLiteral(YORV_DEFAULT_SUPABASE_ANON_KEY); }

QString AppConfig::userSettingsFile()
{
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset variable reads as an empty string, which is not an absolute path either, so one
    // test covers both.
    if (!QDir::isAbsolutePath(configHome))
        configHome = QDir::home().filePath(QStringLiteral(".config"));
    return QDir(configHome).filePath(QStringLiteral("yorv_messenger/.env"));
}

QString AppConfig::settingsFile(const QString& programEnvFile)
{
    // The order is the priority. isFile() also passes over a directory of that name.
    for (const QString& candidate : {programEnvFile, userSettingsFile()}) {
        if (!candidate.isEmpty() && QFileInfo(candidate).isFile())
            return candidate;
    }
    return {};
}

QString AppConfig::supabaseUrl()
{
    return fromEnvOr(QStringLiteral("SUPABASE_URL"), fallbackSupabaseUrl());
}

QString AppConfig::supabaseAnonKey()
{
    return fromEnvOr(QStringLiteral("SUPABASE_ANON_KEY"), fallbackSupabaseAnonKey());
}
