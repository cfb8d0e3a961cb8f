/*
 * Exercises the holder of messages still being sent: when a stored row confirms an entry, how the
 * two are merged into one list, and how entries are updated, marked as failed and removed. The
 * tests put entries in through add(), hand the holder a list of rows as if read from the database,
 * and compare what it answers with its state(). Merging and removing are separate steps: a merge
 * hides a confirmed entry at once, while state() loses it only after a delay. Tests that look at
 * delayed work therefore wait on the event loop, and some count changed signals to show that
 * nothing else moved.
 */
#include "providers/provider_scope.h"
#include "providers/unified_pending_messages.h"

#include "tests/support/wait.h"
#include "utils/voice_waveform_cache.h"

#include <QTimer>

#include <gtest/gtest.h>

using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString kChat = QStringLiteral("33333333-3333-4333-8333-333333333333");

// Half a second past ten, so a test can place a stored row one millisecond later (501) or a second
// entry within the same second (900).
const DateTime kSent = DateTime::utc(2026, 12, 15, 10, 0, 0, 500);

// Stored rows are built here too and so also read "sending"; a match in these tests never rests on
// a differing status. Content may be nullopt or an empty string, and both forms are used for
// messages without text.
Message row(const QString& id, const std::optional<QString>& content, const QString& sender, DateTime createdAt,
            const QString& type = QStringLiteral("text"))
{
    Message m;
    m.id = id;
    m.conversationId = kChat;
    m.senderId = sender;
    m.type = type;
    m.content = content;
    m.status = QStringLiteral("sending");
    m.createdAt = createdAt;
    m.updatedAt = createdAt;
    return m;
}

QStringList ids(const QList<Message>& rows)
{
    QStringList out;
    for (const Message& m : rows)
        out.append(m.id);
    return out;
}

// gtest builds this fixture anew for each test, so each begins with its own watch on the holder.
// That gives an empty holder only because an unwatched one is discarded, which the last test
// checks.
class PendingMessagesTest : public ::testing::Test {
protected:
    // Runs the add to its end, so state() may be read on the next line.
    void add(const Message& m) { runTask(pending->addPendingMessage(m)); }

    std::shared_ptr<UnifiedPendingMessages> pending = watchUnifiedPendingMessages(ProviderScope::root());
};

// One entry against one stored row, and whether the row confirms it.
struct ConfirmationCase {
    const char* name;
    Message pendingEntry;
    Message storedRow;
    bool confirmed;
};

TEST_F(PendingMessagesTest, StoredRowsConfirmEntriesByIdOrByTrimmedTextOfTheSameSenderMadeAfterIt)
{
    // The first case gives entry and row the same instant, the row's in local form: an equal time
    // is enough to confirm, and the form of the time must not matter. An id match needs no such
    // order, as m6 shows with a row an hour older than its entry.
    const QList<ConfirmationCase> cases{
        {"trailing space of the stored text", row("temp_1", QStringLiteral("hi"), kMe, kSent),
         row("a1", QStringLiteral("hi "), kMe, kSent.toLocal()), true},
        {"leading space and line break of the entry", row("temp_2", QStringLiteral("\n hi"), kMe, kSent),
         row("a2", QStringLiteral("hi"), kMe, DateTime::utc(2026, 12, 15, 10, 0, 1)), true},
        {"other sender, same words", row("temp_3", QStringLiteral("hi"), kMe, kSent),
         row("a3", QStringLiteral("hi"), kPeer, DateTime::utc(2026, 12, 15, 10, 0, 1)), false},
        {"same words stored before the entry was made", row("temp_4", QStringLiteral("hi"), kMe, kSent),
         row("a4", QStringLiteral("hi"), kMe, DateTime::utc(2026, 12, 15, 9, 59, 0)), false},
        {"other words", row("temp_5", QStringLiteral("hi"), kMe, kSent),
         row("a5", QStringLiteral("hello"), kMe, DateTime::utc(2026, 12, 15, 10, 0, 1)), false},
        {"media entry, stored row of its id", row("m6", QString(), kMe, kSent, QStringLiteral("image")),
         row("m6", QString(), kMe, DateTime::utc(2026, 12, 15, 9, 0, 0), QStringLiteral("image")), true},
        {"media entries are not matched by their empty text", row("m7", QString(), kMe, kSent, QStringLiteral("image")),
         row("m8", QString(), kMe, DateTime::utc(2026, 12, 15, 10, 0, 1), QStringLiteral("image")), false},
        {"voice entry without any text", row("m9", std::nullopt, kMe, kSent, QStringLiteral("voice")),
         row("m10", std::nullopt, kMe, DateTime::utc(2026, 12, 15, 10, 0, 1), QStringLiteral("voice")), false},
    };
    for (const ConfirmationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The holder serves the whole loop. An entry left over from the case before could take the
        // stored row for itself or add to the merged size.
        pending->clearAll();
        add(c.pendingEntry);
        const QList<Message> stored{c.storedRow};
        EXPECT_EQ(pending->getConfirmedPendingIds(stored).contains(c.pendingEntry.id), c.confirmed);
        const QList<Message> merged = pending->combineWithDbMessages(stored);
        // A confirmed entry gives way to its row, which leaves 1; an unconfirmed one is added
        // after the row, which makes 2.
        EXPECT_EQ(merged.size(), c.confirmed ? 1 : 2);
        EXPECT_EQ(merged.first().id, c.storedRow.id); // stored rows first, in their order
    }
}

TEST_F(PendingMessagesTest, OneOfSeveralEqualEarlierTextsDoesNotHideANewOne)
{
    // "ok" was sent an hour ago and is stored; the new "ok" stays shown until its own row arrives.
    add(row("temp_new", QStringLiteral("ok"), kMe, kSent));
    QList<Message> stored{row("old", QStringLiteral("ok"), kMe, DateTime::utc(2026, 12, 15, 9, 0, 0))};
    EXPECT_EQ(ids(pending->combineWithDbMessages(stored)), QStringList({"old", "temp_new"}));
    // One millisecond after the entry's 10:00:00.500, so this row can confirm it, while the one
    // from 9:00 is too old to do so.
    stored.prepend(row("new", QStringLiteral("ok"), kMe, DateTime::utc(2026, 12, 15, 10, 0, 0, 501)));
    EXPECT_EQ(ids(pending->combineWithDbMessages(stored)), QStringList({"new", "old"}));
}

TEST_F(PendingMessagesTest, TwoEqualTextsInARowNeedTwoStoredRows)
{
    add(row("temp_1", QStringLiteral("ok"), kMe, kSent));
    add(row("temp_2", QStringLiteral("ok"), kMe, DateTime::utc(2026, 12, 15, 10, 0, 0, 900)));
    QList<Message> stored{row("s1", QStringLiteral("ok"), kMe, DateTime::utc(2026, 12, 15, 10, 0, 1))};
    // Both entries share the row's words and are older than it, but a row is used up by the first
    // entry it confirms, here the earlier one.
    EXPECT_EQ(pending->getConfirmedPendingIds(stored), QStringList({"temp_1"}));
    stored.prepend(row("s2", QStringLiteral("ok"), kMe, DateTime::utc(2026, 12, 15, 10, 0, 2)));
    // The answer follows the order of the entries, not that of the stored rows, where s2 now comes
    // first.
    EXPECT_EQ(pending->getConfirmedPendingIds(stored), QStringList({"temp_1", "temp_2"}));
}

TEST_F(PendingMessagesTest, ConfirmedEntryLeavesTheMergeAtOnceAndTheStateLater)
{
    add(row("img", QString(), kMe, kSent, QStringLiteral("image")));
    add(row("temp_x", QStringLiteral("still pending"), kMe, kSent));
    const QList<Message> stored{row("img", QString(), kMe, kSent, QStringLiteral("image"))};
    EXPECT_EQ(ids(pending->combineWithDbMessages(stored)), QStringList({"img", "temp_x"}));
    EXPECT_EQ(pending->state().size(), 2); // removal is scheduled, not done
    // The merge above scheduled this removal; the test itself never asks for one.
    ASSERT_TRUE(waitUntil([&] { return pending->state().size() == 1; }));
    EXPECT_EQ(pending->state().first().id, QStringLiteral("temp_x"));
}

// The stored row of a confirmed voice note is drawn with its own bars, not
// with those its pending entry left in the bubbles' cache.
TEST_F(PendingMessagesTest, ConfirmedVoiceNotesLeaveTheWaveformCacheWithTheirEntries)
{
    Message note = row("voice-1", QString(), kMe, kSent, QStringLiteral("voice"));
    add(note);
    add(row("voice-2", QString(), kMe, kSent, QStringLiteral("voice")));
    // Asked without a waveform, the cache makes up default bars and keeps them under the id. Those
    // are the bars a pending entry leaves behind.
    EXPECT_EQ(VoiceWaveformCache::get(QStringLiteral("voice-1"), QString()).size(), VoiceWaveformCache::kDefaultBars);
    VoiceWaveformCache::get(QStringLiteral("voice-2"), QStringLiteral("[0.5]"));
    // The cache is shared by the whole process, so its size is compared with an earlier count and
    // not with a fixed number.
    const int before = VoiceWaveformCache::size();
    runTask(pending->removePendingMessages({QStringLiteral("voice-1")}));
    EXPECT_EQ(VoiceWaveformCache::size(), before - 1);
    EXPECT_EQ(VoiceWaveformCache::get(QStringLiteral("voice-1"), QStringLiteral("[0.2,0.4]")),
              (QList<double>{0.2, 0.4}));
    // The entry still pending keeps its bars.
    EXPECT_EQ(VoiceWaveformCache::get(QStringLiteral("voice-2"), QString()), (QList<double>{0.5}));
    // The cache outlives the fixture; without this the two ids would stay in it for the tests that
    // follow.
    VoiceWaveformCache::clear(QStringLiteral("voice-1"));
    VoiceWaveformCache::clear(QStringLiteral("voice-2"));
}

TEST_F(PendingMessagesTest, AddingTheSameIdTwiceKeepsTheFirstPositionWithTheSecondValues)
{
    add(row("a", QStringLiteral("one"), kMe, kSent));
    add(row("b", QStringLiteral("two"), kMe, kSent));
    Message again = row("a", QStringLiteral("one, edited"), kMe, kSent);
    again.status = QStringLiteral("sent");
    // A known id is replaced in place. Appending would give a, b, a, and removing it first would
    // give b, a.
    add(again);
    ASSERT_EQ(ids(pending->state()), QStringList({"a", "b"}));
    EXPECT_EQ(pending->state().first().content.value_or(QString()), QStringLiteral("one, edited"));
    EXPECT_EQ(pending->state().first().status, QStringLiteral("sent"));
}

TEST_F(PendingMessagesTest, MarkAsFailedChangesOnlyTheNamedEntry)
{
    add(row("a", QStringLiteral("one"), kMe, kSent));
    int changes = 0;
    QObject::connect(pending.get(), &StateHolder::changed, [&] { ++changes; });
    // An unknown id changes no entry and sends no signal either.
    runTask(pending->markAsFailed(QStringLiteral("unknown"), QStringLiteral("Failed to send")));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(pending->state().first().status, QStringLiteral("sending"));
    EXPECT_FALSE(pending->state().first().failureReason.has_value());

    runTask(pending->markAsFailed(QStringLiteral("a"), QStringLiteral("Failed to send")));
    EXPECT_EQ(pending->state().first().status, QStringLiteral("failed"));
    EXPECT_EQ(pending->state().first().failureReason.value_or(QString()), QStringLiteral("Failed to send"));
}

TEST_F(PendingMessagesTest, QueuedUpdatesOfOneIdApplyTogetherAtTheNextFlush)
{
    add(row("img", QString(), kMe, kSent, QStringLiteral("image")));
    int changes = 0;
    QObject::connect(pending.get(), &StateHolder::changed, [&] { ++changes; });
    pending->updateMessageStatus(QStringLiteral("img"), QStringLiteral("sent"));
    pending->updateMessageConversationId(QStringLiteral("img"), QStringLiteral("real-chat"));
    pending->updateMessageStatus(QStringLiteral("ghost"), QStringLiteral("sent")); // no such entry
    EXPECT_EQ(pending->state().first().status, QStringLiteral("sending")); // not before the flush
    ASSERT_TRUE(waitUntil([&] { return pending->state().first().conversationId == QLatin1String("real-chat"); }));
    EXPECT_EQ(pending->state().first().status, QStringLiteral("sent"));
    // Two in all for the two updates queued for "img"; the one for "ghost" adds none.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(pending->state().size(), 1);
}

TEST_F(PendingMessagesTest, ClearAllBeforeAScheduledRemovalLeavesNothingForIt)
{
    add(row("img", QString(), kMe, kSent, QStringLiteral("image")));
    (void)pending->combineWithDbMessages({row("img", QString(), kMe, kSent, QStringLiteral("image"))});
    // Fires after the removal scheduled above.
    bool removalDue = false;
    QTimer::singleShot(UnifiedPendingMessages::kRemovalDelayMs + 100, [&] { removalDue = true; });
    pending->clearAll();
    EXPECT_TRUE(pending->state().isEmpty());
    add(row("next", QStringLiteral("after clearing"), kMe, kSent));
    // Counting starts after the clearing and the new entry, whose own signals would otherwise hide
    // one sent by the late removal.
    int changes = 0;
    QObject::connect(pending.get(), &StateHolder::changed, [&] { ++changes; });
    ASSERT_TRUE(waitUntil([&] { return removalDue; }));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(ids(pending->state()), QStringList({"next"}));
}

TEST_F(PendingMessagesTest, HolderIsDiscardedWhenNoScreenWatchesIt)
{
    add(row("a", QStringLiteral("one"), kMe, kSent));
    // This was the test's only watch on the holder, so the next call has to start a new one.
    pending.reset();
    pending = watchUnifiedPendingMessages(ProviderScope::root());
    EXPECT_TRUE(pending->state().isEmpty());
}

} // namespace
