/*
 * Records through the real PcmAudioRecorder and checks both the signals sent on the way and the
 * finished file. The test registers the recorder, starts VoiceRecordingService, waits until its
 * duration reaches three seconds, stops it and probes the file at the returned path. The sound
 * comes from the PulseAudio environment, which has to be added before the tests run.
 */
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/audio_recorder/pcm_audio_recorder.h"
#include "services/media/voice_recording_service.h"
#include "tests/support/media_probe.h"
#include "tests/support/pulse_audio_environment.h"
#include "tests/support/wait.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using namespace yorv::test;
using ms = std::chrono::milliseconds;

namespace {

// The initializer does the work: it runs before main, so the environment is in place when the
// tests start. The pointer itself is not read.
[[maybe_unused]] yorv::test::PulseAudioEnvironment* pulse = yorv::test::addPulseAudioEnvironment();

} // namespace

// The real recorder on the sine source: three seconds become a 3 s AAC file
// whose waveform is not flat.
TEST(VoiceRecordingWithSine, RecordsAThreeSecondNote)
{
    QTemporaryDir dir;
    yorv::platform::AppFolders::setOverride(dir.path());
    yorv::platform::PlatformRegistry::instance().provide<yorv::platform::AudioRecorder>(
        std::make_shared<yorv::plugins::PcmAudioRecorder>());
    VoiceRecordingService& service = VoiceRecordingService::instance();
    QList<ms> durations;
    QList<double> bars;
    const auto c1 = QObject::connect(&service, &VoiceRecordingService::durationChanged, [&](ms d) { durations << d; });
    const auto c2 = QObject::connect(&service, &VoiceRecordingService::waveformChanged,
                                     [&](const QList<double>& w) { bars = w; });
    ASSERT_TRUE(runTask(service.startRecording()));
    ASSERT_TRUE(waitUntil([&] { return !durations.isEmpty() && durations.last() >= ms(3000); }));
    const std::optional<QString> path = runTask(service.stopRecording());
    ASSERT_TRUE(path);
    EXPECT_FALSE(service.isRecording());
    // The duration moves in whole seconds. Only the first three values are compared, since another
    // tick may come in before the stop takes effect.
    EXPECT_EQ(durations.mid(0, 3), (QList<ms>{ms(1000), ms(2000), ms(3000)}));

    const AudioProbe probe = probeAudio(*path);
    ASSERT_TRUE(probe.error.isEmpty()) << probe.error.toStdString();
    EXPECT_EQ(probe.codec, QStringLiteral("aac"));
    EXPECT_EQ(probe.channels, 1);
    EXPECT_EQ(probe.sampleRate, 44100);
    // The tolerance covers the time between the last tick and the actual stop.
    EXPECT_NEAR(probe.durationSeconds, 3.0, 0.35);
    EXPECT_GT(probe.peak, 0.05);

    // With a bar every tenth of a second, three seconds give about 30 bars; 28 leaves room for
    // timing.
    ASSERT_GE(bars.size(), 28);
    const auto [low, high] = std::minmax_element(bars.cbegin(), bars.cend());
    EXPECT_GT(*high, 0.5) << "the sine is loud";
    // The sine's level is steady, but the first bar (before any sample) and
    // the jitter make it more than one value: not a flat line of silence.
    EXPECT_GT(*high - *low, 0.005);
    // More than half of the bars must be high, so one loud bar among quiet ones is not enough.
    EXPECT_GT(std::count_if(bars.cbegin(), bars.cend(), [](double b) { return b > 0.5; }), bars.size() / 2);
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    yorv::platform::PlatformRegistry::instance().remove<yorv::platform::AudioRecorder>();
}
