#pragma once

#include "database/app_database.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "plugins/preferences/json_preferences.h"
#include "services/messaging/message_service_context.h"
#include "services/store/database_service.h"
#include "tests/support/wait.h"
#include "utils/uuid.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QThread>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

namespace yorv::test {

// A real store file in a temporary folder with its database service, and a
// messaging context whose members each test sets as it needs.
class MessagingStoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath(QStringLiteral("prefs.json")));
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::Preferences>(m_preferences);
        openStore();
        context = std::make_shared<MessagingContext>();
        context->preferences = [prefs = m_preferences.get()]() -> yorv::platform::Preferences* { return prefs; };
        context->hasConnection = [] { return true; };
        context->lifecycleState = [] { return QStringLiteral("resumed"); };
        context->storeOnDisk = [this]() { return database->onDisk(); };
    }

    void TearDown() override
    {
        // A service still alive past the test keeps the context, not the store.
        context->storeOnDisk = {};
        closeStore();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::Preferences>();
    }

    // Closes and reopens the same file, as a restart of the application would.
    void reopenStore()
    {
        closeStore();
        openStore();
    }

    QString databasePath() const
    {
        return QDir(m_storeFolder.isEmpty() ? m_dir.path() : m_storeFolder).filePath(QStringLiteral("yorv_chat.db"));
    }

    // The store from now on in that folder (a filesystem of its own, say),
    // its file copied there.
    void moveStoreTo(const QString& folder)
    {
        closeStore();
        const QString from = databasePath();
        m_storeFolder = folder;
        ASSERT_TRUE(QFile::copy(from, databasePath()));
        openStore();
    }

    // Stores one message with the given status.
    void storeMessage(const QString& id, const QString& status, const QString& senderId,
                      const QString& conversationId = QStringLiteral("c0a80101-0000-4000-8000-000000000001"))
    {
        MessagesCompanion row = messagesInsert(id, conversationId, senderId, QStringLiteral("text"), status,
                                               QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("[]"));
        row.content = QStringLiteral("hello");
        row.createdAt = DateTime::nowUtc();
        row.updatedAt = DateTime::nowUtc();
        runTask(database->sendMessage(row));
    }

    QString statusOf(const QString& id)
    {
        const std::optional<Message> row = runTask(database->getMessageById(id));
        return row ? row->status : QStringLiteral("<missing>");
    }

    // The signed-in user's row, marked current.
    void makeCurrentUser(const QString& id)
    {
        UsersCompanion row = usersInsert(id, QStringLiteral("myself"), QStringLiteral("Me"), QStringLiteral("system"));
        row.isCurrentUser = true;
        const auto job = [row](DatabaseSession& s) {
            s.upsertUser(row);
            return 0;
        };
        runTask(database->run(job));
    }

    // Holds the database worker until released, so that a change started
    // meanwhile is still running when the test looks at it, however fast
    // the machine.
    class HeldWorker {
    public:
        explicit HeldWorker(AppDatabase& store) : m_gate(std::make_shared<QSemaphore>())
        {
            m_job.emplace(store.run([gate = m_gate](DatabaseSession&) { gate->acquire(); }));
        }
        ~HeldWorker() { release(); }
        HeldWorker(const HeldWorker&) = delete;
        HeldWorker& operator=(const HeldWorker&) = delete;
        void release()
        {
            if (std::exchange(m_held, false))
                m_gate->release();
        }

    private:
        std::shared_ptr<QSemaphore> m_gate;
        std::optional<QCoro::Task<void>> m_job;
        bool m_held = true;
    };
    std::unique_ptr<HeldWorker> holdWorker() { return std::make_unique<HeldWorker>(*database); }

    QList<QueryRow> retryRows()
    {
        return runTask(database->customSelect(QStringLiteral("SELECT * FROM status_retry_queue ORDER BY created_at")));
    }

    std::unique_ptr<AppDatabase> database;
    std::unique_ptr<DatabaseService> service;
    std::shared_ptr<MessagingContext> context;

private:
    void openStore()
    {
        database = std::make_unique<AppDatabase>(databasePath());
        service = std::make_unique<DatabaseService>(*database);
    }
    void closeStore()
    {
        service.reset();
        database.reset();
    }

    QTemporaryDir m_dir;
    QString m_storeFolder; // where the store lives when not in m_dir
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
};

} // namespace yorv::test
