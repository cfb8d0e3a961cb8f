#include "store_test_support.h"

#include "database/disk_sync.h"
#include "platform/platform_error.h"
#include "tests/support/power_cut_vfs.h"

#include "utils/completion_signal.h"

#include <memory>
#include <optional>
#include <utility>

using namespace store_test;
using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

// A sync the test holds and fails at will.
struct HeldSync {
    int started = 0;
    bool fails = false;
    std::shared_ptr<CompletionSignal> release = std::make_shared<CompletionSignal>();

    DiskSync::Sync sync()
    {
        return [this]() { return syncing(this); };
    }
    // Lets the running sync end; the next one is held again.
    void letOneEnd() { std::exchange(release, std::make_shared<CompletionSignal>())->complete(); }

private:
    static QCoro::Task<void> syncing(HeldSync* held)
    {
        ++held->started;
        const std::shared_ptr<CompletionSignal> release = held->release;
        co_await *release;
        if (held->fails)
            throw yorv::platform::PlatformError("Cannot sync the database to the disk: disk I/O error", 10);
    }
};

// The answer of done(), once it comes.
struct Answer {
    std::optional<bool> value;
};

QCoro::Task<void> answerInto(DiskSync* sync, std::shared_ptr<Answer> answer)
{
    QCoro::Task<bool> done = sync->done();
    answer->value = co_await std::move(done);
}

} // namespace

TEST(DiskSyncTest, NothingWantedIsOnTheDiskWithoutASync)
{
    HeldSync held;
    DiskSync sync(held.sync());
    sync.start();
    EXPECT_TRUE(runTask(sync.done()));
    EXPECT_EQ(held.started, 0);
}

// Commits made while a sync runs are not covered by it: one more sync
// covers all of them, and whoever waits for them waits for that one.
TEST(DiskSyncTest, WhatIsWantedDuringASyncWaitsForOneMoreThatCoversItAll)
{
    HeldSync held;
    DiskSync sync(held.sync());
    sync.want();
    sync.start();
    auto first = std::make_shared<Answer>();
    answerInto(&sync, first);
    EXPECT_EQ(held.started, 1);
    sync.want();
    sync.start(); // one runs: the next covers it
    sync.want();
    auto later = std::make_shared<Answer>();
    answerInto(&sync, later);
    EXPECT_EQ(held.started, 1);

    held.letOneEnd();
    ASSERT_TRUE(waitUntil([&] { return first->value.has_value(); }));
    EXPECT_TRUE(*first->value);
    EXPECT_FALSE(later->value.has_value());
    EXPECT_EQ(held.started, 2);

    held.letOneEnd();
    ASSERT_TRUE(waitUntil([&] { return later->value.has_value(); }));
    EXPECT_TRUE(*later->value);
    EXPECT_EQ(held.started, 2);
    EXPECT_TRUE(runTask(sync.done()));
}

// A disk that did not take the commits answers false to every waiter, and
// nothing counts as on the disk until a later sync succeeds.
TEST(DiskSyncTest, ASyncThatFailedAnswersFalseAndTheNextWaitTriesAgain)
{
    HeldSync held;
    held.fails = true;
    DiskSync sync(held.sync());
    sync.want();
    auto first = std::make_shared<Answer>();
    answerInto(&sync, first);
    sync.want();
    auto second = std::make_shared<Answer>();
    answerInto(&sync, second);
    held.letOneEnd();
    ASSERT_TRUE(waitUntil([&] { return first->value && second->value; }));
    EXPECT_FALSE(*first->value);
    EXPECT_FALSE(*second->value);
    EXPECT_EQ(held.started, 1); // not asked again at once

    held.fails = false;
    auto third = std::make_shared<Answer>();
    answerInto(&sync, third);
    held.letOneEnd();
    ASSERT_TRUE(waitUntil([&] { return third->value.has_value(); }));
    EXPECT_TRUE(*third->value);
    EXPECT_EQ(held.started, 2);
    EXPECT_TRUE(runTask(sync.done()));
    EXPECT_EQ(held.started, 2);
}

namespace {

// The chats in the store as a power cut now would leave it.
QStringList chatsAfterACut(const yorv::test::PowerCutVfs& vfs, const QString& database, const QString& image)
{
    QStringList ids;
    if (!vfs.writeCutImage(database, image))
        return ids;
    AppDatabase cut(image);
    for (const Chat& chat : runTask(cut.select(cut.chats)))
        ids.append(chat.id);
    return ids;
}

} // namespace

// A plain commit is not on the disk; once the store says so, it is, synced
// through the connection's own files.
TEST(StoreOnDiskTest, RowsCommittedWithoutASyncAreOnTheDiskOnceTheStoreSaysSo)
{
    yorv::test::PowerCutVfs vfs;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("store.db"));
    auto store = std::make_unique<AppDatabase>(path);
    const QString first = uuid();
    runTask(store->durableTransaction([first](DatabaseSession& s) { s.createChat(directChat(first, uuid())); }));
    const QString chat = uuid();
    runTask(store->transaction([chat](DatabaseSession& s) { s.createChat(directChat(chat, uuid())); }));
    store->wantOnDisk();
    EXPECT_EQ(chatsAfterACut(vfs, path, folder.filePath(QStringLiteral("before.db"))), QStringList{first});

    store->syncToDisk();
    EXPECT_TRUE(runTask(store->onDisk()));
    QStringList kept = chatsAfterACut(vfs, path, folder.filePath(QStringLiteral("after.db")));
    kept.sort();
    QStringList both{first, chat};
    both.sort();
    EXPECT_EQ(kept, both);
    store.reset();
}
