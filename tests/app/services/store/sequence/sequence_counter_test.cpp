#include "plugins/preferences/json_preferences.h"
#include "services/store/message_sequence_counter.h"
#include "tests/app/services/store/in_memory_preferences.h"
#include "tests/support/wait.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using yorv::test::InMemoryPreferences;

namespace {

const QString kKey = QStringLiteral("last_message_sequence_number");

// Counts the writes that reach the store.
class CountingPreferences : public InMemoryPreferences {
public:
    bool setInt(const QString& key, qint64 value) override
    {
        ++writes;
        return InMemoryPreferences::setInt(key, value);
    }
    int writes = 0;
};

TEST(MessageSequenceCounterTest, ABurstRisesAndWritesTheCounterOncePerBlock)
{
    CountingPreferences preferences;
    MessageSequenceCounter counter;
    constexpr int kCount = 3000;
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 last = 0;
    for (int i = 0; i < kCount; ++i) {
        const qint64 number = counter.next(&preferences);
        ASSERT_GT(number, last);
        // The stored counter covers every number handed out.
        ASSERT_GE(preferences.getInt(kKey).value_or(0), number);
        last = number;
    }
    EXPECT_GE(last, QDateTime::currentMSecsSinceEpoch() - 60000);
    // One reservation per block of numbers, and at most one more for each
    // second the clock moved past a reservation meanwhile.
    const qint64 allowed = kCount / MessageSequenceCounter::kBlock + elapsed.elapsed() / 1000 + 2;
    EXPECT_LE(preferences.writes, allowed);
}

// What another writer left in the store is honoured at once.
TEST(MessageSequenceCounterTest, AStoredValueFromElsewhereIsHonoured)
{
    struct Case {
        const char* name;
        qint64 storedAheadMs; // the stored value, relative to our last number
    };
    const Case cases[] = {
        {"the clock is an hour behind the stored counter", 3600000},
        {"another counter reserved past our block", 60000},
        {"the store was emptied", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryPreferences preferences;
        MessageSequenceCounter counter;
        const qint64 first = counter.next(&preferences);
        const qint64 injected = c.storedAheadMs < 0 ? 0 : first + c.storedAheadMs;
        if (c.storedAheadMs < 0)
            preferences.remove(kKey);
        else
            preferences.setInt(kKey, injected);
        const qint64 second = counter.next(&preferences);
        EXPECT_GT(second, first);
        EXPECT_GT(second, injected);
        if (c.storedAheadMs >= 0) {
            EXPECT_EQ(second, injected + 1);
        }
        EXPECT_GE(preferences.getInt(kKey).value_or(0), second);
    }
}

TEST(MessageSequenceCounterTest, TwoCountersOverOneStoreNeverRepeatANumber)
{
    InMemoryPreferences preferences;
    MessageSequenceCounter a;
    MessageSequenceCounter b;
    QSet<qint64> seen;
    qint64 last = 0;
    for (int i = 0; i < 2500; ++i) {
        MessageSequenceCounter& counter = (i / 7) % 2 == 0 ? a : b;
        const qint64 number = counter.next(&preferences);
        EXPECT_FALSE(seen.contains(number));
        EXPECT_GT(number, last);
        seen.insert(number);
        last = number;
    }
}

// A process that takes numbers is killed in the middle of a block; the next
// process over the same preferences file starts above every number the
// killed one handed out.
TEST(MessageSequenceCounterTest, ARestartAfterACrashMidBlockContinuesAboveEveryNumber)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("preferences.json"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QProcess helper;
        helper.start(QStringLiteral(YORV_SEQUENCE_HELPER), {file});
        ASSERT_TRUE(helper.waitForStarted(20000));
        qint64 highest = 0;
        qint64 seen = 0;
        // Read into the middle of a block (not on its boundary), then kill.
        const qint64 wanted = MessageSequenceCounter::kBlock * (round + 1) + MessageSequenceCounter::kBlock / 2;
        ASSERT_TRUE(yorv::test::waitUntil([&] {
            while (helper.canReadLine()) {
                const qint64 number = helper.readLine().trimmed().toLongLong();
                EXPECT_GT(number, highest);
                highest = std::max(highest, number);
                ++seen;
            }
            return seen >= wanted;
        }));
        ::kill(static_cast<pid_t>(helper.processId()), SIGKILL);
        ASSERT_TRUE(helper.waitForFinished(20000));
        // Lines still buffered were handed out too.
        while (helper.canReadLine())
            highest = std::max(highest, helper.readLine().trimmed().toLongLong());

        yorv::plugins::JsonPreferences restarted(file);
        MessageSequenceCounter counter;
        EXPECT_GT(counter.next(&restarted), highest);
    }
}

} // namespace
