#include "tests/support/artifacts.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/pulse_audio_server.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"
#include "tests/support/stored_preference.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>

namespace {

using yorv::test::artifactsDir;
using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::openListedConversationThroughWindow;
using yorv::test::PulseAudioServer;
using yorv::test::rowIndexWith;
using yorv::test::rowWith;
using yorv::test::waitUntil;

const QString kMessages = QStringLiteral("Messages");
const QString kRecord = QStringLiteral("Record voice message");

QString newUsername()
{
    return QStringLiteral("v") + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

// The "playing m:ss" part of a row, or empty.
QString playingAt(const QString& row)
{
    const qsizetype at = row.indexOf(QLatin1String("playing "));
    return at < 0 ? QString() : row.mid(at, 12);
}

// One event the program's voice player reported.
struct VoiceEvent {
    QString message;
    QString state;
    qint64 position = -1; // ms, where it applies
    QString next;
};

QList<VoiceEvent> voiceEventsOf(MessengerProcess& messenger)
{
    QList<VoiceEvent> events;
    for (const QJsonValue value : messenger.voiceEvents()) {
        const QJsonObject event = value.toObject();
        events.append({event.value(QStringLiteral("message")).toString(), event.value(QStringLiteral("state")).toString(),
                       event.value(QStringLiteral("position")).toInteger(-1), event.value(QStringLiteral("next")).toString()});
    }
    return events;
}

std::string describe(const QList<VoiceEvent>& events)
{
    QStringList lines;
    for (const VoiceEvent& event : events)
        lines << event.message + QLatin1Char(' ') + event.state + QLatin1Char(' ') + QString::number(event.position)
                     + QLatin1Char(' ') + event.next;
    return lines.join(QStringLiteral(" | ")).toStdString();
}

// The id of the first message the player reported playing, or empty.
QString firstPlayed(const QList<VoiceEvent>& events)
{
    for (const VoiceEvent& event : events)
        if (event.state == QLatin1String("playing"))
            return event.message;
    return {};
}

// The event that ended the message's playback ("completed", or
// "autoPlayNext" when another followed), or none yet.
std::optional<VoiceEvent> endOf(const QList<VoiceEvent>& events, const QString& message)
{
    for (const VoiceEvent& event : events)
        if (event.message == message
            && (event.state == QLatin1String("completed") || event.state == QLatin1String("autoPlayNext")))
            return event;
    return std::nullopt;
}

// The positions the player reported while the message played, in order.
QList<qint64> playedPositions(const QList<VoiceEvent>& events, const QString& message)
{
    QList<qint64> positions;
    for (const VoiceEvent& event : events)
        if (event.message == message && event.state == QLatin1String("playing") && event.position >= 0)
            positions.append(event.position);
    return positions;
}

// The message played from its start to (a second short of) its length,
// forwards only.
void expectPlayedThrough(const QList<VoiceEvent>& events, const QString& message, const QString& length)
{
    const QList<qint64> positions = playedPositions(events, message);
    ASSERT_FALSE(positions.isEmpty()) << describe(events);
    EXPECT_LT(positions.first(), 1000) << describe(events);
    EXPECT_GE(positions.last(), (yorv::test::secondsOf(length) - 1) * 1000) << describe(events);
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << describe(events);
}

// The voice rows of the program's own database file: waveform text by length.
QStringList storedWaveforms(const QString& dataHome)
{
    QStringList out;
    for (QDirIterator it(dataHome, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || !file.read(16).startsWith("SQLite format 3"))
            continue;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COALESCE(waveform_data, '') FROM messages WHERE type = 'voice'", -1,
                                   &statement, nullptr) == SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW)
                    out.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
    }
    return out;
}

// Two people in their own programs; the sender's microphone is a private
// PulseAudio server's sine, the receiver plays through mpv's null output.
class VoiceUiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString failure = m_pulse.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString();
    }

    void start(MessengerProcess& messenger, const QString& scheme)
    {
        messenger.setEnvironment(QStringLiteral("YORV_MPV_AO"), QStringLiteral("null"));
        ASSERT_TRUE(messenger.start(m_backend.url(), m_backend.anonKey(), scheme)) << messenger.errorText().toStdString();
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Sign In"), std::chrono::seconds(60)));
    }

    void onboard(MessengerProcess& messenger, const QString& username)
    { yorv::test::onboardThroughWindow(messenger, username); }

    void openConversationWith(MessengerProcess& messenger, const QString& username)
    {
        yorv::test::openConversationThroughWindow(messenger, username);
    }

    // Records a note of at least the length and waits until it is sent; its
    // length as its bubble shows it.
    QString recordNote(MessengerProcess& messenger, const QString& atLeast, const QString& screenshot = {})
    {
        const int before = int(yorv::test::voiceRowIndices(messenger.rows(kMessages)).size());
        yorv::test::recordNoteThroughWindow(messenger, atLeast, screenshot);
        if (HasFatalFailure())
            return {};
        QString length;
        EXPECT_TRUE(waitUntil([&] {
            const QStringList rows = messenger.rows(kMessages);
            const QList<int> notes = yorv::test::voiceRowIndices(rows);
            if (notes.size() != before + 1 || !sentOrLater(rows[notes.last()]))
                return false;
            length = yorv::test::voiceLengthOf(rows[notes.last()]);
            return true;
        }, std::chrono::seconds(60))) << messenger.rows(kMessages).join(" | ").toStdString()
                                       << messenger.output().right(4000).toStdString();
        EXPECT_GE(yorv::test::secondsOf(length), yorv::test::secondsOf(atLeast)) << length.toStdString();
        return length;
    }

    bool mediaAction(MessengerProcess& messenger, int row, const QString& action)
    {
        const QJsonObject answer = messenger.command({{QStringLiteral("cmd"), QStringLiteral("invoke")},
                                                      {QStringLiteral("name"), kMessages},
                                                      {QStringLiteral("method"), QStringLiteral("activateMediaAction")},
                                                      {QStringLiteral("row"), row},
                                                      {QStringLiteral("text"), action}});
        return answer.value(QStringLiteral("ok")).toBool();
    }

    static bool sentOrLater(const QString& row)
    {
        return row.endsWith(QLatin1String(", sent")) || row.endsWith(QLatin1String(", delivered"))
               || row.endsWith(QLatin1String(", read"));
    }

    PulseAudioServer m_pulse;
    LocalBackendProcess m_backend;
};

TEST_F(VoiceUiTest, ARecordedNoteTravelsAndPlaysAtOneAndAHalfThenTheNextPlaysByItself)
{
    MessengerProcess ann;
    MessengerProcess ben;
    ASSERT_NO_FATAL_FAILURE(start(ann, QStringLiteral("light")));
    ASSERT_NO_FATAL_FAILURE(start(ben, QStringLiteral("dark")));
    const QString annName = newUsername();
    const QString benName = newUsername();
    ASSERT_NO_FATAL_FAILURE(onboard(ann, annName));
    ASSERT_NO_FATAL_FAILURE(onboard(ben, benName));
    ASSERT_NO_FATAL_FAILURE(openConversationWith(ann, benName));

    // Two notes from the sine: at least 3 s, then at least 2 s. The button
    // is let go once the strip shows the length, so a busy machine may make
    // a note a little longer: the notes are told apart by their order.
    const QString firstLength =
        recordNote(ann, QStringLiteral("0:03"), artifactsDir() + QStringLiteral("/process_voice_recording_light.png"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(firstLength.isEmpty());
    const QString secondLength = recordNote(ann, QStringLiteral("0:02"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(secondLength.isEmpty());

    // Ben's bubbles: downloaded, with the length and the recorded levels.
    ASSERT_NO_FATAL_FAILURE(openListedConversationThroughWindow(ben, annName));
    ASSERT_TRUE(waitUntil([&] {
        const QStringList rows = ben.rows(kMessages);
        const QList<int> notes = yorv::test::voiceRowIndices(rows);
        return notes.size() == 2 && !rows[notes[0]].contains(QStringLiteral("download"))
               && !rows[notes[1]].contains(QStringLiteral("download"));
    }, std::chrono::seconds(90))) << ben.rows(kMessages).join(" | ").toStdString() << ben.output().right(4000).toStdString();
    {
        const QStringList rows = ben.rows(kMessages);
        const QList<int> notes = yorv::test::voiceRowIndices(rows);
        ASSERT_EQ(notes.size(), 2);
        EXPECT_EQ(yorv::test::voiceLengthOf(rows[notes[0]]), firstLength);
        EXPECT_EQ(yorv::test::voiceLengthOf(rows[notes[1]]), secondLength);
    }
    const QStringList waveforms = storedWaveforms(ben.dataHome());
    ASSERT_EQ(waveforms.size(), 2) << waveforms.join(" | ").toStdString();
    for (const QString& text : waveforms) {
        const QJsonArray bars = QJsonDocument::fromJson(text.toUtf8()).array();
        ASSERT_GE(bars.size(), 20) << text.toStdString();
        EXPECT_LE(bars.size(), 200);
        double low = 1;
        double high = 0;
        for (const QJsonValue bar : bars) {
            low = std::min(low, bar.toDouble());
            high = std::max(high, bar.toDouble());
        }
        EXPECT_GT(high, 0.3) << text.toStdString();
        EXPECT_GT(high - low, 0.05) << "a flat waveform: " << text.toStdString();
    }
    ben.grab(artifactsDir() + QStringLiteral("/process_voice_received_dark.png"));

    // The shared speed goes to 1.5× and is kept as the preference.
    const int first = yorv::test::voiceRowIndices(ben.rows(kMessages)).value(0, -1);
    ASSERT_GE(first, 0);
    for (int tap = 0; tap < 4 && !ben.rows(kMessages).value(first).contains(QStringLiteral("speed 1.5×")); ++tap) {
        const QString before = ben.rows(kMessages).value(first);
        ASSERT_TRUE(mediaAction(ben, first, QStringLiteral("voiceSpeed")));
        ASSERT_TRUE(waitUntil([&] { return ben.rows(kMessages).value(first) != before; }));
    }
    ASSERT_TRUE(ben.rows(kMessages).value(first).contains(QStringLiteral("speed 1.5×")));
    ASSERT_TRUE(waitUntil([&] {
        return yorv::test::storedPreference(ben.dataHome(), QStringLiteral("voice_playback_speed")) == QStringLiteral("1.5");
    }));

    // Recording loaded the media module; showing notes does not, playing one does.
    EXPECT_TRUE(yorv::test::mappedMediaLibraries(ann).contains(QStringLiteral("media.so")));
    EXPECT_EQ(yorv::test::mappedMediaLibraries(ben), QStringList());
    // The 3 s note plays; its position moves and it reaches its end. It
    // plays for two seconds at 1.5×, less than a busy machine may take to
    // answer a look at its row: what it went through is what the player
    // reported, in order.
    ASSERT_TRUE(mediaAction(ben, first, QStringLiteral("toggleVoice")));
    QString firstId;
    ASSERT_TRUE(waitUntil([&] { return !(firstId = firstPlayed(voiceEventsOf(ben))).isEmpty(); }))
        << describe(voiceEventsOf(ben)) << ben.output().right(4000).toStdString();
    ben.grab(artifactsDir() + QStringLiteral("/voice_bubble_playing_process_dark.png"));
    std::optional<VoiceEvent> firstEnd;
    ASSERT_TRUE(waitUntil([&] { return (firstEnd = endOf(voiceEventsOf(ben), firstId)).has_value(); }, std::chrono::seconds(60)))
        << describe(voiceEventsOf(ben));
    ASSERT_NO_FATAL_FAILURE(expectPlayedThrough(voiceEventsOf(ben), firstId, firstLength));
    EXPECT_TRUE(ben.output().contains(QStringLiteral("Playback completed for ") + firstId));
    const QStringList loaded = yorv::test::mappedMediaLibraries(ben);
    EXPECT_TRUE(loaded.contains(QStringLiteral("media.so")) && !loaded.filter(QStringLiteral("libmpv.so.2")).isEmpty())
        << loaded.join(' ').toStdString();

    // The next note starts by itself and plays to its end too; the bubble
    // that follows is the one that starts it.
    const int second = yorv::test::voiceRowIndices(ben.rows(kMessages)).value(1, -1);
    ASSERT_GT(second, first);
    ASSERT_EQ(firstEnd->state, QStringLiteral("autoPlayNext")) << describe(voiceEventsOf(ben));
    const QString secondId = firstEnd->next;
    ASSERT_FALSE(secondId.isEmpty());
    std::optional<VoiceEvent> secondEnd;
    ASSERT_TRUE(waitUntil([&] { return (secondEnd = endOf(voiceEventsOf(ben), secondId)).has_value(); }, std::chrono::seconds(60)))
        << describe(voiceEventsOf(ben));
    EXPECT_EQ(secondEnd->state, QStringLiteral("completed")) << describe(voiceEventsOf(ben));
    ASSERT_NO_FATAL_FAILURE(expectPlayedThrough(voiceEventsOf(ben), secondId, secondLength));
    const QString log = ben.output();
    const qsizetype autoPlay = log.indexOf(QStringLiteral("🎵 VOICE BUBBLE: Auto-play detected for ") + secondId);
    ASSERT_GE(autoPlay, 0) << log.right(3000).toStdString();
    EXPECT_GT(log.indexOf(QStringLiteral("🎵 VOICE MANAGER: Play requested for ") + secondId, autoPlay), autoPlay)
        << log.right(3000).toStdString();
    EXPECT_EQ(log.count(QStringLiteral("🎵 VOICE MANAGER: Play requested for ")), 2) << log.right(3000).toStdString();
    ASSERT_TRUE(waitUntil([&] { return playingAt(ben.rows(kMessages).value(second)).isEmpty(); }))
        << ben.rows(kMessages).join(" | ").toStdString();

    // The sender plays its own copy of the second note to its end.
    const int own = yorv::test::voiceRowIndices(ann.rows(kMessages)).value(1, -1);
    ASSERT_GE(own, 0);
    ASSERT_TRUE(mediaAction(ann, own, QStringLiteral("toggleVoice")));
    QString ownId;
    ASSERT_TRUE(waitUntil([&] { return !(ownId = firstPlayed(voiceEventsOf(ann))).isEmpty(); }))
        << describe(voiceEventsOf(ann)) << ann.output().right(3000).toStdString();
    ann.grab(artifactsDir() + QStringLiteral("/voice_bubble_playing_process_light.png"));
    EXPECT_EQ(ownId, secondId);
    std::optional<VoiceEvent> ownEnd;
    ASSERT_TRUE(waitUntil([&] { return (ownEnd = endOf(voiceEventsOf(ann), ownId)).has_value(); }, std::chrono::seconds(60)))
        << describe(voiceEventsOf(ann));
    EXPECT_EQ(ownEnd->state, QStringLiteral("completed")) << describe(voiceEventsOf(ann));
    ASSERT_NO_FATAL_FAILURE(expectPlayedThrough(voiceEventsOf(ann), ownId, secondLength));
}

} // namespace
