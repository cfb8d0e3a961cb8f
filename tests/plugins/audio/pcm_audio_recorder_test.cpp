/*
 * Records from a PulseAudio test server with PcmAudioRecorder and probes the AAC files it leaves.
 * A recording runs from start() to stop(), which returns the path, and takePeakDbfs() gives the
 * level meanwhile. The tests also cover a second start, a path that cannot be written and an input
 * that disappears. All of them share one server, and the last test removes its sources, so the
 * order of the tests matters.
 */
#include "platform/platform_error.h"
#include "plugins/audio_recorder/pcm_audio_recorder.h"
#include "tests/support/media_probe.h"
#include "tests/support/pulse_audio_environment.h"
#include "tests/support/wait.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using yorv::plugins::PcmAudioRecorder;
using namespace yorv::test;

namespace {

// Registered while globals are initialised, before any test runs. The pointer is kept because the
// last test needs the server to remove its sources.
yorv::test::PulseAudioEnvironment* pulse = yorv::test::addPulseAudioEnvironment();

// Waits until the clock has passed the time; the recording itself is what
// the test then looks at.
void recordFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    waitUntil([&] { return clock.elapsed() >= ms; });
}

} // namespace

TEST(PcmAudioRecorder, RecordsTheSineSourceIntoAnAacFileWithALevel)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("voice_1.m4a"));
    PcmAudioRecorder recorder;
    EXPECT_THROW(recorder.takePeakDbfs(), yorv::platform::PlatformError);
    recorder.start({}, path);
    EXPECT_TRUE(recorder.isRecording());
    // Minus infinity is silence in dBFS, so any real reading replaces it. The loudest reading is
    // kept because the first ones may come before any sound. The limit of -30 dBFS is an amplitude
    // of about 0.03 of full scale.
    double level = -INFINITY;
    ASSERT_TRUE(waitUntil([&] {
        level = std::max(level, recorder.takePeakDbfs());
        return level > -30;
    }));
    // Counted from the moment sound was heard. The 1.5 s leave 0.3 s to spare over the 1.2 s asked
    // for below.
    recordFor(1500);
    const std::optional<QString> written = recorder.stop();
    ASSERT_EQ(written, path);
    EXPECT_FALSE(recorder.isRecording());
    const AudioProbe probe = probeAudio(path);
    ASSERT_TRUE(probe.error.isEmpty()) << probe.error.toStdString();
    EXPECT_EQ(probe.codec, QStringLiteral("aac"));
    EXPECT_EQ(probe.sampleRate, 44100);
    EXPECT_EQ(probe.channels, 1);
    EXPECT_GT(probe.durationSeconds, 1.2);
    EXPECT_GT(probe.peak, 0.05); // the sine, not silence
    // With nothing being recorded, stop() returns no path and does not throw, so calling it twice
    // is allowed.
    EXPECT_EQ(recorder.stop(), std::nullopt);
}

TEST(PcmAudioRecorder, ASecondStartIsRefusedAndTheFirstGoesOn)
{
    QTemporaryDir dir;
    PcmAudioRecorder recorder;
    recorder.start({}, dir.filePath(QStringLiteral("a.m4a")));
    EXPECT_THROW(recorder.start({}, dir.filePath(QStringLiteral("b.m4a"))), yorv::platform::PlatformError);
    // The refusal must come before the second file is created, or an empty file would be left
    // behind.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("b.m4a"))));
    recordFor(300);
    EXPECT_EQ(recorder.stop(), dir.filePath(QStringLiteral("a.m4a")));
}

TEST(PcmAudioRecorder, AnUnwritableFileFailsTheStartAndLeavesTheMicrophoneClosed)
{
    QTemporaryDir dir;
    PcmAudioRecorder recorder;
    // Here the parent folders do not exist. A failed start must leave the recorder idle, which the
    // second start below depends on.
    EXPECT_THROW(recorder.start({}, dir.filePath(QStringLiteral("no/such/folder.m4a"))),
                 yorv::platform::PlatformError);
    EXPECT_FALSE(recorder.isRecording());
    // It still records afterwards.
    recorder.start({}, dir.filePath(QStringLiteral("ok.m4a")));
    EXPECT_TRUE(recorder.isRecording());
    recorder.stop();
}

// Last: it takes the sources away from the shared server.
// What was captured before the input went is finished into a playable file.
TEST(PcmAudioRecorderZ, AnInputThatGoesAwayMidRecordingEndsItKeepingWhatItCapturedAndNoInputFailsTheStart)
{
    QTemporaryDir dir;
    PcmAudioRecorder recorder;
    QSignalSpy failed(&recorder, &yorv::platform::AudioRecorder::failed);
    const QString cut = dir.filePath(QStringLiteral("cut.m4a"));
    recorder.start({}, cut);
    double level = -INFINITY;
    ASSERT_TRUE(waitUntil([&] {
        level = std::max(level, recorder.takePeakDbfs());
        return level > -30;
    }));
    recordFor(600);
    // Removing the sources while recording stands for a microphone being unplugged. The recorder
    // notices in its own time, hence the wait for its signal.
    pulse->server.removeAllSources();
    ASSERT_TRUE(waitUntil([&] { return !failed.isEmpty(); }));
    EXPECT_FALSE(recorder.isRecording());
    // The second argument of failed() is the path of the file that was kept, so a listener can
    // still use the recording.
    EXPECT_EQ(failed.first().value(1).toString(), cut);
    const AudioProbe probe = probeAudio(cut);
    ASSERT_TRUE(probe.error.isEmpty()) << probe.error.toStdString();
    EXPECT_EQ(probe.codec, QStringLiteral("aac"));
    EXPECT_GT(probe.durationSeconds, 0.3);
    EXPECT_GT(probe.peak, 0.05);
    // The recording had already ended by itself, so there is no path left for stop() to return.
    EXPECT_EQ(recorder.stop(), std::nullopt);

    // The loss of the sources may not have reached a new start() at once. A start that still
    // succeeds is stopped again and retried, and only a PlatformError ends the wait.
    ASSERT_TRUE(waitUntil([&] {
        try {
            recorder.start({}, dir.filePath(QStringLiteral("none.m4a")));
            recorder.stop();
            return false;
        } catch (const yorv::platform::PlatformError&) {
            return true;
        }
    }));
    EXPECT_FALSE(recorder.isRecording());
}
