#pragma once

#include <QString>

#include <functional>
#include <optional>

// The one logging front of the application: four levels, one log name.
// Entries go to the developer log; error lines also go to the console.
struct DeveloperLogEntry {
    QString message;
    QString name;            // always "yorv"
    int level = 0;           // 500, 800, 900 or 1000
    std::optional<QString> error;
};

class Logger {
public:
    Logger() = delete;

    static constexpr int kDebugLevel = 500;
    static constexpr int kInfoLevel = 800;
    static constexpr int kWarningLevel = 900;
    static constexpr int kErrorLevel = 1000;

    static void debug(const QString& message);
    static void info(const QString& message);
    static void warning(const QString& message);
    static void error(const QString& message, const std::optional<QString>& error = std::nullopt);
    // One line straight to the console (standard output), not to the developer log.
    static void console(const QString& line);

    using Sink = std::function<void(const DeveloperLogEntry&)>;
    // Where developer-log entries go. Without a sink they are written to
    // standard error only when YORV_DEVELOPER_LOG is set, and dropped otherwise.
    static void setDeveloperLogSink(Sink sink);
    // Where console lines go; standard output by default.
    using ConsoleSink = std::function<void(const QString& line)>;
    static void setConsoleSink(ConsoleSink sink);
};
