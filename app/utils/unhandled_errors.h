#pragma once

#include <QCoroTask>
#include <QString>

#include <exception>
#include <utility>

// The last resort for failures that nobody handled: an error escaping work
// that was started and not waited for, an exception about to end the
// process, and the errors that Qt itself reports. Each is logged with the
// stack of the thread that saw it.
class UnhandledErrors {
public:
    UnhandledErrors() = delete;

    // Installs the hook for Qt's critical and fatal messages and the handler
    // of an exception that would end the process. Installing twice is harmless.
    static void install();

    // Logs a failure nobody handled: "🔥 CAUGHT ERROR: " with the error and
    // "🔥 STACK TRACE: " with the stack, then prints "🔥 Caught error: "
    // with the error, and the stack.
    static void report(std::exception_ptr error);
    // What Qt reported: passed to Qt's own output first, then logged as a
    // framework error with "🚨 STACK TRACE: " and the stack.
    static void reportFrameworkError(const QString& message);

    // Starts work that nobody waits for; a failure escaping it is reported.
    template <typename T>
    static void launch(QCoro::Task<T> task)
    {
        guard(std::move(task));
    }

    // The calling thread's stack, one frame a line.
    static QString currentStack();

private:
    template <typename T>
    static QCoro::Task<void> guard(QCoro::Task<T> task)
    {
        try {
            co_await std::move(task);
        } catch (...) {
            report(std::current_exception());
        }
    }
};
