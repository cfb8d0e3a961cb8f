#include "platform/platform_error.h"
#include "plugins/media_loader/lazy_media_services.h"
#include "tests/support/pulse_audio_environment.h"
#include "tests/support/wait.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using yorv::plugins::LazyAudioRecorder;
using yorv::plugins::MediaModule;
using yorv::test::PulseAudioServer;
using yorv::test::waitUntil;

yorv::test::PulseAudioEnvironment* pulse = yorv::test::addPulseAudioEnvironment();

std::shared_ptr<MediaModule> builtModule()
{
    const QString build = qEnvironmentVariable("YORV_BUILD_DIR", QStringLiteral(YORV_BUILD_DIR));
    return std::make_shared<MediaModule>(build + QStringLiteral("/data/media.so"));
}

bool soundArrived(LazyAudioRecorder& recorder)
{
    return std::isfinite(recorder.takePeakDbfs());
}

TEST(LazyAudioRecorder, RecordsThroughTheModuleAndRelaysItsFailure)
{
    QTemporaryDir dir;
    const auto module = builtModule();
    LazyAudioRecorder recorder(module);
    QSignalSpy failed(&recorder, &yorv::platform::AudioRecorder::failed);
    EXPECT_FALSE(module->isLoaded()); // asking for permission loads nothing
    ASSERT_TRUE(recorder.hasPermission());

    const QString first = dir.filePath(QStringLiteral("first.m4a"));
    recorder.start({}, first);
    EXPECT_TRUE(module->isLoaded());
    EXPECT_TRUE(recorder.isRecording());
    ASSERT_TRUE(waitUntil([&] { return soundArrived(recorder); }));
    EXPECT_EQ(recorder.stop(), first);
    EXPECT_GT(QFileInfo(first).size(), 0);
    EXPECT_FALSE(recorder.isRecording());

    // The device going away mid-recording reaches the stand-in's listeners.
    recorder.start({}, dir.filePath(QStringLiteral("cut.m4a")));
    ASSERT_TRUE(waitUntil([&] { return soundArrived(recorder); }));
    pulse->server.removeAllSources();
    ASSERT_TRUE(waitUntil([&] { return !failed.isEmpty(); }));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.stop(), std::nullopt);
}

} // namespace
