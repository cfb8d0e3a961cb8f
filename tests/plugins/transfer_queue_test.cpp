/*
 * Runs a BackgroundTransferQueue against a scripted HTTP server inside the test process and checks
 * what it reports, what it leaves on disk and what it keeps in its task store. The fixture's
 * temporary folder holds the transferred files and tasks.db, so a second queue made in the same
 * test stands for the program after a restart or for another process on the same folder.
 * Registering callbacks is what lets a queue run its tasks; their reports gather in m_reports,
 * which outlives the queues of a test. Tests wait on conditions instead of sleeping, and hold a
 * server reply or a handler to freeze a transfer at the moment they examine.
 */
#include "plugins/transfer_queue/background_transfer_queue.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait.h"

#include <QCoroSignal>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using yorv::platform::TransferProgressUpdate;
using yorv::platform::TransferState;
using yorv::platform::TransferStatusUpdate;
using yorv::platform::TransferTask;
using yorv::plugins::BackgroundTransferQueue;
using yorv::test::runTask;
using yorv::test::ScriptedHttpServer;
using yorv::test::waitUntil;

// The size is also the seed, so a size gives the same bytes on each run and a failure can be
// repeated. Two bodies of one size in a test would be equal, and could not show a mix-up between
// them.
QByteArray randomBytes(int size)
{
    // Leaving the bytes unset is fine because the loop below writes each of them before anything
    // reads the array.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (char& byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// Everything the queue told the test, per task id.
struct Reports {
    // Kept in the order of arrival, so a test can compare a whole sequence and notice a repeated
    // or surprising state, not just the last one.
    QHash<QString, QList<TransferState>> states;
    QHash<QString, QList<double>> progress;
    // An id with no reports yet gives notFound. The waits on isFinal() rely on that state not
    // being a final one, or they would end before the transfer began.
    TransferState last(const QString& id) const
    {
        return states.value(id).isEmpty() ? TransferState::notFound : states.value(id).last();
    }
};

// Gives each test a fresh folder and empty reports. Queues are locals of the test body, so they
// are gone before m_dir removes the folder and before m_reports, which their handlers write to, is
// destroyed.
class TransferQueueTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no queue is opened on a folder
    // that could not be made.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // Each call opens the same folder and the same tasks.db, so a later queue finds the tasks an
    // earlier one stored. With registered false the queue gets no callbacks: the test either adds
    // its own or checks what an idle queue does.
    std::unique_ptr<BackgroundTransferQueue> makeQueue(bool registered = true)
    {
        auto queue = std::make_unique<BackgroundTransferQueue>(m_dir.path(), m_dir.filePath(QStringLiteral("tasks.db")));
        // A short base delay keeps the tests that go through a retry fast.
        queue->setRetryBaseDelay(std::chrono::milliseconds(10));
        if (registered)
            registerOn(*queue);
        return queue;
    }

    void registerOn(BackgroundTransferQueue& queue)
    {
        // The handlers stay with the queue after this call returns, so they copy a pointer to the
        // fixture's member; capturing this local by reference would leave them dangling.
        Reports* reports = &m_reports;
        queue.registerCallbacks(
            QStringLiteral("default"),
            [reports](TransferStatusUpdate update) -> QCoro::Task<void> {
                // Neither handler suspends, so a report counts as handled as soon as it is made.
                // Tests about slow handlers register their own.
                reports->states[update.task.taskId].append(update.state);
                co_return;
            },
            [reports](TransferProgressUpdate update) -> QCoro::Task<void> {
                reports->progress[update.task.taskId].append(update.progress);
                co_return;
            });
    }

    // Builds a task that lands at temp_downloads/<id>.enc, with <id>.enc.part beside it while it
    // is under way. With the default of no retries the first failure is final. The kind is left at
    // its default; upload tests set it themselves.
    TransferTask download(const QString& id, const QUrl& url, int retries = 0)
    {
        TransferTask task;
        task.taskId = id;
        task.url = url;
        task.directory = QStringLiteral("temp_downloads");
        task.filename = id + QStringLiteral(".enc");
        task.retries = retries;
        return task;
    }

    QString path(const QString& relative) const { return m_dir.filePath(relative); }
    bool isFinal(const QString& id) const { return yorv::platform::isFinalTransferState(m_reports.last(id)); }

    QTemporaryDir m_dir;
    Reports m_reports;
};

TEST_F(TransferQueueTest, DownloadLandsWholeUnderItsNameWithProgress)
{
    // 3 MiB and 7 bytes, 3145735 in all, is an odd number, so the body does not divide evenly into
    // chunks of a power of two and a short last piece has to be written as well.
    const QByteArray body = randomBytes(3 * 1024 * 1024 + 7);
    ScriptedHttpServer server;
    server.setHandler([&](const ScriptedHttpServer::Request&) { return ScriptedHttpServer::Reply{200, body}; });
    auto queue = makeQueue();

    ASSERT_TRUE(runTask(queue->enqueue(download(QStringLiteral("d1"), server.url(QStringLiteral("/o/d1"))))));
    ASSERT_TRUE(waitUntil([&] { return isFinal(QStringLiteral("d1")); }));

    // The whole list is compared, so a retry, a second running report or a second completion fails
    // the test.
    EXPECT_EQ(m_reports.states.value(QStringLiteral("d1")),
              (QList<TransferState>{TransferState::enqueued, TransferState::running, TransferState::complete}));
    QFile file(path(QStringLiteral("temp_downloads/d1.enc")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), body);
    // The partial name must be gone once the file stands under its final name.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("temp_downloads/d1.enc.part"))));
    const QList<double> progress = m_reports.progress.value(QStringLiteral("d1"));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    // Sorted allows the same value twice but no step back; together with the check above, progress
    // climbs to exactly 1.0.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // Reported final, so no longer listed as open.
    EXPECT_TRUE(runTask(queue->allTasks()).isEmpty());
}

TEST_F(TransferQueueTest, BrokenDownloadsFailAndLeaveNoFile)
{
    // Each task below is allowed one retry, so two requests mean that the queue tried again and
    // one means that it gave up at once.
    struct Case {
        const char* name;
        ScriptedHttpServer::Reply reply;
        qint64 maxBytes;
        int expectedRequests;  // retries happen only where another try can help
    };
    // 65536 bytes. The cut_short reply carries the first 1000 of them but gives the full size as
    // its length, and larger_than_allowed sends them all against a limit of 1000. A cut connection
    // and a 503 may pass, so they are tried twice; an oversized body and a 404 would come out the
    // same again.
    const QByteArray body = randomBytes(64 * 1024);
    const Case cases[] = {
        {"cut_short", {200, body.left(1000), qint64(body.size())}, 0, 2},
        {"larger_than_allowed", {200, body}, 1000, 1},
        {"server_fault", {503, "busy"}, 0, 2},
        {"missing", {404, "{}"}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case starts its request list at zero, which the count below needs.
        // The folder, tasks.db and m_reports are shared by the cases and kept apart by the id,
        // which is the case's name.
        ScriptedHttpServer server;
        server.setHandler([&](const ScriptedHttpServer::Request&) { return c.reply; });
        auto queue = makeQueue();
        const QString id = QString::fromLatin1(c.name);
        TransferTask task = download(id, server.url(QStringLiteral("/o/") + id), 1);
        task.maxBytes = c.maxBytes;
        // Taking the task succeeds even though the download will fail; the failure arrives later
        // as a state report.
        ASSERT_TRUE(runTask(queue->enqueue(task)));
        ASSERT_TRUE(waitUntil([&] { return isFinal(id); }));
        EXPECT_EQ(m_reports.last(id), TransferState::failed);
        EXPECT_EQ(server.requests().size(), c.expectedRequests);
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("temp_downloads/") + id + QStringLiteral(".enc"))));
        // Neither the final name nor the partial one may remain, or a later reader could take a
        // broken body for a whole file.
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("temp_downloads/") + id + QStringLiteral(".enc.part"))));
    }
}

TEST_F(TransferQueueTest, UploadStreamsTheFileWithHeadersReadAtEachAttempt)
{
    const QByteArray body = randomBytes(2 * 1024 * 1024);
    // An upload whose file is missing is refused by enqueue, so the folder and file must exist
    // before the task is handed over.
    QDir().mkpath(path(QStringLiteral("temp_uploads")));
    QFile source(path(QStringLiteral("temp_uploads/u1.enc")));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write(body);
    // Closing flushes the buffered bytes; the queue reads the file by its path and must find it
    // whole.
    source.close();
    ScriptedHttpServer server;
    // Relies on a request being listed before its reply is asked for: the first sees a size of 1
    // and gets the 503, the second sees 2 and gets the 200.
    server.setHandler([&](const ScriptedHttpServer::Request&) {
        return server.requests().size() == 1 ? ScriptedHttpServer::Reply{503, "later"}
                                             : ScriptedHttpServer::Reply{200, "{}"};
    });
    auto queue = makeQueue();
    int attempt = 0;
    // Each call gives a new token, so the number in a request's header tells which call it came
    // from. A token fetched once and reused would show up as token-1 in both requests.
    queue->setRequestAuthorizer([&attempt](const TransferTask&) {
        return QMap<QString, QString>{{QStringLiteral("Authorization"),
                                       QStringLiteral("Bearer token-%1").arg(++attempt)}};
    });
    TransferTask task;
    task.taskId = QStringLiteral("u1");
    task.kind = yorv::platform::TransferKind::upload;
    task.url = server.url(QStringLiteral("/object/u1"));
    task.method = QStringLiteral("POST");
    task.directory = QStringLiteral("temp_uploads");
    task.filename = QStringLiteral("u1.enc");
    task.headers.insert(QStringLiteral("x-upsert"), QStringLiteral("true"));
    // Two retries leave room for the one 503; the task completes on its second attempt with one
    // retry unspent.
    task.retries = 2;

    ASSERT_TRUE(runTask(queue->enqueue(task)));
    ASSERT_TRUE(waitUntil([&] { return isFinal(QStringLiteral("u1")); }));

    EXPECT_EQ(m_reports.last(QStringLiteral("u1")), TransferState::complete);
    ASSERT_EQ(server.requests().size(), 2);
    // The two tokens show that the authorizer was asked once for each attempt, while x-upsert, a
    // header stored with the task, is still there on the second.
    EXPECT_EQ(server.requests()[0].headers.value("authorization"), "Bearer token-1");
    EXPECT_EQ(server.requests()[1].headers.value("authorization"), "Bearer token-2");
    EXPECT_EQ(server.requests()[1].headers.value("x-upsert"), "true");
    EXPECT_EQ(server.requests()[1].method, "POST");
    // The second attempt must send the file from its beginning again, not from where the first one
    // stopped reading.
    EXPECT_EQ(server.requests()[1].body, body);
    EXPECT_TRUE(m_reports.states.value(QStringLiteral("u1")).contains(TransferState::waitingToRetry));
    // The token never reaches the task store.
    queue.reset();
    // Read as raw bytes after the queue is gone, so whatever it wrote on closing is included. The
    // text "token-" matches the token of either attempt.
    QFile store(path(QStringLiteral("tasks.db")));
    ASSERT_TRUE(store.open(QIODevice::ReadOnly));
    EXPECT_FALSE(store.readAll().contains("token-"));
}

TEST_F(TransferQueueTest, AnInterruptedTaskRunsAgainAfterARestart)
{
    const QByteArray body = randomBytes(100 * 1024);
    // While this is false the server holds its replies, which keeps the download under way for as
    // long as the test needs. The handler reads it by reference at each request.
    bool answer = false;
    ScriptedHttpServer server;
    server.setHandler([&](const ScriptedHttpServer::Request&) {
        ScriptedHttpServer::Reply reply{200, body};
        reply.hold = !answer;
        return reply;
    });
    auto queue = makeQueue();
    ASSERT_TRUE(runTask(queue->enqueue(download(QStringLiteral("r1"), server.url(QStringLiteral("/o/r1"))))));
    // Waiting for the request makes sure the task is really running when the queue goes, not just
    // stored.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    queue.reset();  // the program ends while the task runs
    // Its partial file is left: by now another process may write that name.
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("temp_downloads/r1.enc.part"))));

    // Set before the next queue registers, so that the repeated request is answered.
    answer = true;
    auto restarted = makeQueue(false);
    // Read from the store alone, as this queue has run nothing yet.
    const QList<TransferTask> open = runTask(restarted->allTasks());
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(open.first().taskId, QStringLiteral("r1"));
    EXPECT_EQ(server.requests().size(), 1);  // nothing runs before the callbacks are there
    registerOn(*restarted);
    // The last state of r1 is still the first queue's running, so this wait can end only through a
    // report of the restarted queue.
    ASSERT_TRUE(waitUntil([&] { return isFinal(QStringLiteral("r1")); }));
    EXPECT_EQ(m_reports.last(QStringLiteral("r1")), TransferState::complete);
    QFile file(path(QStringLiteral("temp_downloads/r1.enc")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The complete body shows that the leftover partial file did not end up in front of, or mixed
    // into, the second download.
    EXPECT_EQ(file.readAll(), body);
}

TEST_F(TransferQueueTest, AQueueOfAnotherProcessThatDoesNotDriveLeavesARunningDownloadAlone)
{
    ScriptedHttpServer server;
    // The reply is held for good, so the download stays running and its partial file stays open to
    // interference throughout the test.
    server.setHandler([](const ScriptedHttpServer::Request&) {
        ScriptedHttpServer::Reply reply;
        reply.hold = true;
        return reply;
    });
    auto driver = makeQueue();
    ASSERT_TRUE(runTask(driver->enqueue(download(QStringLiteral("w1"), server.url(QStringLiteral("/o/w1"))))));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    const QString part = path(QStringLiteral("temp_downloads/w1.enc.part"));
    ASSERT_TRUE(QFile::exists(part));

    // A background run opens the same folder's queue and never registers.
    auto other = makeQueue(false);
    EXPECT_TRUE(QFile::exists(part));
    const QList<yorv::platform::TransferRecord> records = runTask(other->records());
    ASSERT_EQ(records.size(), 1);
    // The second queue reports the stored state as it is: opening the store must not reset a
    // running task that belongs to the driver.
    EXPECT_EQ(records.first().state, TransferState::running);
    other.reset();
    // Checked again after the second queue has gone, because its destructor must not clear up
    // files it never wrote.
    EXPECT_TRUE(QFile::exists(part));
    EXPECT_EQ(driver->runningCount(), 1);
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(TransferQueueTest, AFinalReportIsMadeAgainUntilItsHandlerFinished)
{
    ScriptedHttpServer server;
    server.setHandler([](const ScriptedHttpServer::Request&) { return ScriptedHttpServer::Reply{200, "abc"}; });
    auto queue = makeQueue(false);
    bool sawComplete = false;
    // Nothing renames this object, so a handler waiting for its name to change stays suspended and
    // its report never counts as finished.
    QObject never;
    queue->registerCallbacks(
        QStringLiteral("default"),
        [&sawComplete, &never](TransferStatusUpdate update) -> QCoro::Task<void> {
            if (update.state == TransferState::complete) {
                sawComplete = true;
                co_await qCoro(&never, &QObject::objectNameChanged);  // the program ends first
            }
        },
        {});
    ASSERT_TRUE(runTask(queue->enqueue(download(QStringLiteral("f1"), server.url(QStringLiteral("/o/f1"))))));
    ASSERT_TRUE(waitUntil([&] { return sawComplete; }));
    queue.reset();

    auto restarted = makeQueue();
    ASSERT_TRUE(waitUntil([&] { return isFinal(QStringLiteral("f1")); }));
    // The first queue's handler wrote nothing to m_reports, so this list is the restarted queue's
    // alone: the final state is reported again, without enqueued or running before it.
    EXPECT_EQ(m_reports.states.value(QStringLiteral("f1")), QList<TransferState>{TransferState::complete});
    // Still one request: only the report is repeated, not the download.
    EXPECT_EQ(server.requests().size(), 1);
    // The task leaves the list once its handler has finished, which may be slightly after the
    // report was noted, hence a wait and not a plain check.
    ASSERT_TRUE(waitUntil([&] { return runTask(restarted->allTasks()).isEmpty(); }));
}

TEST_F(TransferQueueTest, AStoppedDriverLeavesItsTasksToTheNextAndNeverTouchesItsFiles)
{
    const QByteArray body = randomBytes(100 * 1024);
    bool answer = false;
    ScriptedHttpServer server;
    server.setHandler([&](const ScriptedHttpServer::Request&) {
        ScriptedHttpServer::Reply reply{200, body};
        reply.hold = !answer;
        return reply;
    });
    const QString part = path(QStringLiteral("temp_downloads/h1.enc.part"));
    auto first = makeQueue();
    ASSERT_TRUE(runTask(first->enqueue(download(QStringLiteral("h1"), server.url(QStringLiteral("/o/h1"))))));
    // Both conditions are needed: the request can reach the server before the partial file
    // appears, and the check after stop() means something only if the file was there.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1 && QFile::exists(part); }));

    // It stops while it still drives the queue: its own partial file goes,
    // the task stays stored as it was, and nothing is reported or run again.
    runTask(first->stop());
    EXPECT_FALSE(QFile::exists(part));
    EXPECT_EQ(first->runningCount(), 0);
    EXPECT_EQ(m_reports.states.value(QStringLiteral("h1")),
              (QList<TransferState>{TransferState::enqueued, TransferState::running}));
    // A stopped queue can still be read. The stored state stays running, which is what makes the
    // next driver take the task up.
    const QList<yorv::platform::TransferRecord> stored = runTask(first->records());
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().state, TransferState::running);
    // After stop() the queue takes no new task, and cancelling a task it still has stored is
    // refused too, since that task now belongs to the next driver.
    EXPECT_FALSE(runTask(first->enqueue(download(QStringLiteral("h2"), server.url(QStringLiteral("/o/h2"))))));
    EXPECT_FALSE(runTask(first->cancelTaskWithId(QStringLiteral("h1"))));
    // Registering starts the work on a live queue; on a stopped one it must not. A restart here
    // would add a request beyond the two counted below.
    registerOn(*first);

    // The next driver takes the task up and writes the same partial file;
    // the stopped queue, going at last, leaves it alone.
    auto second = makeQueue();
    // The second request can only be the second queue's, so the partial file seen here is its own
    // and not a leftover of the first.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2 && QFile::exists(part); }));
    first.reset();
    EXPECT_TRUE(QFile::exists(part));
    EXPECT_EQ(second->runningCount(), 1);
    EXPECT_EQ(server.requests().size(), 2);

    // That driver ends too; the one after it completes the download whole.
    second.reset();
    // Set only after the second queue is gone, so that its held download cannot complete and the
    // third queue has to do the work.
    answer = true;
    auto third = makeQueue();
    ASSERT_TRUE(waitUntil([&] { return isFinal(QStringLiteral("h1")); }));
    EXPECT_EQ(m_reports.last(QStringLiteral("h1")), TransferState::complete);
    QFile file(path(QStringLiteral("temp_downloads/h1.enc")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), body);
    EXPECT_FALSE(QFile::exists(part));
}

TEST_F(TransferQueueTest, ANewTaskOfAnIdFinishingWhileTheLastReportIsDeliveredIsReportedAfterIt)
{
    ScriptedHttpServer server;
    // Counted apart from completions, so the test can tell a download that has ended from one that
    // has been reported.
    int requests = 0;
    server.setHandler([&requests](const ScriptedHttpServer::Request&) {
        ++requests;
        return ScriptedHttpServer::Reply{200, "abc"};
    });
    // Renaming this object is the signal that lets the first handler go on; until then its report
    // is unfinished.
    QObject gate;
    int completions = 0;
    auto queue = makeQueue(false);
    queue->registerCallbacks(
        QStringLiteral("default"),
        [&completions, &gate](TransferStatusUpdate update) -> QCoro::Task<void> {
            if (update.state != TransferState::complete)
                co_return;
            // The first report is still being handled (an acknowledgement
            // on its way) when the same id is downloaded again.
            if (++completions == 1)
                co_await qCoro(&gate, &QObject::objectNameChanged);
        },
        {});
    const TransferTask task = download(QStringLiteral("again"), server.url(QStringLiteral("/o/again")));
    ASSERT_TRUE(runTask(queue->enqueue(task)));
    ASSERT_TRUE(waitUntil([&] { return completions == 1; }));
    // The same id is accepted again because its first download has ended, although the report of
    // that is still being handled.
    ASSERT_TRUE(runTask(queue->enqueue(task)));
    // The second download has ended in the queue while the first report waits.
    ASSERT_TRUE(waitUntil([&] {
        // The state alone would not do, since the first download's record is complete as well; two
        // requests show that the record is the new one. A single record means that the new task
        // took the place of the old.
        const QList<yorv::platform::TransferRecord> records = runTask(queue->records());
        return requests == 2 && records.size() == 1 && records.first().state == TransferState::complete;
    }));
    // The second completion is held back while the first handler is suspended, so reports of one
    // id do not overlap.
    EXPECT_EQ(completions, 1);
    gate.setObjectName(QStringLiteral("acknowledged"));
    ASSERT_TRUE(waitUntil([&] { return completions == 2; }));
    // Empty only if the first handler's late finish did not leave the second task behind, and both
    // were settled.
    EXPECT_TRUE(runTask(queue->allTasks()).isEmpty());
}

TEST_F(TransferQueueTest, StopWaitsForTheFinalReportsOnTheirWayButNotForEver)
{
    ScriptedHttpServer server;
    server.setHandler([](const ScriptedHttpServer::Request&) { return ScriptedHttpServer::Reply{200, "abc"}; });
    QObject gate;
    int completions = 0;
    // The handler counts a completion and then waits for the gate, so completions shows that a
    // report has begun, not that it has ended.
    const auto registerBlocking = [&](BackgroundTransferQueue& queue) {
        queue.registerCallbacks(
            QStringLiteral("default"),
            [&completions, &gate](TransferStatusUpdate update) -> QCoro::Task<void> {
                if (update.state != TransferState::complete)
                    co_return;
                ++completions;
                co_await qCoro(&gate, &QObject::objectNameChanged);  // decrypting, acknowledging
            },
            {});
    };
    // Starts stop() without waiting for it and sets the flag when it returns. The inner lambda
    // takes everything as parameters, which are copied into the coroutine's frame; captures would
    // live in the lambda object, which is gone when this function returns while the coroutine is
    // still suspended.
    const auto stopInBackground = [](BackgroundTransferQueue& queue, std::chrono::milliseconds wait, bool* done) {
        auto stopping = [](QCoro::Task<void> stop, bool* out) -> QCoro::Task<void> {
            co_await std::move(stop);
            *out = true;
        };
        return stopping(queue.stop(wait), done);
    };

    // A report that finishes: stop returns once it has, and it counts as made.
    auto queue = makeQueue(false);
    registerBlocking(*queue);
    ASSERT_TRUE(runTask(queue->enqueue(download(QStringLiteral("f1"), server.url(QStringLiteral("/o/f1"))))));
    ASSERT_TRUE(waitUntil([&] { return completions == 1; }));
    bool stopped = false;
    // The wait of 60 seconds is long, so that stop() returns here because the report finished and
    // not because its time ran out.
    QCoro::Task<void> stopping = stopInBackground(*queue, std::chrono::seconds(60), &stopped);
    EXPECT_FALSE(stopped);
    gate.setObjectName(QStringLiteral("finished"));
    ASSERT_TRUE(waitUntil([&] { return stopped; }));
    // The handler finished during stop(), so the task is settled and no later queue would report
    // it again.
    EXPECT_TRUE(runTask(queue->allTasks()).isEmpty());
    queue.reset();

    // A report that never finishes: stop gives up on it after its wait, and
    // the next driver reports it again.
    auto stuck = makeQueue(false);
    registerBlocking(*stuck);
    ASSERT_TRUE(runTask(stuck->enqueue(download(QStringLiteral("f2"), server.url(QStringLiteral("/o/f2"))))));
    // The count carries on from the first half, so 2 is the completion of f2.
    ASSERT_TRUE(waitUntil([&] { return completions == 2; }));
    bool gaveUp = false;
    QCoro::Task<void> givingUp = stopInBackground(*stuck, std::chrono::milliseconds(200), &gaveUp);
    ASSERT_TRUE(waitUntil([&] { return gaveUp; }));
    // A different name from before, as setting the same one again would emit no signal. The
    // handler now finishes after stop() gave up on it, and that must not count as a report made.
    gate.setObjectName(QStringLiteral("finished late"));
    stuck.reset();
    auto next = makeQueue();
    ASSERT_TRUE(waitUntil([&] { return isFinal(QStringLiteral("f2")); }));
    // The blocking handler never writes to m_reports, so the one entry comes from the next queue.
    // Two requests in all, one for f1 and one for f2, show that neither was downloaded again.
    EXPECT_EQ(m_reports.states.value(QStringLiteral("f2")), QList<TransferState>{TransferState::complete});
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(TransferQueueTest, CancelStopsARunningTaskAndAtMostTenRun)
{
    ScriptedHttpServer server;
    server.setHandler([](const ScriptedHttpServer::Request&) {
        ScriptedHttpServer::Reply reply;
        reply.hold = true;
        return reply;
    });
    auto queue = makeQueue();
    // Twelve tasks against a limit of ten: with each reply held, c0 to c9 run while c10 and c11
    // wait.
    for (int i = 0; i < 12; ++i) {
        const QString id = QStringLiteral("c%1").arg(i);
        ASSERT_TRUE(runTask(queue->enqueue(download(id, server.url(QStringLiteral("/o/") + id)))));
    }
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 10; }));
    EXPECT_EQ(queue->runningCount(), 10);
    // An id still in use is refused even when the address differs, and the status tells a running
    // task from one that is only waiting.
    const yorv::platform::EnqueueResult again =
        runTask(queue->enqueue(download(QStringLiteral("c0"), server.url(QStringLiteral("/o/again")))));
    EXPECT_FALSE(again);
    EXPECT_EQ(again.status, QStringLiteral("a task of this id is still running"));
    const yorv::platform::EnqueueResult waiting =
        runTask(queue->enqueue(download(QStringLiteral("c11"), server.url(QStringLiteral("/o/again")))));
    EXPECT_FALSE(waiting);
    EXPECT_EQ(waiting.status, QStringLiteral("a task of this id is still enqueued"));

    EXPECT_TRUE(runTask(queue->cancelTaskWithId(QStringLiteral("c0"))));
    // Checked without a wait: by the time the cancel returns, the state has been reported and the
    // partial file removed.
    EXPECT_EQ(m_reports.last(QStringLiteral("c0")), TransferState::canceled);
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("temp_downloads/c0.enc.part"))));
    // The freed place goes to a waiting task.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 11; }));
    EXPECT_FALSE(runTask(queue->cancelTaskWithId(QStringLiteral("unknown"))));
    // A task already canceled is treated like an unknown one, and cancelling it again returns
    // false.
    EXPECT_FALSE(runTask(queue->cancelTaskWithId(QStringLiteral("c0"))));
}

// Each refusal names its reason, which callers quote in their errors.
TEST_F(TransferQueueTest, TasksThatNameFilesOutsideTheirFolderAreRefused)
{
    ScriptedHttpServer server;
    auto queue = makeQueue();
    struct Case {
        QString directory;
        QString filename;
        QString status;
    };
    const QString notPlain = QStringLiteral("the file name is not a plain name");
    const QString badPart = QStringLiteral("the folder has an empty, \".\" or \"..\" part");
    // Each row breaks one rule: a double slash makes an empty folder part, a backslash is refused
    // although Linux allows it in a name, and an empty file name is not a plain name. The expected
    // text ties each refusal to its own rule.
    const Case names[] = {
        {QStringLiteral("temp_downloads"), QStringLiteral("../escape.enc"), notPlain},
        {QStringLiteral("../outside"), QStringLiteral("x.enc"), badPart},
        {QStringLiteral("temp_downloads//inner"), QStringLiteral("x.enc"), badPart},
        {QStringLiteral("/tmp"), QStringLiteral("x.enc"), QStringLiteral("the folder is not relative to the documents folder")},
        {QStringLiteral("temp_downloads"), QStringLiteral(".."), notPlain},
        {QStringLiteral("temp_downloads"), QStringLiteral("a\\b.enc"), notPlain},
        {QStringLiteral("temp_downloads"), QString(), notPlain},
    };
    for (const Case& c : names) {
        SCOPED_TRACE(c.directory.toStdString() + " " + c.filename.toStdString());
        TransferTask task = download(QStringLiteral("bad"), server.url(QStringLiteral("/o")));
        task.directory = c.directory;
        task.filename = c.filename;
        const yorv::platform::EnqueueResult refused = runTask(queue->enqueue(task));
        EXPECT_FALSE(refused);
        EXPECT_EQ(refused.status, c.status);
    }
    // The folder and file name are good here, so only the address can be the cause of the refusal.
    TransferTask local = download(QStringLiteral("file"), QUrl(QStringLiteral("file:///etc/passwd")));
    const yorv::platform::EnqueueResult notHttp = runTask(queue->enqueue(local));
    EXPECT_FALSE(notHttp);
    EXPECT_EQ(notHttp.status, QStringLiteral("the address is not an http(s) address"));
    // The file name comes out as ".enc", but the status names the missing id.
    TransferTask nameless = download(QString(), server.url(QStringLiteral("/o")));
    EXPECT_EQ(runTask(queue->enqueue(nameless)).status, QStringLiteral("the task has no id"));
    // Nothing creates temp_uploads/gone.enc, so the upload is refused when it is enqueued instead
    // of failing later as a transfer.
    TransferTask upload = download(QStringLiteral("gone"), server.url(QStringLiteral("/o")));
    upload.kind = yorv::platform::TransferKind::upload;
    upload.directory = QStringLiteral("temp_uploads");
    const yorv::platform::EnqueueResult missing = runTask(queue->enqueue(upload));
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.status, QStringLiteral("the upload file is missing"));
    // The refusals happened before anything was sent. This has to be checked before the accepted
    // task below, which may reach the server.
    EXPECT_TRUE(server.requests().isEmpty());

    // A task it takes is enqueued.
    const yorv::platform::EnqueueResult taken =
        runTask(queue->enqueue(download(QStringLiteral("fine"), server.url(QStringLiteral("/o/fine")))));
    EXPECT_TRUE(taken);
    EXPECT_EQ(taken.status, QStringLiteral("enqueued"));
}

} // namespace
