// The two process-wide transfer callbacks: every report reaches the manager
// of its task's kind, whatever a manager or the process set-up does.
#include "backend/supabase_client.h"
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "platform/secure_storage.h"
#include "plugins/secure_storage/in_memory_secure_storage.h"
#include "services/media/background_download_manager.h"
#include "services/media/background_upload_manager.h"
#include "services/media/transfers/transfer_callbacks.h"
#include "tests/support/wait.h"
#include "utils/logger.h"

#include <QMutex>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using yorv::platform::TransferKind;
using yorv::platform::TransferState;
using yorv::test::runTask;

namespace {

// What each manager was handed, by task id; the next report throws when asked.
struct Reports {
    QStringList status;
    QStringList progress;
    // One-shot switch: take() clears it as it fires, so a single report fails and the one after it
    // goes through.
    bool throwNext = false;

    // The id is appended before the throw, so a report that fails is still on record. With
    // throwNext set, "d1" is recorded and throws, then "d2" is recorded and returns, leaving both
    // ids in the list in order of arrival.
    void take(QStringList& into, const QString& id)
    {
        into.append(id);
        if (throwNext) {
            throwNext = false;
            throw std::runtime_error("the manager broke");
        }
    }
};

// Stands in for the upload manager and writes the id of each report into the fixture's record. Its
// start method yields no task id, since these tests only feed reports in and start no transfer.
class RecordingUploads final : public BackgroundUploadManager {
public:
    explicit RecordingUploads(Reports& reports) : m_reports(reports) {}
    QCoro::Task<std::optional<QString>> startMediaUpload(QJsonObject, QString, QString, QString, QString) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<bool> cancelUpload(QString) override { co_return true; }
    QCoro::Task<void> onUploadStatusChanged(yorv::platform::TransferStatusUpdate update) override
    {
        m_reports.take(m_reports.status, update.task.taskId);
        // This makes the override a coroutine, so a throw from take() is held in the returned task
        // and surfaces where that task is awaited, not at the call itself.
        co_return;
    }
    QCoro::Task<void> onUploadProgress(yorv::platform::TransferProgressUpdate update) override
    {
        m_reports.take(m_reports.progress, update.task.taskId);
        co_return;
    }

private:
    // The record belongs to the fixture, so this object must not be handed a report once the
    // fixture is gone.
    Reports& m_reports;
};

// The download counterpart, with a record of its own, so a report sent to the wrong manager shows
// up in the wrong list.
class RecordingDownloads final : public BackgroundDownloadManager {
public:
    explicit RecordingDownloads(Reports& reports) : m_reports(reports) {}
    QCoro::Task<std::optional<QString>> startMediaDownload(QJsonObject, QString, QString, QString) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<void> onDownloadStatusChanged(yorv::platform::TransferStatusUpdate update) override
    {
        m_reports.take(m_reports.status, update.task.taskId);
        co_return;
    }
    QCoro::Task<void> onDownloadProgress(yorv::platform::TransferProgressUpdate update) override
    {
        m_reports.take(m_reports.progress, update.task.taskId);
        co_return;
    }

private:
    Reports& m_reports;
};

class TransferCallbacksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here leaves SetUp at once and skips the test body, but TearDown still
        // runs.
        ASSERT_TRUE(m_home.isValid());
        yorv::platform::AppFolders::setOverride(m_home.path());
        // The registry and the fixture share one storage object, which lets a test write keys
        // after set-up and have the callbacks find them.
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::SecureStorage>(storage);
        BackgroundUploadManager::setInstance(std::make_shared<RecordingUploads>(uploads));
        BackgroundDownloadManager::setInstance(std::make_shared<RecordingDownloads>(downloads));
        // The sink captures this fixture, so it has to be replaced before the fixture is
        // destroyed.
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) {
            QMutexLocker lock(&m_mutex);
            m_lines.append(entry.message);
        });
    }
    void TearDown() override
    {
        // Goes first, so that nothing logged by the remaining steps is added to the lines.
        Logger::setDeveloperLogSink({});
        BackgroundUploadManager::setInstance(nullptr);
        BackgroundDownloadManager::setInstance(nullptr);
        // The client outlives a single test, and one left behind would break the test that expects
        // none at its start.
        if (yorv::backend::SupabaseClient::isInitialized())
            yorv::backend::SupabaseClient::shutdown();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::SecureStorage>();
        yorv::platform::AppFolders::setOverride(QString());
    }

    static yorv::platform::TransferTask task(const QString& id, TransferKind kind)
    {
        yorv::platform::TransferTask t;
        t.taskId = id;
        t.kind = kind;
        return t;
    }
    // Tests read the records straight after this returns, so they rely on runTask having driven
    // the callback to its end.
    void status(const QString& id, TransferKind kind)
    {
        yorv::platform::TransferStatusUpdate update;
        update.task = task(id, kind);
        update.state = TransferState::complete;
        runTask(backgroundTaskStatusCallback(update));
    }
    void progress(const QString& id, TransferKind kind)
    {
        yorv::platform::TransferProgressUpdate update;
        update.task = task(id, kind);
        // The recording managers keep only the task id, so no expectation depends on this value.
        update.progress = 0.5;
        runTask(backgroundTaskProgressCallback(update));
    }
    // Returns a copy taken under the lock, so callers can walk it while the sink goes on
    // appending.
    QStringList lines()
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    // Matches on the prefix only, which leaves the rest of each message free to change.
    QStringList linesStarting(const QString& start)
    {
        QStringList out;
        for (const QString& line : lines())
            if (line.startsWith(start))
                out.append(line);
        return out;
    }

    Reports uploads;
    Reports downloads;
    // Kept as the concrete type and registered under the SecureStorage interface.
    std::shared_ptr<yorv::plugins::InMemorySecureStorage> storage =
        std::make_shared<yorv::plugins::InMemorySecureStorage>();

private:
    QTemporaryDir m_home;
    QMutex m_mutex;
    QStringList m_lines;
};

} // namespace

// Two kinds map to each manager: download and parallelDownload to one, upload and multiUpload to
// the other.
TEST_F(TransferCallbacksTest, EachReportReachesTheManagerOfItsTaskKind)
{
    status(QStringLiteral("d1"), TransferKind::download);
    status(QStringLiteral("d2"), TransferKind::parallelDownload);
    status(QStringLiteral("u1"), TransferKind::upload);
    status(QStringLiteral("u2"), TransferKind::multiUpload);
    progress(QStringLiteral("d3"), TransferKind::download);
    progress(QStringLiteral("u3"), TransferKind::multiUpload);

    EXPECT_EQ(downloads.status, (QStringList{"d1", "d2"}));
    EXPECT_EQ(uploads.status, (QStringList{"u1", "u2"}));
    EXPECT_EQ(downloads.progress, QStringList{"d3"});
    EXPECT_EQ(uploads.progress, QStringList{"u3"});
}

// A dataRequest belongs to neither manager, so both records must stay empty.
TEST_F(TransferCallbacksTest, AReportOfAnotherKindIsOneWarningAndNothingElse)
{
    status(QStringLiteral("x1"), TransferKind::dataRequest);
    progress(QStringLiteral("x2"), TransferKind::dataRequest);

    EXPECT_TRUE(uploads.status.isEmpty() && downloads.status.isEmpty());
    EXPECT_TRUE(uploads.progress.isEmpty() && downloads.progress.isEmpty());
    // The colon right after "type" keeps this prefix from matching the progress warning, which
    // reads "type for progress:", so each count covers one callback.
    EXPECT_EQ(linesStarting(QStringLiteral("⚠️ Unknown task type: ")).size(), 1);
    EXPECT_EQ(linesStarting(QStringLiteral("⚠️ Unknown task type for progress: ")).size(), 1);
}

TEST_F(TransferCallbacksTest, AManagerThatThrowsIsOneErrorAndTheNextReportIsHandled)
{
    downloads.throwNext = true;
    status(QStringLiteral("d1"), TransferKind::download);
    status(QStringLiteral("d2"), TransferKind::download);
    uploads.throwNext = true;
    progress(QStringLiteral("u1"), TransferKind::upload);
    progress(QStringLiteral("u2"), TransferKind::upload);

    // Both ids appear because take() records before it throws; the second one proves that the
    // failure did not stop later reports.
    EXPECT_EQ(downloads.status, (QStringList{"d1", "d2"}));
    EXPECT_EQ(uploads.progress, (QStringList{"u1", "u2"}));
    // Two reports were sent and only the first threw, hence exactly one line.
    EXPECT_EQ(linesStarting(QStringLiteral("❌ Background task callback error: ")).size(), 1);
    EXPECT_EQ(linesStarting(QStringLiteral("❌ Background progress callback error: ")).size(), 1);
}

TEST_F(TransferCallbacksTest, TheBackendClientIsMadeOnlyFromAStoredAddressAndKeptWhenItExists)
{
    // Nothing stored: no client is attempted, and the report still arrives.
    status(QStringLiteral("d1"), TransferKind::download);
    // Must be checked before the keys are written, as the next report creates the client.
    EXPECT_FALSE(yorv::backend::SupabaseClient::isInitialized());
    EXPECT_EQ(downloads.status, QStringList{"d1"});

    // An address and key stored by start-up: a process without one makes it.
    runTask(storage->write(QStringLiteral("supabase_url"), QStringLiteral("http://127.0.0.1:9")));
    // Both keys are in place before the next report, which is the one expected to build the client
    // from them.
    runTask(storage->write(QStringLiteral("supabase_anon_key"), QStringLiteral("anon-key-for-tests")));
    status(QStringLiteral("u1"), TransferKind::upload);
    // Fatal on failure, because the next line calls instance() and needs a client to exist.
    ASSERT_TRUE(yorv::backend::SupabaseClient::isInitialized());
    const yorv::backend::SupabaseClient* made = &yorv::backend::SupabaseClient::instance();
    EXPECT_EQ(uploads.status, QStringList{"u1"});

    // One that has it keeps the same object.
    status(QStringLiteral("u2"), TransferKind::upload);
    // Compares addresses, not contents: a replacement built from the same stored values would not
    // count as the same client.
    EXPECT_EQ(&yorv::backend::SupabaseClient::instance(), made);
    EXPECT_EQ(uploads.status, (QStringList{"u1", "u2"}));
    // Lines gather from SetUp onwards, so this also covers the first report, made while the
    // storage was empty.
    EXPECT_TRUE(linesStarting(QStringLiteral("❌ Supabase init failed")).isEmpty());
}
