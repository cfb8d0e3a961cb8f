/*
 * Hooks Qt's message output and std::terminate so that failures nobody handled reach the log with
 * a stack. install puts both hooks in place and keeps the handlers they replace, which the hooks
 * still call. Every report takes its stack from currentStack on the thread that reports.
 */
#include "utils/unhandled_errors.h"

#include "utils/failure_text.h"
#include "utils/logger.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
// Defined only where execinfo.h exists; elsewhere currentStack returns its fixed text.
#define YORV_HAS_BACKTRACE 1
#endif

#include <cstdlib>
#include <memory>

namespace {

constexpr int kMaxFrames = 64;

QtMessageHandler g_previousHandler = nullptr;
std::terminate_handler g_previousTerminate = nullptr;
bool g_installed = false;

void frameworkMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (g_previousHandler)
        g_previousHandler(type, context, message);
    if (type == QtCriticalMsg || type == QtFatalMsg)
        UnhandledErrors::reportFrameworkError(message);
}

[[noreturn]] void terminateWithReport()
{
    // Null when terminate was called with no exception being handled, for instance by destroying a
    // joinable std::thread; then nothing is logged here.
    if (const std::exception_ptr escaping = std::current_exception())
        UnhandledErrors::report(escaping);
    if (g_previousTerminate)
        g_previousTerminate();
    // A terminate handler must not return, so this ends the process if there was no earlier
    // handler or it came back.
    std::abort();
}

} // namespace

void UnhandledErrors::install()
{
    // The lock makes the check and the installation one step. A second installation would save our
    // own hooks as the previous ones, and they would call themselves without end.
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    if (g_installed)
        return;
    g_installed = true;
    g_previousHandler = qInstallMessageHandler(frameworkMessage);
    g_previousTerminate = std::set_terminate(terminateWithReport);
}

void UnhandledErrors::report(std::exception_ptr error)
{
    const QString text = failureText(error);
    const QString stack = currentStack();
    Logger::error(QStringLiteral("🔥 CAUGHT ERROR: ") + text);
    Logger::error(QStringLiteral("🔥 STACK TRACE: ") + stack);
    Logger::console(QStringLiteral("🔥 Caught error: ") + text);
    Logger::console(stack);
}

void UnhandledErrors::reportFrameworkError(const QString& message)
{
    Logger::error(QStringLiteral("🚨 FRAMEWORK ERROR: ") + message);
    Logger::error(QStringLiteral("🚨 STACK TRACE: ") + currentStack());
}

QString UnhandledErrors::currentStack()
{
#ifdef YORV_HAS_BACKTRACE
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    // backtrace_symbols allocates the pointers and their strings as one block, so a single free of
    // the array releases everything.
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
    if (!symbols)
        return QStringLiteral("(no stack available)");
    QStringList lines;
    // The first frame is this function.
    for (int i = 1; i < count; ++i)
        lines.append(QString::fromLocal8Bit(symbols.get()[i]));
    return lines.join(QLatin1Char('\n'));
#else
    return QStringLiteral("(no stack available)");
#endif
}
