/*
 * Checks the rules behind voice bubbles, the seek drag, auto-play and the recording service
 * without a real audio device. The first half calls static rules and small value types with tables
 * of cases, each naming an input and its expected answer. The second half drives the one
 * VoiceRecordingService of the process through a fixture that registers a scripted recorder and
 * shortens the service's tick, so that seconds of recording pass quickly. Tests that change shared
 * state, such as the folder override, the registry or the waveform cache, put it back at the end.
 */
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "services/media/voice_message_manager.h"
#include "services/media/voice_recording_service.h"
#include "tests/app/voice/fake_audio.h"
#include "tests/support/wait.h"
#include "utils/voice_waveform_cache.h"
#include "widgets/message_bubble/message_bubble.h"
#include "widgets/voice/voice_bubble_rules.h"
#include "widgets/voice/voice_record_button.h"
#include "widgets/voice/voice_seek_drag.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace yorv::test;
using ms = std::chrono::milliseconds;

namespace {

// Builds the data the control is chosen from. The default id looks like one given by the server,
// so only a case that passes its own id, such as temp_1, tests the temporary form.
VoiceBubbleData bubble(bool isMe, QString status, std::optional<QString> upload, std::optional<QString> download,
                       QString id = QStringLiteral("11111111-1111-4111-8111-111111111111"))
{
    VoiceBubbleData data;
    data.messageId = std::move(id);
    data.isMe = isMe;
    data.status = std::move(status);
    data.uploadStatus = std::move(upload);
    data.downloadStatus = std::move(download);
    data.mediaPath = QStringLiteral("/x/voice.m4a");
    return data;
}

} // namespace

TEST(VoiceBubbleRules, TheControlFollowsSendUploadAndDownloadStates)
{
    using C = VoiceControl;
    const auto none = std::optional<QString>();
    const auto s = [](const char* text) { return std::optional<QString>(QString::fromLatin1(text)); };
    struct Case {
        const char* name;
        VoiceBubbleData data;
        bool playing;
        VoiceControl control;
    };
    // The upload state decides for own notes and the download state for received ones. A failed
    // upload outranks the status "sending". A state the rules do not know, such as "queued" or
    // "odd", gives Play even while the note plays, whereas a received note with no download state
    // at all can show Pause.
    const QList<Case> cases{
        {"failed upload wins over sending", bubble(true, "sending", s("failed"), none), false, C::RetrySend},
        {"cancelled upload", bubble(true, "sent", s("cancelled"), none), false, C::RetrySend},
        {"uploading", bubble(true, "sent", s("uploading"), none), false, C::UploadRing},
        {"temp id without upload", bubble(true, "sent", none, none, QStringLiteral("temp_1")), false, C::UploadRing},
        {"encrypting", bubble(true, "encrypting", none, none), false, C::UploadRing},
        {"uploaded, playing", bubble(true, "sent", s("completed"), none), true, C::Pause},
        {"uploaded", bubble(true, "delivered", s("completed"), none), false, C::Play},
        {"own, other upload state", bubble(true, "sent", s("queued"), none), true, C::Play},
        {"downloading", bubble(false, "delivered", none, s("downloading")), false, C::DownloadRing},
        {"download pending", bubble(false, "delivered", none, s("pending")), false, C::DownloadRing},
        {"download failed", bubble(false, "delivered", none, s("failed")), false, C::RetryDownload},
        {"downloaded, playing", bubble(false, "delivered", none, s("completed")), true, C::Pause},
        {"received, other download state", bubble(false, "read", none, s("odd")), true, C::Play},
        {"received, no download state", bubble(false, "read", none, none), true, C::Pause},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VoiceBubbleRules::controlFor(c.data, c.playing), c.control) << c.name;
}

TEST(VoiceBubbleRules, LengthSpeedAndSeekTexts)
{
    // 65000 ms are 65 s, shown as 1:05 with unpadded minutes. A length of zero is treated as
    // unknown, just like none.
    EXPECT_EQ(VoiceBubbleRules::_getDurationText(65000), QStringLiteral("1:05"));
    EXPECT_EQ(VoiceBubbleRules::_getDurationText(600000), QStringLiteral("10:00"));
    EXPECT_EQ(VoiceBubbleRules::_getDurationText(0), QStringLiteral("?:??"));
    EXPECT_EQ(VoiceBubbleRules::_getDurationText(std::nullopt), QStringLiteral("?:??"));
    EXPECT_EQ(VoiceBubbleRules::speedText(1.0), QStringLiteral("1.0×"));
    EXPECT_EQ(VoiceBubbleRules::speedText(0.5), QStringLiteral("0.5×"));
    EXPECT_EQ(VoiceBubbleRules::speedText(1.25), QStringLiteral("1.25×"));

    const AudioPlaybackState playing = AudioPlaybackState::playing(QStringLiteral("A"), ms(100), ms(3001));
    // Half of 3001 ms is 1500.5, which rounds up to 1501. The target needs a playing state about
    // the same message; another id or the idle state gives none.
    EXPECT_EQ(VoiceBubbleRules::seekTarget(playing, QStringLiteral("A"), 0.5), 1501);
    EXPECT_EQ(VoiceBubbleRules::seekTarget(playing, QStringLiteral("B"), 0.5), std::nullopt);
    EXPECT_EQ(VoiceBubbleRules::seekTarget(AudioPlaybackState::idle(), QStringLiteral("A"), 0.5), std::nullopt);
    // Fractions outside the note are clamped to its ends, so 1.7 gives the full 3001 ms and -2
    // gives 0.
    EXPECT_EQ(VoiceBubbleRules::seekTarget(playing, QStringLiteral("A"), 1.7), 3001);
    EXPECT_EQ(VoiceBubbleRules::seekTarget(playing, QStringLiteral("A"), -2), 0);
    // NaN compares false with both bounds, so clamping cannot catch it and it needs a refusal of
    // its own.
    EXPECT_EQ(VoiceBubbleRules::seekTarget(playing, QStringLiteral("A"), std::nan("")), std::nullopt);
}

// The download ring turns only while nothing of the note has arrived.
TEST(VoiceBubbleRules, TheDownloadRingTurnsAtNoProgress)
{
    VoiceBubbleData data = bubble(false, "delivered", QString(), QStringLiteral("pending"));
    // The QString() above became an optional holding an empty text; reset() leaves it without a
    // value, which means no upload.
    data.uploadStatus.reset();
    struct Case {
        std::optional<double> progress;
        bool spins;
    };
    // No progress and 0.0 both spin; from the first bit on, as at 0.42, the ring shows the share
    // and stands still.
    for (const Case c : {Case{std::nullopt, true}, Case{0.0, true}, Case{0.42, false}, Case{1.0, false}}) {
        data.downloadProgress = c.progress;
        EXPECT_EQ(VoiceBubbleRules::ringSpins(data, VoiceBubbleRules::controlFor(data, false)), c.spins)
            << c.progress.value_or(-1);
    }
    // Once the download is complete the control is no longer a ring, so a leftover progress of 0.0
    // must not make it spin.
    data.downloadStatus = QStringLiteral("completed");
    data.downloadProgress = 0.0;
    EXPECT_FALSE(VoiceBubbleRules::ringSpins(data, VoiceBubbleRules::controlFor(data, false)));
}

// A press or a drag seeks to the pointer's place across the bars, clamped.
TEST(VoiceSeekDrag, SeeksToThePlaceAcrossTheBarsClampedToTheEnds)
{
    const QRect bars(100, 20, 200, 32);
    // The target reaches 4 pixels past the bars on both sides, so x goes from 100 to 96 and the
    // width from 200 to 208, while the height stays the same.
    const QRect target = VoiceSeekDrag::targetAround(bars);
    EXPECT_EQ(target, QRect(96, 20, 208, 32));
    struct Case {
        const char* name;
        double x;
        double fraction;
    };
    // Fractions are measured on the bars and not on the wider target: 150 gives (150 - 100) / 200
    // = 0.25, while 97 and 303 lie in the margin and give the ends.
    const QList<Case> cases{
        {"left edge", 100, 0.0},         {"a quarter", 150, 0.25},          {"the middle", 200, 0.5},
        {"right edge", 300, 1.0},        {"past the right edge", 303, 1.0}, {"past the left edge", 97, 0.0},
        {"far past the left", -500, 0.0}, {"a pixel in", 101, 0.005},
    };
    for (const Case& c : cases) {
        VoiceSeekDrag drag;
        // press() goes by the action's name: the case at -500 lies outside the target and still
        // gives 0. The answer is an action text, so a fraction like 0.005 has to survive being
        // written with its third decimal.
        const QString pressed = drag.press(4, QString::fromLatin1(VoiceSeekDrag::kTarget), target, QPointF(c.x, 30));
        EXPECT_EQ(VoiceSeekDrag::fractionOf(pressed), c.fraction) << c.name;
        EXPECT_EQ(drag.row(), 4);
        // Dragging from the middle to the case's place.
        VoiceSeekDrag dragged;
        dragged.press(4, QString::fromLatin1(VoiceSeekDrag::kTarget), target, QPointF(200, 30));
        // The pointer is at y 90, below the bars, which end at 52. After the press only the
        // horizontal place counts.
        EXPECT_EQ(VoiceSeekDrag::fractionOf(dragged.move(QPointF(c.x, 90))), c.fraction) << c.name;
        // The release answers true just once, for the drag it ends, so a second one cannot act
        // again.
        EXPECT_TRUE(dragged.release());
        EXPECT_FALSE(dragged.release());
        EXPECT_EQ(dragged.move(QPointF(c.x, 30)), QString()) << "no drag after the release";
    }
    // A press anywhere else starts nothing.
    VoiceSeekDrag other;
    // The point lies within the target, so it is the action alone that keeps the drag from
    // starting.
    EXPECT_EQ(other.press(4, QStringLiteral("toggleVoice"), target, QPointF(150, 30)), QString());
    EXPECT_FALSE(other.active());
    EXPECT_FALSE(other.release());
}

TEST(VoiceSeekDrag, OnlyASeekWithAFractionFromZeroToOneIsRead)
{
    struct Case {
        const char* action;
        std::optional<double> fraction;
    };
    // Reading is strict where seekTarget clamps: 1.01 and -0.1 are refused, not pulled to the
    // ends. "nan" and "inf" can be parsed as numbers and still have to be refused, as do trailing
    // characters and another letter case.
    const QList<Case> cases{
        {"seekVoice:0.500", 0.5}, {"seekVoice:0", 0.0},   {"seekVoice:1", 1.0},      {"seekVoice:1.01", {}},
        {"seekVoice:-0.1", {}},   {"seekVoice:nan", {}},  {"seekVoice:", {}},        {"seekVoice:0.5x", {}},
        {"seekVoice", {}},        {"toggleVoice", {}},    {"SEEKVOICE:0.5", {}},     {"seekVoice:inf", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VoiceSeekDrag::fractionOf(QString::fromLatin1(c.action)), c.fraction) << c.action;
    // What actionFor writes, fractionOf must read back unchanged.
    EXPECT_EQ(VoiceSeekDrag::fractionOf(VoiceSeekDrag::actionFor(0.25)), 0.25);
}

// A peer's stored bars are read once through the bubble's cache; anything
// but at most 200 heights from 0 to 1 gives the default bars instead.
TEST(VoiceBubbleRules, APeersWaveformMustBeAtMost200HeightsFromZeroToOne)
{
    struct Case {
        QString stored;
        qsizetype bars;
    };
    QStringList tooMany;
    // 201 values, the smallest count over the limit, each valid by itself, so only the count can
    // cause the refusal.
    for (int i = 0; i < 201; ++i)
        tooMany << QStringLiteral("0.5");
    const qsizetype fallback = VoiceWaveformCache::kDefaultBars;
    // A JSON array and a plain comma-separated list are both accepted. One bad value discards the
    // whole list: [0.5,7] gives the default bars and not a single bar.
    const QList<Case> cases{{QStringLiteral("[0.1,1.0,0]"), 3},        {QStringLiteral("0.25,0.75"), 2},
                            {QStringLiteral("[0.5,7]"), fallback},     {QStringLiteral("[-0.1]"), fallback},
                            {QStringLiteral("{\"a\":1}"), fallback},   {QStringLiteral("[\"x\"]"), fallback},
                            {QStringLiteral("[") + tooMany.join(QLatin1Char(',')) + QStringLiteral("]"), fallback},
                            {QString(), fallback}};
    int n = 0;
    for (const Case& c : cases) {
        Message row;
        // The cache is keyed by the message id, so each case needs a new one or it would get the
        // bars of the case before.
        row.id = QStringLiteral("w%1").arg(++n);
        row.waveformData = c.stored;
        EXPECT_EQ(VoiceBubbleData::fromMessage(row, false).waveform.size(), c.bars) << c.stored.left(30).toStdString();
        // The same id answers from the cache, whatever the row says now.
        row.waveformData = QStringLiteral("[0.5]");
        EXPECT_EQ(VoiceBubbleData::fromMessage(row, false).waveform.size(), c.bars) << c.stored.left(30).toStdString();
        // Once its entry is cleared, the id is read from the row again, and the one stored value
        // gives one bar. The second clearing leaves no entry behind for other tests.
        MessageBubble::clearWaveformCache(row.id);
        EXPECT_EQ(VoiceBubbleData::fromMessage(row, false).waveform.size(), 1);
        MessageBubble::clearWaveformCache(row.id);
    }
}

// Auto-play walks forward through an unbroken run of voice notes whose files
// are here; a note still downloading (its path the remote address), one
// whose file is gone, or any other message ends the run.
TEST(VoiceAutoPlayLookup, WalksForwardThroughVoiceNotesWithTheirFilesHere)
{
    QTemporaryDir dir;
    const QString me = QStringLiteral("11111111-1111-4111-8111-111111111111");
    // Makes an own note from one of three kinds of path: an empty one leaves mediaPath unset, an
    // address or a "gone" path is kept as given with no file behind it, and anything else becomes
    // a stub in dir.
    const auto row = [&](QString id, QString type, qint64 sequence, QString path) {
        Message m;
        m.id = std::move(id);
        m.senderId = me;
        m.type = std::move(type);
        m.sequenceNumber = sequence;
        m.status = QStringLiteral("delivered");
        if (!path.isEmpty()) {
            m.mediaPath = path.startsWith(QLatin1String("https://")) || path.startsWith(QLatin1String("gone"))
                              ? path
                              : dir.filePath(path);
            if (m.mediaPath->startsWith(dir.path())) {
                EXPECT_TRUE(writeVoiceNoteStub(*m.mediaPath));
            }
        }
        return m;
    };
    // In order: v1, v2, text, v3, v4 downloading, v5, v6 whose file is gone, v7.
    const QList<Message> stored{row("v3", "voice", 4, "v3.m4a"),
                                row("v1", "voice", 1, "v1.m4a"),
                                row("t", "text", 3, ""),
                                row("v2", "voice", 2, "v2.m4a"),
                                row("v4", "voice", 5, "https://storage.example/v4.enc"),
                                row("v5", "voice", 6, "v5.m4a"),
                                row("v6", "voice", 7, "gone/v6.m4a"),
                                row("v7", "voice", 8, "v7.m4a")};
    struct Case {
        const char* finished;
        std::optional<QString> next;
    };
    // The rows are stored out of order, so the lookup has to go by sequence number. From v2 the
    // text at 3 ends the run, although v3 follows it. From v5 the absent file of v6 ends it, and
    // v7 is not tried instead. v4 shows that the finished note need not have a local file itself,
    // only the next one.
    const QList<Case> cases{
        {"v1", QStringLiteral("v2")}, {"v2", std::nullopt}, {"v3", std::nullopt}, {"v4", QStringLiteral("v5")},
        {"v5", std::nullopt},         {"v7", std::nullopt}, {"unknown", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VoiceBubbleRules::nextVoiceAfter(stored, QString::fromLatin1(c.finished), me), c.next) << c.finished;
    EXPECT_EQ(VoiceBubbleRules::nextVoiceAfter({}, QStringLiteral("v1"), me), std::nullopt);
}

// A received note goes on only from the copy its download made: a sender's
// path to a file of the user's own ends the run, however real that file.
TEST(VoiceAutoPlayLookup, AReceivedNoteGoesOnOnlyFromItsDownloadedCopy)
{
    QTemporaryDir documents;
    // The downloaded copies are looked for in cached_voices beneath this folder, so the override
    // has to be set before the lookup.
    yorv::platform::AppFolders::setOverride(documents.path());
    const QString me = QStringLiteral("11111111-1111-4111-8111-111111111111");
    const QString peer = QStringLiteral("22222222-2222-4222-8222-222222222222");
    const auto note = [&](qint64 sequence, const QString& sender) {
        Message m;
        // The id is part of the name of a downloaded copy, so each note gets its own and the paths
        // below are built from it.
        m.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m.senderId = sender;
        m.type = QStringLiteral("voice");
        m.sequenceNumber = sequence;
        m.status = QStringLiteral("delivered");
        m.downloadStatus = QStringLiteral("completed");
        return m;
    };
    const QString own = documents.filePath(QStringLiteral("own.m4a"));
    ASSERT_TRUE(writeVoiceNoteStub(own));
    Message first = note(1, me);
    first.mediaPath = own;
    Message foreign = note(2, peer);
    foreign.mediaPath = own; // the sender names the user's own file
    Message downloaded = note(3, peer);
    ASSERT_TRUE(QDir().mkpath(documents.filePath(QStringLiteral("cached_voices"))));
    downloaded.mediaPath = documents.filePath(QStringLiteral("cached_voices/voice_") + downloaded.id + QStringLiteral(".m4a"));
    ASSERT_TRUE(writeVoiceNoteStub(*downloaded.mediaPath));
    Message last = note(4, peer);
    last.mediaPath = documents.filePath(QStringLiteral("cached_voices/voice_") + last.id + QStringLiteral(".m4a"));
    ASSERT_TRUE(QFile::copy(*downloaded.mediaPath, *last.mediaPath));

    // After the first note comes the foreign one, and its refusal ends the run; the lookup does
    // not skip ahead to the downloaded note behind it.
    EXPECT_EQ(VoiceBubbleRules::nextVoiceAfter({first, foreign, downloaded, last}, first.id, me), std::nullopt);
    // The last note is accepted because its file exists at cached_voices/voice_<id>.m4a with its
    // own id in the name.
    EXPECT_EQ(VoiceBubbleRules::nextVoiceAfter({first, foreign, downloaded, last}, downloaded.id, me), last.id);
    // The flag tells whether the note is the user's own. The same path is refused for a received
    // note and accepted for an own one.
    EXPECT_EQ(VoiceBubbleRules::localFile(foreign, false), QString());
    EXPECT_EQ(VoiceBubbleRules::localFile(first, true), own);
    // Without an account every note counts as received.
    Message start = note(0, me);
    start.mediaPath = own;
    // The two lookups differ only in the account: with it, own.m4a is the user's file and the run
    // goes on; without it, the same file is not a downloaded copy and the run ends.
    EXPECT_EQ(VoiceBubbleRules::nextVoiceAfter({start, first}, start.id, me), first.id);
    EXPECT_EQ(VoiceBubbleRules::nextVoiceAfter({start, first}, start.id, QString()), std::nullopt);
    yorv::platform::AppFolders::setOverride(QString());
}

TEST(VoiceRecordButtonRules, DurationTextAndTwoDecimalWaveform)
{
    // The rest of a second is cut off: 3400 ms show as 0:03.
    EXPECT_EQ(VoiceRecordButton::_formatDuration(ms(3400)), QStringLiteral("0:03"));
    EXPECT_EQ(VoiceRecordButton::_formatDuration(ms(65000)), QStringLiteral("1:05"));
    // Values are rounded and not cut: 0.5051 goes up to 0.51 and 0.0549 goes down to 0.05.
    EXPECT_EQ(VoiceRecordButton::roundedWaveform({0.123, 0.5051, 0.0549}), (QList<double>{0.12, 0.51, 0.05}));
}

TEST(VoiceRecordingLevels, LevelsMapToBarHeights)
{
    struct Case {
        double level;
        double height;
    };
    // The heights do not follow one straight line: from 0 to -30 the bar loses 0.35, from -70 to
    // -100 only 0.0375. Levels above 0 stay at 1.0, while minus infinity and NaN both get the
    // floor of 0.05, so a bar never vanishes.
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case c : {Case{0, 1.0}, Case{-30, 0.65}, Case{-50, 0.35}, Case{-70, 0.125}, Case{-80, 0.1},
                         Case{-100, 0.0875}, Case{-inf, 0.05}, Case{std::nan(""), 0.05}, Case{6, 1.0}})
        EXPECT_NEAR(VoiceRecordingService::levelToHeight(c.level), c.height, 1e-9) << c.level;
}

namespace {

// Puts the shared recording service on a scripted recorder with a fixed jitter and a fast tick,
// and takes it all back afterwards. The recorder is shared with the registry, so a test can change
// its behaviour in mid-recording.
class RecordingServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        yorv::platform::AppFolders::setOverride(m_dir.path());
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioRecorder>(m_recorder);
        // A fixed random value makes the jitter predictable; 1.0 gives its largest amount, so
        // exact bar heights can be checked.
        service().setRandomForTesting([] { return 1.0; });
        // The service counts its duration in ticks, ten to a second, so a shorter interval speeds
        // up the recording's time without changing the values it reports.
        service().setTickIntervalForTesting(5);
    }
    void TearDown() override
    {
        // Some tests end while still recording. Cancelling first lets the service finish with its
        // recorder before that is taken out of the registry.
        runTask(service().cancelRecording());
        service().setRandomForTesting(nullptr);
        service().setTickIntervalForTesting(0);
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioRecorder>();
    }
    static VoiceRecordingService& service() { return VoiceRecordingService::instance(); }

    QTemporaryDir m_dir;
    std::shared_ptr<ScriptedRecorder> m_recorder = std::make_shared<ScriptedRecorder>();
};

} // namespace

TEST_F(RecordingServiceTest, TicksGiveBarsEveryTenthAndTheDurationEverySecond)
{
    QList<ms> durations;
    QList<QList<double>> waveforms;
    const auto c1 = QObject::connect(&service(), &VoiceRecordingService::durationChanged, [&](ms d) { durations << d; });
    const auto c2 = QObject::connect(&service(), &VoiceRecordingService::waveformChanged,
                                     [&](const QList<double>& w) { waveforms << w; });
    ASSERT_TRUE(runTask(service().startRecording()));
    // A second start while recording answers false and must leave the running one alone, since the
    // bars below come from it.
    EXPECT_FALSE(runTask(service().startRecording()));
    // 25 bars cover 2.5 s of recording, enough for the first two duration signals.
    ASSERT_TRUE(waitUntil([&] { return waveforms.size() >= 25; }));
    // Takes two values at most, so a list that is too short fails the comparison instead of being
    // read past its end.
    const QList<ms> first(durations.begin(), durations.begin() + std::min<qsizetype>(2, durations.size()));
    EXPECT_EQ(first, (QList<ms>{ms(1000), ms(2000)}));
    // Silence with the largest jitter: 0.05 + 0.01.
    EXPECT_NEAR(waveforms.first().first(), 0.06, 1e-9);
    const std::optional<QString> path = runTask(service().stopRecording());
    ASSERT_TRUE(path);
    EXPECT_TRUE(QFileInfo(*path).fileName().startsWith(QLatin1String("voice_")));
    EXPECT_TRUE(path->startsWith(m_dir.path() + QStringLiteral("/voice_messages/")));
    QObject::disconnect(c1);
    QObject::disconnect(c2);
}

TEST_F(RecordingServiceTest, TheHistoryKeepsTheLast200Bars)
{
    ASSERT_TRUE(runTask(service().startRecording()));
    // 200 ticks take about a second at this pace; the long limit is for slow machines.
    ASSERT_TRUE(waitUntil([&] { return service().amplitudeHistory().size() >= 200; }, std::chrono::seconds(20)));
    // Level 0 maps to height 1.0, and since the jitter cannot lift it further, the newest bar is
    // exactly 1.0. Seeing it in a full history that still holds 200 bars shows that the oldest
    // ones give way.
    m_recorder->level = 0; // loud from now on
    ASSERT_TRUE(waitUntil([&] { return service().amplitudeHistory().last() == 1.0; }));
    EXPECT_EQ(service().amplitudeHistory().size(), 200);
    runTask(service().cancelRecording());
}

TEST_F(RecordingServiceTest, EmptyFilesAreDeletedAndCancelDeletes)
{
    // The recorder now leaves an empty file, which the stop treats as no recording: it answers
    // none and deletes the file.
    m_recorder->writeBytes = false;
    ASSERT_TRUE(runTask(service().startRecording()));
    // Read while the recording runs, because the stop will not return this path.
    const QString empty = *service().currentPath();
    EXPECT_EQ(runTask(service().stopRecording()), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(empty));

    m_recorder->writeBytes = true;
    ASSERT_TRUE(runTask(service().startRecording()));
    const QString cancelled = *service().currentPath();
    runTask(service().cancelRecording());
    EXPECT_FALSE(QFileInfo::exists(cancelled));
    EXPECT_FALSE(service().isRecording());
    EXPECT_FALSE(m_recorder->isRecording());
    runTask(service().cancelRecording()); // idle: nothing
}

TEST_F(RecordingServiceTest, StartFailuresAnswerFalseWithAReason)
{
    m_recorder->granted = false;
    EXPECT_FALSE(runTask(service().startRecording()));
    EXPECT_EQ(m_recorder->requests, 0); // it does not ask
    // Permission is given back, so the second refusal can only come from the recorder failing to
    // start.
    m_recorder->granted = true;
    m_recorder->failStart = true;
    EXPECT_FALSE(runTask(service().startRecording()));
    EXPECT_EQ(service().lastStartError(), QStringLiteral("No microphone found"));
    EXPECT_FALSE(service().isRecording());
}

// The first start may wait for the recorder to get ready: the interface
// keeps turning meanwhile, the microphone opens only once it is ready, and a
// second start meanwhile is refused.
TEST_F(RecordingServiceTest, AStartWaitsForTheRecorderToGetReady)
{
    // Keeps the recorder in its preparation until readying.finish() is called below, so the test
    // can look at the service half-way through a start.
    m_recorder->holdPrepare = true;
    m_recorder->readying.start();
    std::optional<bool> started;
    // The closure is a temporary that is gone after this statement, while its coroutine is still
    // suspended. The result is therefore passed as a parameter and not captured; the reference
    // stays valid because started is a local of the test.
    QCoro::Task<void> start = [](std::optional<bool>& started) -> QCoro::Task<void> {
        started = co_await service().startRecording();
    }(started);
    ASSERT_TRUE(waitUntil([&] { return m_recorder->prepares == 1; }));
    int turns = 0;
    // A timer with interval 0 fires on each turn of the event loop, so three timeouts show that
    // the waiting start does not block it.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start(0);
    ASSERT_TRUE(waitUntil([&] { return turns >= 3; }));
    // Tests that the optional is still empty, that is, the start has not answered yet; it does not
    // mean an answer of false.
    EXPECT_FALSE(started);
    EXPECT_FALSE(m_recorder->isRecording());
    EXPECT_FALSE(runTask(service().startRecording())); // already starting

    m_recorder->readying.finish();
    ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
    EXPECT_TRUE(*started);
    EXPECT_TRUE(m_recorder->isRecording());
    EXPECT_TRUE(service().isRecording());
}

// A microphone lost mid-recording keeps what was captured: the recording
// waits for the user's choice, sends that file when asked, and deletes it
// when cancelled; nothing is sent by itself.
TEST_F(RecordingServiceTest, ALostMicrophoneKeepsWhatWasCapturedUntilTheUserChooses)
{
    // Both choices run on the same service, so the second round also shows that a new recording
    // can start after an interrupted one was sent.
    for (const bool send : {true, false}) {
        QSignalSpy interrupted(&service(), &VoiceRecordingService::recordingInterrupted);
        QSignalSpy failed(&service(), &VoiceRecordingService::recordingFailed);
        ASSERT_TRUE(runTask(service().startRecording()));
        const QString path = *service().currentPath();
        ASSERT_TRUE(waitUntil([&] { return service().amplitudeHistory().size() >= 3; }));
        m_recorder->failNow();
        // Checked without waiting: the signal has to be emitted during failNow() itself.
        EXPECT_EQ(interrupted.size(), 1);
        EXPECT_TRUE(failed.isEmpty());
        // The service still counts as recording although the device is gone. That is what refuses
        // a new start and keeps the captured file until stop or cancel is called.
        EXPECT_TRUE(service().isRecording()) << "it waits for the user";
        EXPECT_TRUE(service().isInterrupted());
        EXPECT_TRUE(QFileInfo::exists(path));
        EXPECT_FALSE(runTask(service().startRecording())) << "no second recording meanwhile";
        if (send) {
            EXPECT_EQ(runTask(service().stopRecording()), path);
            EXPECT_TRUE(QFileInfo::exists(path));
        } else {
            runTask(service().cancelRecording());
            EXPECT_FALSE(QFileInfo::exists(path));
        }
        EXPECT_FALSE(service().isRecording());
        EXPECT_FALSE(service().isInterrupted());
        EXPECT_EQ(m_recorder->stops, 0) << "the lost device is not asked again";
    }
}

TEST_F(RecordingServiceTest, ALostMicrophoneThatKeptNothingEndsTheRecording)
{
    QSignalSpy failed(&service(), &VoiceRecordingService::recordingFailed);
    QSignalSpy state(&service(), &VoiceRecordingService::recordingStateChanged);
    ASSERT_TRUE(runTask(service().startRecording()));
    const QString path = *service().currentPath();
    // With false the recorder keeps nothing of the recording. There is nothing to choose about, so
    // the service reports a failure and ends at once, without waiting for the user.
    m_recorder->failNow(false);
    EXPECT_EQ(failed.size(), 1);
    EXPECT_FALSE(service().isRecording());
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(state.last().first().toBool(), false);
    EXPECT_TRUE(runTask(service().startRecording())); // and it records again
}

// A file the recorder could not finish is removed, the stop answers none and
// says why.
TEST_F(RecordingServiceTest, AFailedFinishRemovesTheFileAndSaysWhy)
{
    ASSERT_TRUE(runTask(service().startRecording()));
    const QString path = *service().currentPath();
    m_recorder->failStop = true;
    EXPECT_EQ(runTask(service().stopRecording()), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(service().lastStopError(), QStringLiteral("The disk is full"));
    EXPECT_FALSE(service().isRecording());
    // Looks at the whole folder and not just the known path, so a leftover under another name
    // would show up too.
    EXPECT_TRUE(QDir(m_dir.filePath(QStringLiteral("voice_messages"))).entryList(QDir::Files).isEmpty());
    // A later stop that succeeds has to clear the old reason, or it would seem to belong to the
    // new recording.
    m_recorder->failStop = false;
    ASSERT_TRUE(runTask(service().startRecording()));
    EXPECT_TRUE(runTask(service().stopRecording()).has_value());
    EXPECT_EQ(service().lastStopError(), QString());
}

// Starting a recording stops a voice note that plays, so it does not bleed in.
TEST_F(RecordingServiceTest, StartingARecordingStopsAPlayingNote)
{
    const auto playback = std::make_shared<ScriptedPlayback>();
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioPlayback>(playback);
    VoiceMessageManager& manager = VoiceMessageManager::instance();
    manager.resetForTesting();
    const QString note = m_dir.filePath(QStringLiteral("note.m4a"));
    ASSERT_TRUE(writeVoiceNoteStub(note));
    QList<VoiceMessageState> events;
    const auto c = QObject::connect(&manager, &VoiceMessageManager::stateChanged,
                                    [&](const VoiceMessageState& e) { events << e; });
    runTask(manager.playMessage(QStringLiteral("A"), note));
    // Makes sure the note really plays; otherwise the missing player further down would prove
    // nothing.
    ASSERT_TRUE(manager.isPlaying());
    // Nothing here stops the note directly, so the "stopped" event for A can only come from the
    // start of the recording.
    ASSERT_TRUE(runTask(service().startRecording()));
    EXPECT_FALSE(manager.hasPlayer());
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.last().type, VoiceMessageStateType::stopped);
    EXPECT_EQ(events.last().messageId, QStringLiteral("A"));
    QObject::disconnect(c);
    // The manager is shared with the other tests, so it is reset while the playback service is
    // still registered.
    manager.resetForTesting();
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioPlayback>();
}
