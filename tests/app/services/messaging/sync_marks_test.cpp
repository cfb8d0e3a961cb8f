// The marks a synchronisation may not start after, kept in the preferences
// file that the window and a wake-up run on the same data folder share.
#include "plugins/preferences/json_preferences.h"
#include "backend/auth/session.h"
#include "services/messaging/sync_marks.h"
#include "utils/iso_time.h"
#include "utils/uuid.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString kUser = QStringLiteral("9c1d2c3e-0000-4000-8000-000000000003");

// Pads the number with zeros to twelve decimal digits, so uuid(11) ends in 000000000011 and
// differs from uuid(1) only in its last part.
QString uuid(int n) { return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')); }

QJsonObject row(const QString& id, const QJsonValue& createdAt)
{
    // An undefined value leaves the key out altogether, which is how a row without a time is made.
    // Any other value goes in as it is, also one of the wrong type.
    QJsonObject out{{QStringLiteral("id"), id}};
    if (!createdAt.isUndefined())
        out.insert(QStringLiteral("created_at"), createdAt);
    return out;
}

// Keeps the order of the holds, so the tests also check the order in which they were kept.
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

    // Has to stay above the two preferences: members are initialised in the order they are
    // declared, and path() reads this one.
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
    // The kept time is the last whole second strictly before the time as read. 10:00:00 gives
    // 09:59:59, and so does .0004, which rounds down to the full second. 12:30:05.5 at +02:00 is
    // 10:30:05.5 in UTC and gives 10:30:05. For .9999 the result is 10:00:00 whether it is read as
    // .999 or as the next full second.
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
        // The cases share one preferences file, so the holds of the case before are removed first.
        window.remove(SyncMarks::holdsKey(kUser));
        SyncMarks marks(&window, kUser);
        marks.hold({c.row});
        const QList<SyncMarks::Hold> holds = marks.holds();
        // A missing time, a text that is no time and a plain number all leave the row unheld. So
        // does an id with a blank in it, as an entry keeps its parts apart by blanks.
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
    // The later row comes first on purpose: the list keeps the order in which rows were held, and
    // earliest() has to search it.
    mine.hold({row(uuid(1), QStringLiteral("2026-01-01T10:00:00.5Z")), row(uuid(2), QStringLiteral("2026-01-01T09:00:00.5Z"))});
    // The same row again is held once.
    mine.hold({row(uuid(1), QStringLiteral("2026-01-01T10:00:00.5Z"))});
    // Taken before the other process adds its row, as a synchronisation would take it when it
    // starts.
    const QList<SyncMarks::Hold> snapshot = mine.holds();
    ASSERT_EQ(idsOf(snapshot), (QStringList{uuid(1), uuid(2)}));
    EXPECT_EQ(IsoTime::toUtcText(*SyncMarks::earliest(snapshot)), QStringLiteral("2026-01-01T09:00:00.000Z"));

    // Meanwhile the other process keeps one more, and a broken entry lands in the list.
    SyncMarks(&wakeUp, kUser).hold({row(uuid(3), QStringLiteral("2026-01-01T11:00:00Z"))});
    wakeUp.updateStringList(SyncMarks::holdsKey(kUser), [](QStringList list) { return list << QStringLiteral("garbage"); });
    // Reading goes back to the shared file, so this view sees the row added through the other one.
    // The broken entry is skipped.
    EXPECT_EQ(idsOf(mine.holds()), (QStringList{uuid(1), uuid(2), uuid(3)}));

    // Only the first hold is named. The release works on the list as it is now, not on the
    // snapshot, or uuid(3) would be lost with it.
    mine.release({snapshot.first()});
    EXPECT_EQ(idsOf(SyncMarks(&wakeUp, kUser).holds()), (QStringList{uuid(2), uuid(3)}));
    // The raw list is counted here, as holds() would hide a broken entry that was still there.
    EXPECT_EQ(window.getStringList(SyncMarks::holdsKey(kUser))->size(), 2) << "the broken entry goes with the release";

    // Another account's marks are its own.
    EXPECT_TRUE(SyncMarks(&window, uuid(9)).holds().isEmpty());
}

TEST_F(SyncMarksTest, APendingConversationLeavesTheListOnlyWhenNamed)
{
    // True means that the conversation was added, false that it was waiting already. No account is
    // given, yet the marks of kUser find it below.
    EXPECT_TRUE(SyncMarks::addPendingConversation(wakeUp, uuid(1)));
    EXPECT_FALSE(SyncMarks::addPendingConversation(wakeUp, uuid(1)));
    SyncMarks mine(&window, kUser);
    const QStringList read = mine.pendingConversations();
    ASSERT_EQ(read, QStringList{uuid(1)});
    // A wake-up run adds one while the window synchronises.
    EXPECT_TRUE(SyncMarks::addPendingConversation(wakeUp, uuid(2)));
    // Only the conversations read at the start are named. Emptying the list instead would drop
    // uuid(2), which was added after that and is not synchronised yet.
    mine.conversationsSynced(read);
    EXPECT_EQ(SyncMarks(&wakeUp, kUser).pendingConversations(), QStringList{uuid(2)});
}

TEST_F(SyncMarksTest, StartingAfreshFixesTheFirstSignInAndForgetsEarlierHolds)
{
    SyncMarks marks(&window, kUser);
    marks.hold({row(uuid(1), QStringLiteral("2026-01-01T10:00:00Z"))});
    // The milliseconds are there to show that the first sign-in is kept exactly, unlike a hold,
    // which is cut to whole seconds.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-02-01T08:00:00.123Z"), Qt::ISODateWithMs);
    // Written through one view and checked through the other, so a value kept in memory would show
    // up as a difference.
    SyncMarks::startAfresh(wakeUp, kUser, now);
    EXPECT_TRUE(marks.holds().isEmpty());
    ASSERT_TRUE(marks.firstLoginTime());
    EXPECT_EQ(*marks.firstLoginTime(), now);
    // An older value written as local text without a zone still reads.
    window.setString(SyncMarks::firstLoginKey(kUser), QStringLiteral("2026-02-01T08:00:00.123"));
    EXPECT_EQ(*marks.firstLoginTime(), now);
}

// The text has to end in Z, as Qt reads a time without a zone as local time and the result would
// then depend on the machine.
QDateTime at(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs); }

TEST_F(SyncMarksTest, AHoldNamesItsConversationAndAnOlderEntryHoldsEveryOne)
{
    SyncMarks marks(&window, kUser);
    QJsonObject inFirst = row(uuid(1), QStringLiteral("2026-01-01T10:00:00.5Z"));
    inFirst.insert(QStringLiteral("conversation_id"), uuid(11));
    QJsonObject inSecond = row(uuid(2), QStringLiteral("2026-01-01T09:00:00.5Z"));
    inSecond.insert(QStringLiteral("conversation_id"), uuid(12));
    // The two holds are an hour apart and in different conversations, so a mix-up of the two
    // changes the result.
    ASSERT_TRUE(marks.hold({inFirst, inSecond}));
    const QList<SyncMarks::Hold> holds = marks.holds();
    EXPECT_EQ(IsoTime::toUtcText(*SyncMarks::earliestFor(holds, uuid(11))), QStringLiteral("2026-01-01T10:00:00.000Z"));
    EXPECT_EQ(IsoTime::toUtcText(*SyncMarks::earliestFor(holds, uuid(12))), QStringLiteral("2026-01-01T09:00:00.000Z"));
    // Both holds name another conversation, so this one has nothing to hold it back.
    EXPECT_FALSE(SyncMarks::earliestFor(holds, uuid(13)));
    // An entry kept before holds named their conversation holds every one;
    // an entry with an empty third part is no entry.
    wakeUp.updateStringList(SyncMarks::holdsKey(kUser), [](QStringList list) {
        return list << (uuid(3) + QStringLiteral(" 2026-01-01T08:00:00.000Z"))
                    << (uuid(4) + QStringLiteral(" 2026-01-01T07:00:00.000Z "));
    });
    const QList<SyncMarks::Hold> all = marks.holds();
    // Only the older form with two parts is taken in. The entry of uuid(4) ends in a blank, which
    // makes a third part that is empty.
    EXPECT_EQ(idsOf(all), (QStringList{uuid(1), uuid(2), uuid(3)}));
    // The hold without a conversation, at 08:00, is earlier than the 10:00 and 09:00 of the named
    // ones and so decides for each. Had the entry of uuid(4) been accepted, the answer would be
    // 07:00.
    for (const QString& conversation : {uuid(11), uuid(12), uuid(13)})
        EXPECT_EQ(IsoTime::toUtcText(*SyncMarks::earliestFor(all, conversation)), QStringLiteral("2026-01-01T08:00:00.000Z"));
}

TEST_F(SyncMarksTest, MarksOnlyMoveForwardAndTwoProcessesKeepEachOthers)
{
    SyncMarks mine(&window, kUser);
    SyncMarks theirs(&wakeUp, kUser);
    // No value means that the marks were never started, which is not the same as an empty set of
    // marks.
    EXPECT_FALSE(mine.marks()) << "no marks before they are started";
    ASSERT_TRUE(mine.startMarks({{uuid(11), at("2026-01-01T10:00:00.000Z")}}));
    // The first to start them wins; a later start changes nothing.
    ASSERT_TRUE(theirs.startMarks({{uuid(11), at("2026-01-01T12:00:00.000Z")}, {uuid(12), at("2026-01-01T12:00:00.000Z")}}));
    ASSERT_TRUE(theirs.marks());
    // The second start returned true but left no trace: uuid(11) stays at 10:00 and uuid(12) was
    // not added.
    EXPECT_EQ(*theirs.marks(), (SyncMarks::Marks{{uuid(11), at("2026-01-01T10:00:00.000Z")}}));

    // The steps build on each other, so what is expected is the whole state after all steps so
    // far, not only what the step changed.
    struct Step {
        const char* name;
        SyncMarks* by;
        SyncMarks::Marks to;
        SyncMarks::Marks expected;
    };
    const Step steps[] = {
        {"forward", &mine, {{uuid(11), at("2026-01-01T11:00:00.000Z")}}, {{uuid(11), at("2026-01-01T11:00:00.000Z")}}},
        {"back_is_ignored", &theirs, {{uuid(11), at("2026-01-01T09:00:00.000Z")}}, {{uuid(11), at("2026-01-01T11:00:00.000Z")}}},
        {"another_process_adds_one", &theirs, {{uuid(12), at("2026-01-01T08:00:00.000Z")}},
         {{uuid(11), at("2026-01-01T11:00:00.000Z")}, {uuid(12), at("2026-01-01T08:00:00.000Z")}}},
        {"both_at_once", &mine, {{uuid(11), at("2026-01-01T11:30:00.000Z")}, {uuid(12), at("2026-01-01T08:30:00.000Z")}},
         {{uuid(11), at("2026-01-01T11:30:00.000Z")}, {uuid(12), at("2026-01-01T08:30:00.000Z")}}},
        {"nothing", &theirs, {}, {{uuid(11), at("2026-01-01T11:30:00.000Z")}, {uuid(12), at("2026-01-01T08:30:00.000Z")}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // An advance that moves nothing is a success too, as in the steps "back_is_ignored" and
        // "nothing".
        EXPECT_TRUE(step.by->advance(step.to));
        // Both views are compared after each step, whichever of them wrote.
        EXPECT_EQ(*mine.marks(), step.expected);
        EXPECT_EQ(*theirs.marks(), step.expected);
    }
    // Entries that do not read as marks are no marks.
    wakeUp.updateStringList(SyncMarks::marksKey(kUser), [](QStringList list) {
        return list << QStringLiteral("garbage") << (uuid(13) + QStringLiteral(" yesterday"));
    });
    // The two marks from the steps above remain. Neither the single word nor uuid(13) with a text
    // that is no time counts.
    EXPECT_EQ(mine.marks()->size(), 2);
    // Another account's marks are its own.
    EXPECT_FALSE(SyncMarks(&window, uuid(9)).marks());
}

// Each conversation advanced gets a key of its own, beside the list the
// installation started with: the later of the two counts, an advance never
// moves one back, an unreadable one of its own is replaced, and an advance
// writes only the keys of the conversations it moves.
TEST_F(SyncMarksTest, AnAdvanceWritesOnlyTheConversationsItMoves)
{
    // The form of an entry in the list: the conversation's id, a blank and the time in UTC.
    const QString eleven = uuid(11) + QStringLiteral(" 2026-01-01T11:00:00.000Z");
    const QString twelve = uuid(12) + QStringLiteral(" 2026-01-01T12:00:00.000Z");
    // An advance compares with the conversation's own key, not with the list. In the second case
    // uuid(12) has no key yet, so 10:00 is written although the list says 12:00, and the mark
    // stays at 12:00 because the later one counts. In the third case its own key says 13:00, so
    // 12:00 is not written at all.
    const struct {
        const char* what;
        QStringList started;
        std::optional<QString> ownBefore; // uuid(11)'s own key, before the advance
        SyncMarks::Marks to;
        SyncMarks::Marks expected;
        QStringList keysWritten;
    } cases[] = {
        {"forward from the list", {eleven, twelve}, std::nullopt, {{uuid(11), at("2026-01-01T11:30:00.000Z")}},
         {{uuid(11), at("2026-01-01T11:30:00.000Z")}, {uuid(12), at("2026-01-01T12:00:00.000Z")}}, {uuid(11)}},
        {"back from the list is ignored", {eleven, twelve}, std::nullopt, {{uuid(12), at("2026-01-01T10:00:00.000Z")}},
         {{uuid(11), at("2026-01-01T11:00:00.000Z")}, {uuid(12), at("2026-01-01T12:00:00.000Z")}}, {uuid(12)}},
        {"back from its own key is not written", {eleven}, QStringLiteral("2026-01-01T13:00:00.000Z"),
         {{uuid(11), at("2026-01-01T12:00:00.000Z")}}, {{uuid(11), at("2026-01-01T13:00:00.000Z")}}, {}},
        {"a new one", {twelve}, std::nullopt, {{uuid(11), at("2026-01-01T11:00:00.000Z")}},
         {{uuid(11), at("2026-01-01T11:00:00.000Z")}, {uuid(12), at("2026-01-01T12:00:00.000Z")}}, {uuid(11)}},
        {"an unreadable own key is replaced", {}, QStringLiteral("yesterday"), {{uuid(11), at("2026-01-01T09:00:00.000Z")}},
         {{uuid(11), at("2026-01-01T09:00:00.000Z")}}, {uuid(11)}},
        {"a conversation id that is no word is left out", {eleven}, std::nullopt,
         {{QStringLiteral("two words"), at("2026-01-01T09:00:00.000Z")}}, {{uuid(11), at("2026-01-01T11:00:00.000Z")}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new account for each case, as the keys of the cases before stay in the same file.
        const QString user = Uuid::generateV4();
        SyncMarks marks(&window, user);
        ASSERT_TRUE(marks.startMarks(SyncMarks::parseMarks(c.started)));
        const QString own = SyncMarks::conversationMarkPrefix(user) + uuid(11);
        // Set behind the back of SyncMarks, so that a key can also hold a text that is no time.
        if (c.ownBefore)
            ASSERT_TRUE(window.setString(own, *c.ownBefore));
        // Keys and write count are taken after the setup, so that only the advance is measured.
        const QStringList before = window.keys();
        const int writes = window.writeCount();
        ASSERT_TRUE(marks.advance(c.to));
        // The count goes up by one however many keys are moved, and by none when there is nothing
        // to move, so an idle advance does not touch the file.
        EXPECT_EQ(window.writeCount() - writes, c.keysWritten.isEmpty() ? 0 : 1) << "one write, and none when nothing moves";
        EXPECT_EQ(*marks.marks(), c.expected);
        EXPECT_EQ(*SyncMarks(&wakeUp, user).marks(), c.expected) << "another process reads the same";
        QStringList added;
        // What remains after the prefix is the conversation's id, which can be compared with the
        // expected keys directly.
        for (const QString& key : window.keys())
            if (!before.contains(key))
                added.append(key.mid(SyncMarks::conversationMarkPrefix(user).size()));
        // A key that was there before is replaced and not added, so these cases show a write only
        // through the count and the marks above.
        const QStringList expectedAdded = c.ownBefore ? QStringList() : c.keysWritten;
        EXPECT_EQ(added, expectedAdded);
        // An empty starting list must be there as an empty list, as a missing one would mean that
        // the marks were never started.
        EXPECT_EQ(window.getStringList(SyncMarks::marksKey(user)), std::optional<QStringList>(SyncMarks::markEntries(SyncMarks::parseMarks(c.started))))
            << "the list stays as the installation started it";
    }
}

TEST_F(SyncMarksTest, StartingAfreshLeavesEveryConversationWithoutAMark)
{
    SyncMarks marks(&window, kUser);
    ASSERT_TRUE(marks.startMarks({{uuid(11), at("2026-01-01T10:00:00.000Z")}}));
    // This mark gets a key of its own beside the starting list, so starting afresh has two places
    // to clear.
    ASSERT_TRUE(marks.advance({{uuid(12), at("2026-01-02T10:00:00.000Z")}}));
    SyncMarks::startAfresh(wakeUp, kUser, at("2026-02-01T08:00:00.000Z"));
    // There is a value, but an empty one: the marks count as started and no conversation has one.
    ASSERT_TRUE(marks.marks());
    EXPECT_TRUE(marks.marks()->isEmpty());
    // A key left behind would bring back the mark of uuid(12), as own keys are read together with
    // the list.
    for (const QString& key : window.keys())
        EXPECT_FALSE(key.startsWith(SyncMarks::conversationMarkPrefix(kUser))) << qPrintable(key);
    // Started already: an installation's rows no longer start them.
    EXPECT_TRUE(marks.startMarks({{uuid(11), at("2026-01-01T10:00:00.000Z")}}));
    // The start before this returned true without adding its mark, as the marks had been started
    // by startAfresh.
    EXPECT_TRUE(marks.marks()->isEmpty());
}

TEST(SyncMarksWithoutPreferencesTest, KeepsNothingAndFailsNothing)
{
    // Without preferences a call that has something to keep returns false, and a call that reads
    // gives nothing. The calls without a result only have to come back.
    SyncMarks marks(nullptr, kUser);
    // What cannot be kept is said to be so.
    EXPECT_FALSE(marks.hold({row(uuid(1), QStringLiteral("2026-01-01T10:00:00Z"))}));
    EXPECT_FALSE(marks.advance({{uuid(11), QDateTime::currentDateTimeUtc()}}));
    // Even an empty start is refused: that the marks were started is itself something to keep.
    EXPECT_FALSE(marks.startMarks({}));
    EXPECT_FALSE(marks.marks());
    EXPECT_TRUE(marks.holds().isEmpty());
    marks.release({});
    marks.setFirstLoginTime(QDateTime::currentDateTimeUtc());
    EXPECT_FALSE(marks.firstLoginTime());
    EXPECT_TRUE(marks.pendingConversations().isEmpty());
    marks.conversationsSynced({uuid(1)});
}

// A conversation starts from its mark, or from the first sign-in where it
// has none, always less the margin, and never after a row held for it.
TEST(SyncMarksStartTest, TheMarginComesOffTheMarkAndTheFirstSignInAlike)
{
    const QDateTime firstLogin = QDateTime::fromString(QStringLiteral("2026-02-01T08:00:00.000Z"), Qt::ISODateWithMs);
    // An hour after the first sign-in, so that using one in place of the other would show.
    const QDateTime mark = firstLogin.addSecs(3600);
    const SyncMarks::Marks marks{{uuid(11), mark}};
    EXPECT_EQ(SyncMarks::startOf(uuid(11), marks, firstLogin, {}), mark.addSecs(-SyncMarks::kMarginSeconds));
    // uuid(12) has no mark. That of uuid(11) must not be used for it, so the first sign-in is the
    // base.
    EXPECT_EQ(SyncMarks::startOf(uuid(12), marks, firstLogin, {}), firstLogin.addSecs(-SyncMarks::kMarginSeconds));
    const SyncMarks::Hold held{uuid(1), firstLogin.addSecs(-3600), uuid(12), QString()};
    // The held time is used as it is, without the margin. The case works as long as the margin is
    // shorter than the 3600 seconds by which the row precedes the first sign-in, since the earlier
    // of the two wins.
    EXPECT_EQ(SyncMarks::startOf(uuid(12), marks, firstLogin, {held}), held.time);
}

namespace {

// Builds the three parts of a token, joined by dots. Only the middle one varies, in the URL form
// of Base64 without padding, as a JSON Web Token has it. The other two are fixed and not computed
// from the payload.
QString tokenWithPayload(const QByteArray& payload)
{
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") + QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding
                                                                                          | QByteArray::OmitTrailingEquals))
           + QStringLiteral(".c2ln");
}

} // namespace

// The first sign-in's time is the backend's: the issued-at of the session's
// token, else the account's last sign-in as the backend wrote it; a value
// the server got wrong is no time at all, never the device's clock.
TEST(SyncMarksSignInTimeTest, ComesFromTheSessionOrNotAtAll)
{
    struct Case {
        const char* name;
        QByteArray payload;
        QString lastSignInAt;
        std::optional<QDateTime> expected;
    };
    // These seconds are 2026-01-01T10:00:00Z, a second and a half after the last sign-in below, so
    // the result tells which of the two was used.
    const QDateTime issued = QDateTime::fromSecsSinceEpoch(1767261600, Qt::UTC);
    const QDateTime lastSignIn = QDateTime::fromString(QStringLiteral("2026-01-01T09:59:58.5Z"), Qt::ISODateWithMs);
    // The issued-at counts only as a positive whole number in a range that makes sense: text, a
    // fraction, zero, a negative number, null and 1e300 all give no time. Those rows have an empty
    // last sign-in, so nothing else could supply one.
    const Case cases[] = {
        {"issued_at", R"({"sub":"x","iat":1767261600,"exp":1767265200})", QString(), issued},
        {"issued_at_wins", R"({"iat":1767261600})", QStringLiteral("2026-01-01T09:59:58.5Z"), issued},
        {"last_sign_in_when_no_iat", R"({"sub":"x"})", QStringLiteral("2026-01-01T09:59:58.5Z"), lastSignIn},
        {"iat_as_text", R"({"iat":"1767261600"})", QString(), std::nullopt},
        {"iat_fraction", R"({"iat":1767261600.5})", QString(), std::nullopt},
        {"iat_negative", R"({"iat":-5})", QString(), std::nullopt},
        {"iat_zero", R"({"iat":0})", QString(), std::nullopt},
        {"iat_huge", R"({"iat":1e300})", QString(), std::nullopt},
        {"iat_null", R"({"iat":null})", QString(), std::nullopt},
        {"payload_not_json", "not json", QString(), std::nullopt},
        {"payload_a_list", "[1767261600]", QString(), std::nullopt},
        {"last_sign_in_garbage", R"({})", QStringLiteral("yesterday"), std::nullopt},
    };
    for (const Case& c : cases) {
        yorv::backend::Session session;
        session.accessToken = tokenWithPayload(c.payload);
        session.user.lastSignInAt = c.lastSignInAt;
        const std::optional<QDateTime> got = SyncMarks::signInTime(session);
        // Presence is compared first and the values only when both are there, so a missing time is
        // reported as a failure and never dereferenced.
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got && c.expected)
            EXPECT_EQ(*got, *c.expected) << c.name;
    }
    // A token without dots has no payload to read, and this session has no last sign-in either.
    yorv::backend::Session notAToken;
    notAToken.accessToken = QStringLiteral("plain-opaque-token");
    EXPECT_FALSE(SyncMarks::signInTime(notAToken));
    // No session at all is answered like one without a time.
    EXPECT_FALSE(SyncMarks::signInTimeOf(nullptr));
}
