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

    // Holds the record button until the strip shows the length, then lets go.
    void recordNote(MessengerProcess& messenger, const QString& length, const QString& screenshot = {})
    {
        ASSERT_TRUE(messenger.waitForControl(kRecord));
        ASSERT_TRUE(messenger.pointer(kRecord, QStringLiteral("press")));
        ASSERT_TRUE(messenger.waitForText(QStringLiteral("voiceRecordingTime"), length, std::chrono::seconds(30)))
            << messenger.text(QStringLiteral("voiceRecordingTime")).toStdString() << messenger.output().right(3000).toStdString();
        if (!screenshot.isEmpty())
            messenger.grab(screenshot);
        ASSERT_TRUE(messenger.pointer(kRecord, QStringLiteral("release")));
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

    // Two notes from the sine: 3 s, then 2 s.
    ASSERT_NO_FATAL_FAILURE(recordNote(ann, QStringLiteral("0:03"), artifactsDir() + QStringLiteral("/process_voice_recording_light.png")));
    ASSERT_TRUE(waitUntil([&] { return sentOrLater(rowWith(ann.rows(kMessages), QStringLiteral("Voice message, 0:03"))); },
                          std::chrono::seconds(60)))
        << ann.rows(kMessages).join(" | ").toStdString() << ann.output().right(4000).toStdString();
    ASSERT_NO_FATAL_FAILURE(recordNote(ann, QStringLiteral("0:02")));
    ASSERT_TRUE(waitUntil([&] { return sentOrLater(rowWith(ann.rows(kMessages), QStringLiteral("Voice message, 0:02"))); },
                          std::chrono::seconds(60)))
        << ann.rows(kMessages).join(" | ").toStdString();

    // Ben's bubbles: downloaded, with the length and the recorded levels.
    ASSERT_NO_FATAL_FAILURE(openListedConversationThroughWindow(ben, annName));
    ASSERT_TRUE(waitUntil([&] {
        const QStringList rows = ben.rows(kMessages);
        const QString first = rowWith(rows, QStringLiteral("Voice message, 0:03"));
        const QString second = rowWith(rows, QStringLiteral("Voice message, 0:02"));
        return !first.isEmpty() && !second.isEmpty() && !first.contains(QStringLiteral("download"))
               && !second.contains(QStringLiteral("download"));
    }, std::chrono::seconds(90))) << ben.rows(kMessages).join(" | ").toStdString() << ben.output().right(4000).toStdString();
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
    int first = rowIndexWith(ben.rows(kMessages), QStringLiteral("Voice message, 0:03"));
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

    // The next note starts by itself and plays to its end too.
    const int second = rowIndexWith(ben.rows(kMessages), QStringLiteral("Voice message, 0:02"));
    ASSERT_GT(second, first);
    ASSERT_TRUE(waitUntil([&] { return !playingAt(ben.rows(kMessages).value(second)).isEmpty(); }))
        << ben.rows(kMessages).join(" | ").toStdString() << ben.output().right(4000).toStdString();
    ASSERT_TRUE(waitUntil([&] { return playingAt(ben.rows(kMessages).value(second)).isEmpty(); }))
        << ben.rows(kMessages).join(" | ").toStdString();
    EXPECT_TRUE(waitUntil([&] { return ben.output().count(QStringLiteral("Playback completed for")) == 2; }))
        << ben.output().right(3000).toStdString();

    // The sender plays its own copy.
    const int own = rowIndexWith(ann.rows(kMessages), QStringLiteral("Voice message, 0:02"));
    ASSERT_TRUE(mediaAction(ann, own, QStringLiteral("toggleVoice")));
    ASSERT_TRUE(waitUntil([&] { return !playingAt(ann.rows(kMessages).value(own)).isEmpty(); }))
        << ann.rows(kMessages).join(" | ").toStdString() << ann.output().right(3000).toStdString();
    ann.grab(artifactsDir() + QStringLiteral("/voice_bubble_playing_process_light.png"));
}

} // namespace
