// The marks a synchronisation may not start after, kept in the preferences
// file that the window and a wake-up run on the same data folder share.
#include "plugins/preferences/json_preferences.h"
#include "services/messaging/sync_marks.h"
#include "utils/iso_time.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString kUser = QStringLiteral("9c1d2c3e-0000-4000-8000-000000000003");

QString uuid(int n) { return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')); }

QJsonObject row(const QString& id, const QJsonValue& createdAt)
{
    QJsonObject out{{QStringLiteral("id"), id}};
    if (!createdAt.isUndefined())
        out.insert(QStringLiteral("created_at"), createdAt);
    return out;
}

QStringList idsOf(const QList<SyncMarks::Hold>& holds)
{
    QStringList ids;
    for (const SyncMarks::Hold& hold : holds)
        ids << hold.messageId;
    return ids;
}

class SyncMarksTest : public ::testing::Test {
protected:
    QString path() const { return m_dir.filePath(QStringLiteral("preferences.json")); }

    QTemporaryDir m_dir;
    // Two processes of one data folder, each with its own view of the file.
    yorv::plugins::JsonPreferences window{path()};
    yorv::plugins::JsonPreferences wakeUp{path()};
};

} // namespace

TEST_F(SyncMarksTest, ARowIsHeldAtItsTimeInWholeSecondsAndOnlyWhenItHasOne)
{
    struct Case {
        const char* name;
        QJsonObject row;
        std::optional<QString> held; // the kept time, none when not held
    };
    const Case cases[] = {
        {"fraction_rounded_up_by_the_parser", row(uuid(1), QStringLiteral("2026-01-01T10:00:00.9999+00:00")),
         QStringLiteral("2026-01-01T10:00:00.000Z")},
        {"offset", row(uuid(2), QStringLiteral("2026-01-01T12:30:05.5+02:00")), QStringLiteral("2026-01-01T10:30:05.000Z")},
        // Exactly on a second: the second before, as a finer fraction
        // may have been rounded up to it.
        {"no_fraction", row(uuid(3), QStringLiteral("2026-01-01T10:00:00Z")), QStringLiteral("2026-01-01T09:59:59.000Z")},
        {"rounded_down", row(uuid(7), QStringLiteral("2026-01-01T10:00:00.0004+00:00")), QStringLiteral("2026-01-01T09:59:59.000Z")},
        {"time_missing", row(uuid(4), QJsonValue::Undefined), std::nullopt},
        {"time_not_a_time", row(uuid(5), QStringLiteral("yesterday")), std::nullopt},
        {"time_a_number", row(uuid(6), 1767261600), std::nullopt},
        {"id_missing", QJsonObject{{QStringLiteral("created_at"), QStringLiteral("2026-01-01T10:00:00Z")}}, std::nullopt},
        {"id_with_a_blank", row(QStringLiteral("a b"), QStringLiteral("2026-01-01T10:00:00Z")), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.remove(SyncMarks::holdsKey(kUser));
        SyncMarks marks(&window, kUser);
        marks.hold({c.row});
        const QList<SyncMarks::Hold> holds = marks.holds();
        if (!c.held) {
            EXPECT_TRUE(holds.isEmpty());
            continue;
        }
        ASSERT_EQ(holds.size(), 1);
        EXPECT_EQ(holds.first().messageId, c.row.value(QStringLiteral("id")).toString());
        EXPECT_EQ(IsoTime::toUtcText(holds.first().time), *c.held);
    }
}

TEST_F(SyncMarksTest, ReleasingTakesOnlyWhatWasSettledAndKeepsWhatAnotherProcessAdded)
{
    SyncMarks mine(&window, kUser);
    mine.hold({row(uuid(1), QStringLiteral("2026-01-01T10:00:00.5Z")), row(uuid(2), QStringLiteral("2026-01-01T09:00:00.5Z"))});
    // The same row again is held once.
    mine.hold({row(uuid(1), QStringLiteral("2026-01-01T10:00:00.5Z"))});
    const QList<SyncMarks::Hold> snapshot = mine.holds();
    ASSERT_EQ(idsOf(snapshot), (QStringList{uuid(1), uuid(2)}));
    EXPECT_EQ(IsoTime::toUtcText(*SyncMarks::earliest(snapshot)), QStringLiteral("2026-01-01T09:00:00.000Z"));

    // Meanwhile the other process keeps one more, and a broken entry lands in the list.
    SyncMarks(&wakeUp, kUser).hold({row(uuid(3), QStringLiteral("2026-01-01T11:00:00Z"))});
    wakeUp.updateStringList(SyncMarks::holdsKey(kUser), [](QStringList list) { return list << QStringLiteral("garbage"); });
    EXPECT_EQ(idsOf(mine.holds()), (QStringList{uuid(1), uuid(2), uuid(3)}));

    mine.release({snapshot.first()});
    EXPECT_EQ(idsOf(SyncMarks(&wakeUp, kUser).holds()), (QStringList{uuid(2), uuid(3)}));
    EXPECT_EQ(window.getStringList(SyncMarks::holdsKey(kUser))->size(), 2) << "the broken entry goes with the release";

    // Another account's marks are its own.
    EXPECT_TRUE(SyncMarks(&window, uuid(9)).holds().isEmpty());
}

TEST_F(SyncMarksTest, APendingConversationLeavesTheListOnlyWhenNamed)
{
    EXPECT_TRUE(SyncMarks::addPendingConversation(wakeUp, uuid(1)));
    EXPECT_FALSE(SyncMarks::addPendingConversation(wakeUp, uuid(1)));
    SyncMarks mine(&window, kUser);
    const QStringList read = mine.pendingConversations();
    ASSERT_EQ(read, QStringList{uuid(1)});
    // A wake-up run adds one while the window synchronises.
    EXPECT_TRUE(SyncMarks::addPendingConversation(wakeUp, uuid(2)));
    mine.conversationsSynced(read);
    EXPECT_EQ(SyncMarks(&wakeUp, kUser).pendingConversations(), QStringList{uuid(2)});
}

TEST_F(SyncMarksTest, StartingAfreshFixesTheFirstSignInAndForgetsEarlierHolds)
{
    SyncMarks marks(&window, kUser);
    marks.hold({row(uuid(1), QStringLiteral("2026-01-01T10:00:00Z"))});
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-02-01T08:00:00.123Z"), Qt::ISODateWithMs);
    SyncMarks::startAfresh(wakeUp, kUser, now);
    EXPECT_TRUE(marks.holds().isEmpty());
    ASSERT_TRUE(marks.firstLoginTime());
    EXPECT_EQ(*marks.firstLoginTime(), now);
    // An older value written as local text without a zone still reads.
    window.setString(SyncMarks::firstLoginKey(kUser), QStringLiteral("2026-02-01T08:00:00.123"));
    EXPECT_EQ(*marks.firstLoginTime(), now);
}

TEST(SyncMarksWithoutPreferencesTest, KeepsNothingAndFailsNothing)
{
    SyncMarks marks(nullptr, kUser);
    marks.hold({row(uuid(1), QStringLiteral("2026-01-01T10:00:00Z"))});
    EXPECT_TRUE(marks.holds().isEmpty());
    marks.release({});
    marks.setFirstLoginTime(QDateTime::currentDateTimeUtc());
    EXPECT_FALSE(marks.firstLoginTime());
    EXPECT_TRUE(marks.pendingConversations().isEmpty());
    marks.conversationsSynced({uuid(1)});
}
