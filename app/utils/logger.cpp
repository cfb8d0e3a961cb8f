/*
 * Sends log entries to a developer log and plain lines to the console, each through a replaceable
 * sink with a standard stream as fallback. One mutex covers both sinks and the writing itself, so
 * lines from several threads do not mix.
 */
#include "utils/logger.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace {

const QString kLogName = QStringLiteral("yorv");

// Made on first use, like the sinks below, so logging works even while other static objects are
// being set up.
QMutex& sinkMutex()
{
    static QMutex mutex;
    return mutex;
}

Logger::Sink& developerSink()
{
    static Logger::Sink sink;
    return sink;
}

Logger::ConsoleSink& consoleSink()
{
    static Logger::ConsoleSink sink;
    return sink;
}

void writeDeveloperLog(const DeveloperLogEntry& entry)
{
    QMutexLocker lock(&sinkMutex());
    if (developerSink()) {
        // Called with the mutex held, and QMutex is not recursive: a sink must not log or replace
        // a sink itself.
        developerSink()(entry);
        return;
    }
    // Looked up once, at the first entry that finds no sink; later changes to the variable have no
    // effect.
    static const bool toStderr = qEnvironmentVariableIsSet("YORV_DEVELOPER_LOG");
    if (!toStderr)
        return;
    QByteArray line = "[" + entry.name.toUtf8() + ":" + QByteArray::number(entry.level) + "] "
                      + entry.message.toUtf8();
    if (entry.error)
        line += " | " + entry.error->toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

void printConsole(const QString& line)
{
    QMutexLocker lock(&sinkMutex());
    if (consoleSink()) {
        consoleSink()(line);
        return;
    }
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void log(int level, const QString& message, const std::optional<QString>& error = std::nullopt)
{
    writeDeveloperLog(DeveloperLogEntry{message, kLogName, level, error});
}

} // namespace

void Logger::debug(const QString& message) { log(kDebugLevel, message); }
void Logger::info(const QString& message) { log(kInfoLevel, message); }
void Logger::warning(const QString& message) { log(kWarningLevel, message); }

void Logger::error(const QString& message, const std::optional<QString>& error)
{
    // Each write takes the mutex on its own, so another thread's line may come between these.
    printConsole(QStringLiteral("[yorv] ERROR: ") + message);
    if (error)
        printConsole(QStringLiteral("Error: ") + *error);
    log(kErrorLevel, message, error);
}

void Logger::console(const QString& line) { printConsole(line); }

void Logger::setDeveloperLogSink(Sink sink)
{
    QMutexLocker lock(&sinkMutex());
    developerSink() = std::move(sink);
}

void Logger::setConsoleSink(ConsoleSink sink)
{
    QMutexLocker lock(&sinkMutex());
    consoleSink() = std::move(sink);
}
