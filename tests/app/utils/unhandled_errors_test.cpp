/*
 * Tests the reporting of errors that no caller handles: failures of work started without waiting,
 * Qt's critical messages, and an exception that ends the process. The first two are observed
 * through Captured, which takes over both logger sinks, so a test creates it before it causes the
 * error. The last runs in a child process and is judged by what that child writes to stderr.
 */
#include "utils/logger.h"
#include "utils/unhandled_errors.h"

#include "tests/support/wait.h"

#include <QCoroTimer>
#include <QMutex>
#include <QMutexLocker>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

using yorv::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// Developer-log entries and console lines while it lives.
class Captured {
public:
    Captured()
    {
        // Both sinks point at this object and may be called from another thread than the test's,
        // hence the lock around each access to the lists.
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) {
            QMutexLocker lock(&m_mutex);
            m_entries.append(entry);
        });
        Logger::setConsoleSink([this](const QString& line) {
            QMutexLocker lock(&m_mutex);
            m_console.append(line);
        });
    }
    ~Captured()
    {
        // Takes the sinks off before the lists and the mutex they write to are destroyed.
        Logger::setDeveloperLogSink(nullptr);
        Logger::setConsoleSink(nullptr);
    }
    // The error-level entry that starts so, if any.
    std::optional<DeveloperLogEntry> error(const QString& start) const
    {
        // Entries are returned by value, so a result stays valid after the lock is released and
        // the list grows. Where several match, the earliest is given.
        QMutexLocker lock(&m_mutex);
        for (const DeveloperLogEntry& entry : m_entries)
            if (entry.level == Logger::kErrorLevel && entry.message.startsWith(start))
                return entry;
        return std::nullopt;
    }
    bool printed(const QString& line) const
    {
        QMutexLocker lock(&m_mutex);
        return m_console.contains(line);
    }
    int entries() const
    {
        QMutexLocker lock(&m_mutex);
        return static_cast<int>(m_entries.size());
    }

private:
    // Mutable so that the const queries can lock it too.
    mutable QMutex m_mutex;
    QList<DeveloperLogEntry> m_entries;
    QStringList m_console;
};

// Takes its text by value, since it is read only after the wait, when the caller's temporary is
// long gone.
QCoro::Task<int> failsLater(QString text)
{
    co_await QCoro::sleepFor(1ms);
    throw std::runtime_error(text.toStdString());
}

QCoro::Task<void> succeedsLater(bool* done)
{
    co_await QCoro::sleepFor(1ms);
    *done = true;
}

// Work started and not waited for: a failure that escapes it is logged with
// the stack and printed; work that succeeds leaves no trace.
TEST(UnhandledErrors, AFailureEscapingStartedWorkIsLoggedWithTheStack)
{
    Captured captured;
    bool done = false;
    UnhandledErrors::launch(succeedsLater(&done));
    ASSERT_TRUE(waitUntil([&] { return done; }));
    // Checked once done is set, so that "no entries" speaks of finished work and not of work that
    // has yet to run.
    EXPECT_EQ(captured.entries(), 0);

    UnhandledErrors::launch(failsLater(QStringLiteral("boom after a wait")));
    ASSERT_TRUE(waitUntil([&] { return captured.error(QStringLiteral("🔥 CAUGHT ERROR: ")).has_value(); }));
    EXPECT_EQ(captured.error(QStringLiteral("🔥 CAUGHT ERROR: "))->message,
              QStringLiteral("🔥 CAUGHT ERROR: boom after a wait"));
    // Read without a further wait: the stack must already be logged when the loop above sees the
    // error entry.
    const auto stack = captured.error(QStringLiteral("🔥 STACK TRACE: "));
    ASSERT_TRUE(stack.has_value());
    // At least 11 characters must follow the heading, so a bare heading does not pass. The text
    // itself differs between builds and is not compared.
    EXPECT_GT(stack->message.size(), QStringLiteral("🔥 STACK TRACE: ").size() + 10);
    // One failure gives two console lines: this plain one, and the next, which is the log entry's
    // text behind the logger's own prefix.
    EXPECT_TRUE(captured.printed(QStringLiteral("🔥 Caught error: boom after a wait")));
    EXPECT_TRUE(captured.printed(QStringLiteral("[yorv] ERROR: 🔥 CAUGHT ERROR: boom after a wait")));
}

// Qt's critical messages are the framework's errors; its warnings are not.
TEST(UnhandledErrors, QtCriticalMessagesAreFrameworkErrors)
{
    UnhandledErrors::install();
    UnhandledErrors::install(); // twice is harmless
    Captured captured;
    qWarning("an ordinary warning");
    // The bare symbol begins both the error and the stack entry, so this rules out either one for
    // a warning.
    EXPECT_FALSE(captured.error(QStringLiteral("🚨")).has_value());
    qCritical("the framework failed to draw");
    const auto reported = captured.error(QStringLiteral("🚨 FRAMEWORK ERROR: "));
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->message, QStringLiteral("🚨 FRAMEWORK ERROR: the framework failed to draw"));
    EXPECT_TRUE(captured.error(QStringLiteral("🚨 STACK TRACE: ")).has_value());
    EXPECT_TRUE(captured.printed(QStringLiteral("[yorv] ERROR: 🚨 FRAMEWORK ERROR: the framework failed to draw")));
}

// An exception that would end the process is reported on its way out.
TEST(UnhandledErrorsDeathTest, AnExceptionEndingTheProcessIsReportedFirst)
{
    // In this style the child process starts the test program afresh and runs just this test,
    // instead of going on from a fork. That matters for a statement that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against the child's stderr, which is why the sink prints there. An
    // exception leaving a thread's function calls std::terminate, so join never returns. The sink
    // and handlers set here stay in the child.
    EXPECT_DEATH(
        {
            Logger::setConsoleSink([](const QString& line) { std::fprintf(stderr, "%s\n", line.toUtf8().constData()); });
            UnhandledErrors::install();
            std::thread([] { throw std::runtime_error("escaped everything"); }).join();
        },
        "Caught error: escaped everything");
}

} // namespace
