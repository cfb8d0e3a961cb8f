/*
 * Gives store tests ready-made rows, a log recorder, coroutine helpers that hand back a thrown
 * error as a value, and a fixture with an on-disk database. The row builders fill the required
 * columns and leave the rest for a test to set. The fixture creates the database in SetUp, so its
 * accessors work only after that. Coroutines go through one blocking runner, which lets tests read
 * as plain sequential code.
 */
#pragma once

#include "database/app_database.h"
#include "tests/support/wait.h"
#include "utils/logger.h"

#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace store_test {

inline QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Collects developer-log lines for the life of the object.
class LogCapture {
public:
    LogCapture()
    {
        // The sink keeps a raw this, so the object must stay in place while installed; the QMutex
        // member already rules out copying.
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& e) {
            QMutexLocker lock(&m_mutex);
            m_lines.append(e.message);
        });
    }
    // Installs an empty sink instead of restoring an earlier one, so captures should not overlap.
    ~LogCapture() { Logger::setDeveloperLogSink({}); }
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    int count(const QString& line) const { return static_cast<int>(lines().count(line)); }
    int countStartingWith(const QString& prefix) const
    {
        const QStringList all = lines();
        return static_cast<int>(
            std::count_if(all.cbegin(), all.cend(), [&prefix](const QString& line) { return line.startsWith(prefix); }));
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};

inline MessagesCompanion textMessage(const QString& id, const QString& chatId, const QString& senderId,
                                     qint64 sequence, const QString& content = QStringLiteral("hello"))
{
    MessagesCompanion c = messagesInsert(id, chatId, senderId, QStringLiteral("text"), QStringLiteral("sent"),
                                         QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("[]"));
    c.content = content;
    c.sequenceNumber = sequence;
    // Time follows sequence: sequence 5 gives 1700000000005 ms, so both sort alike.
    const DateTime at = DateTime::fromMillisecondsSinceEpoch(1700000000000 + sequence);
    c.createdAt = at;
    c.updatedAt = at;
    return c;
}

inline ChatsCompanion directChat(const QString& id, const QString& participant)
{
    // The participant is not escaped: u1 becomes ["u1"], but a quote or backslash would break the
    // JSON.
    ChatsCompanion c = chatsInsert(id, QStringLiteral("direct"), QStringLiteral("[\"%1\"]").arg(participant),
                                   QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("{}"));
    c.participantId = participant;
    return c;
}

struct Failure {
    std::exception_ptr error;
};

template <class T>
QCoro::Task<Failure> failureOfTask(QCoro::Task<T> task)
{
    std::exception_ptr error;
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    co_return Failure{error};
}

// Awaits the task and returns what it threw (null when it succeeded).
template <class T>
std::exception_ptr failureOf(QCoro::Task<T>&& task)
{
    return yorv::test::runTask(failureOfTask(std::move(task))).error;
}

inline QString messageOf(std::exception_ptr error)
{
    // A null pointer must be caught here, because rethrowing one is undefined.
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

// A database over a file in its own temporary folder.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_db = std::make_unique<AppDatabase>(path());
    }
    QString path() const { return m_dir.filePath(QStringLiteral("yorv_chat.db")); }
    AppDatabase& db() { return *m_db; }
    template <class T>
    T await(QCoro::Task<T>&& task)
    {
        return yorv::test::runTask(std::move(task));
    }
    void await(QCoro::Task<void>&& task) { yorv::test::runTask(std::move(task)); }
    qint64 count(const QString& table)
    {
        // The table name is joined into the SQL, so pass only a fixed identifier.
        return await(db().customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM ") + table))
            .first()
            .read<qint64>(QStringLiteral("n"));
    }

    // Declared before m_db and so destroyed after it: the database closes before its folder is
    // removed.
    QTemporaryDir m_dir;
    std::unique_ptr<AppDatabase> m_db;
};

} // namespace store_test
