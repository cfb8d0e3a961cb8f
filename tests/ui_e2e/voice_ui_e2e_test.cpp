#include "tests/support/artifacts.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/pulse_audio_server.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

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
        QFile file(ben.dataHome() + QStringLiteral("/preferences.json"));
        return file.open(QIODevice::ReadOnly)
               && QJsonDocument::fromJson(file.readAll())
                       .object()
                       .value(QStringLiteral("voice_playback_speed"))
                       .toObject()
                       .value(QStringLiteral("value"))
                       .toDouble() == 1.5;
    }));

    // Recording loaded the media module; showing notes does not, playing one does.
    EXPECT_TRUE(yorv::test::mappedMediaLibraries(ann).contains(QStringLiteral("media.so")));
    EXPECT_EQ(yorv::test::mappedMediaLibraries(ben), QStringList());
    // The 3 s note plays; its position moves and it reaches its end.
    ASSERT_TRUE(mediaAction(ben, first, QStringLiteral("toggleVoice")));
    QSet<QString> positions;
    QString played;
    ASSERT_TRUE(waitUntil([&] {
        played = playingAt(ben.rows(kMessages).value(first));
        if (!played.isEmpty())
            positions.insert(played);
        return !played.isEmpty();
    })) << ben.rows(kMessages).join(" | ").toStdString() << ben.output().right(4000).toStdString();
    ben.grab(artifactsDir() + QStringLiteral("/voice_bubble_playing_process_dark.png"));
    ASSERT_TRUE(waitUntil([&] {
        played = playingAt(ben.rows(kMessages).value(first));
        if (!played.isEmpty())
            positions.insert(played);
        return played.isEmpty();
    })) << ben.rows(kMessages).join(" | ").toStdString();
    EXPECT_GE(positions.size(), 2) << QStringList(positions.values()).join(" | ").toStdString();
    EXPECT_TRUE(waitUntil([&] { return ben.output().contains(QStringLiteral("Playback completed for")); }));
    const QStringList loaded = yorv::test::mappedMediaLibraries(ben);
    EXPECT_TRUE(loaded.contains(QStringLiteral("media.so")) && !loaded.filter(QStringLiteral("libmpv.so.2")).isEmpty())
        << loaded.join(' ').toStdString();

    // The next note starts by itself and plays to its end too. It plays for
    // little more than a second at 1.5×, less than a busy machine may take to
    // answer a look at its row: what it went through is read from the log.
    const int second = yorv::test::voiceRowIndices(ben.rows(kMessages)).value(1, -1);
    ASSERT_GT(second, first);
    EXPECT_TRUE(waitUntil([&] { return ben.output().count(QStringLiteral("Playback completed for")) == 2; }))
        << ben.output().right(3000).toStdString();
    const QString log = ben.output();
    const qsizetype autoPlay = log.indexOf(QStringLiteral("🎵 VOICE BUBBLE: Auto-play detected for "));
    ASSERT_GE(autoPlay, 0) << log.right(3000).toStdString();
    EXPECT_GT(log.indexOf(QStringLiteral("🎵 VOICE MANAGER: Play requested for "), autoPlay), autoPlay)
        << log.right(3000).toStdString();
    EXPECT_EQ(log.count(QStringLiteral("🎵 VOICE MANAGER: Play requested for ")), 2) << log.right(3000).toStdString();
    ASSERT_TRUE(waitUntil([&] { return playingAt(ben.rows(kMessages).value(second)).isEmpty(); }))
        << ben.rows(kMessages).join(" | ").toStdString();

    // The sender plays its own copy.
    const int own = yorv::test::voiceRowIndices(ann.rows(kMessages)).value(1, -1);
    ASSERT_GE(own, 0);
    ASSERT_TRUE(mediaAction(ann, own, QStringLiteral("toggleVoice")));
    ASSERT_TRUE(waitUntil([&] { return !playingAt(ann.rows(kMessages).value(own)).isEmpty(); }))
        << ann.rows(kMessages).join(" | ").toStdString() << ann.output().right(3000).toStdString();
    ann.grab(artifactsDir() + QStringLiteral("/voice_bubble_playing_process_light.png"));
}

} // namespace
