#pragma once

#include "database/app_database.h"
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "services/store/active_chat_manager.h"
#include "services/store/database_service.h"
#include "tests/app/services/store/in_memory_preferences.h"
#include "tests/support/wait.h"
#include "tests/app/utils/task_failure.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace yorv::test {

// A real store in a temporary folder, which is also the application
// documents folder, with in-memory preferences and a recorded backend
// read-status step.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        yorv::platform::AppFolders::setOverride(folder.path());
        preferences = std::make_shared<InMemoryPreferences>();
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::Preferences>(preferences);
        ActiveChatManager::instance().setActiveChatId(std::nullopt);
        database = std::make_unique<AppDatabase>(QDir(folder.path()).filePath(QStringLiteral("yorv_chat.db")));
        database->setReadStatusSender([this](QString chatId) -> QCoro::Task<bool> {
            sentReadStatus.append(chatId);
            co_return true;
        });
        service = std::make_unique<DatabaseService>(*database);
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) {
            QMutexLocker lock(&logMutex); // the worker logs too
            logLines.append(entry.message);
        });
    }

    void TearDown() override
    {
        Logger::setDeveloperLogSink(nullptr);
        service.reset();
        database.reset();
        ActiveChatManager::instance().setActiveChatId(std::nullopt);
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::Preferences>();
        yorv::platform::AppFolders::setOverride(QString());
    }

    static QString newId() { return Uuid::generateV4(); }

    // A direct chat row for the conversation, made through the service.
    Chat makeChat(const QString& chatId)
    {
        return runTask(service->getOrCreateChatForConversation(chatId));
    }

    void makeCurrentUser(const QString& id, const QString& name = QStringLiteral("alice"))
    {
        runTask(service->initializeCurrentUser(name, std::nullopt, id, name));
    }

    qint64 countRows(const QString& table)
    {
        const QList<QueryRow> rows =
            runTask(database->customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM ") + table));
        return rows.first().read<qint64>(QStringLiteral("n"));
    }

    bool logged(const QString& line)
    {
        QMutexLocker lock(&logMutex);
        return logLines.contains(line);
    }
    int loggedCount(const QString& prefix)
    {
        QMutexLocker lock(&logMutex);
        int count = 0;
        for (const QString& entry : std::as_const(logLines))
            count += entry.startsWith(prefix) ? 1 : 0;
        return count;
    }

    QTemporaryDir folder;
    std::shared_ptr<InMemoryPreferences> preferences;
    std::unique_ptr<AppDatabase> database;
    std::unique_ptr<DatabaseService> service;
    QStringList sentReadStatus;
    QMutex logMutex;
    QStringList logLines;
};

} // namespace yorv::test
