#include "platform/platform_error.h"
#include "plugins/media_loader/lazy_media_services.h"
#include "tests/support/build_paths.h"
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
    const QString build = yorv::test::buildDir();
    return std::make_shared<MediaModule>(build + QStringLiteral("/data/media.so"));
}

bool soundArrived(LazyAudioRecorder& recorder)
{
    return std::isfinite(recorder.takePeakDbfs());
}

// Readying loads the module off the caller's thread; a start after it needs
// no load. A module that cannot load still fails at the start, with the
// loader's reason, and a recorder gone mid-load leaves nobody waiting.
TEST(LazyAudioRecorder, PrepareLoadsTheModuleAheadOfTheStart)
{
    QTemporaryDir dir;
    const auto module = builtModule();
    LazyAudioRecorder recorder(module);
    QFuture<void> ready = recorder.prepare();
    ASSERT_TRUE(waitUntil([&] { return ready.isFinished(); }));
    EXPECT_TRUE(module->isLoaded());
    EXPECT_TRUE(recorder.prepare().isFinished()); // nothing left to ready
    const QString path = dir.filePath(QStringLiteral("ready.m4a"));
    recorder.start({}, path);
    ASSERT_TRUE(waitUntil([&] { return soundArrived(recorder); }));
    EXPECT_EQ(recorder.stop(), path);

    const auto missing = std::make_shared<MediaModule>(dir.filePath(QStringLiteral("missing.so")));
    LazyAudioRecorder unloadable(missing);
    QFuture<void> tried = unloadable.prepare();
    ASSERT_TRUE(waitUntil([&] { return tried.isFinished(); }));
    try {
        unloadable.start({}, dir.filePath(QStringLiteral("never.m4a")));
        ADD_FAILURE() << "a start without the module must fail";
    } catch (const yorv::platform::PlatformError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("missing.so"))) << error.what();
    }

    QFuture<void> orphaned;
    {
        LazyAudioRecorder gone(builtModule());
        orphaned = gone.prepare();
    }
    ASSERT_TRUE(waitUntil([&] { return orphaned.isFinished(); }));
}

// Last in the file when run as one program: it takes the sources away.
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

    // The device going away mid-recording reaches the stand-in's listeners,
    // with the file that keeps what was captured.
    const QString cut = dir.filePath(QStringLiteral("cut.m4a"));
    recorder.start({}, cut);
    ASSERT_TRUE(waitUntil([&] { return soundArrived(recorder); }));
    pulse->server.removeAllSources();
    ASSERT_TRUE(waitUntil([&] { return !failed.isEmpty(); }));
    EXPECT_EQ(failed.first().value(1).toString(), cut);
    EXPECT_GT(QFileInfo(cut).size(), 0);
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.stop(), std::nullopt);
}

} // namespace
