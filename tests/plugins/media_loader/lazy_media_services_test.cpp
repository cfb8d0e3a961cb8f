#include "plugins/media_loader/lazy_media_services.h"

#include "platform/platform_error.h"
#include "tests/support/build_paths.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yorv::plugins {
namespace {

using platform::PlatformError;

QString builtModule()
{
    const QString build = yorv::test::buildDir();
    return build + QStringLiteral("/data/media.so");
}

// Every service built on a module that is not there, or not a module.
class UnloadableModuleTest : public ::testing::TestWithParam<const char*> {
protected:
    // Lays out the two cases: "not a library" puts a text file at the module's path, "missing"
    // leaves the path empty, so the load fails once over the contents and once over the absence.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("media.so"));
        if (QLatin1String(GetParam()) == QLatin1String("not a library")) {
            QFile file(m_path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("not a shared object");
        }
        // Made anew for each test because a module remembers a failed load; with a shared one, an
        // earlier test's failure would answer here.
        m_module = std::make_shared<MediaModule>(m_path);
    }

    // What every failure must say: why, and which file.
    void expectReason(const QString& reason) const
    {
        EXPECT_TRUE(reason.contains(QLatin1String("media module"))) << reason.toStdString();
        EXPECT_TRUE(reason.contains(m_path)) << reason.toStdString();
    }

    QTemporaryDir m_dir;
    QString m_path;
    std::shared_ptr<MediaModule> m_module;
};

TEST_P(UnloadableModuleTest, AVoicePlayerReportsFailedWithTheReason)
{
    LazyAudioPlayback playback(m_module);
    auto player = playback.createPlayer();
    // Making the player succeeds although the module cannot load; the failure is kept for play,
    // which has a signal to report it.
    ASSERT_NE(player, nullptr);
    // Watched from before play, so a failure is caught whether it comes inside the call or later
    // from the event loop.
    QSignalSpy failed(player.get(), &platform::AudioPlayer::failed);
    player->play(m_dir.filePath(QStringLiteral("note.m4a")));
    // A rate set while the load is pending must not cause a failure of its own: the wait below
    // needs a count of exactly one, so two signals arriving together would time out.
    player->setRate(1.5);
    ASSERT_TRUE(test::waitUntil([&] { return failed.count() == 1; }));
    expectReason(failed.first().first().toString());
    // Once the load has failed, a new player says so at its first play.
    auto second = playback.createPlayer();
    QSignalSpy secondFailed(second.get(), &platform::AudioPlayer::failed);
    second->play(m_dir.filePath(QStringLiteral("note.m4a")));
    // Nothing is waited for here, so the signal has to come from inside play itself.
    EXPECT_EQ(secondFailed.count(), 1);
    // Stopping and disposing must work on a player that never got a real one behind it, and it
    // must still end as disposed.
    player->stop();
    player->dispose();
    EXPECT_EQ(player->state(), platform::AudioPlayer::State::disposed);
    EXPECT_FALSE(m_module->isLoaded());
}

TEST_P(UnloadableModuleTest, AVideoPlayerFailsItsOpenAndStartUpSaysWhatIsMissing)
{
    // With the system's search roots libmpv is expected to be found, so what initialize reports
    // depends on the module's file alone. It looks for that file without loading it: the text file
    // passes this check and fails only at open.
    LazyVideoPlayback playback(m_module, LibrarySearchRoots::system());
    if (QLatin1String(GetParam()) == QLatin1String("missing"))
        expectReason(playback.initialize());
    else
        EXPECT_EQ(playback.initialize(), QString()); // found; loading it is not start-up's business
    auto player = playback.createPlayer();
    QSignalSpy failed(player.get(), &platform::VideoPlayer::failed);
    player->open(m_dir.filePath(QStringLiteral("clip.mp4")), false);
    ASSERT_TRUE(test::waitUntil([&] { return failed.count() == 1; }));
    expectReason(failed.first().first().toString());
    EXPECT_EQ(player->state(), platform::VideoPlayer::State::failed);
    player->dispose();
}

TEST_P(UnloadableModuleTest, VideoToolsFailAsOnABadFileAndWriteNothing)
{
    const LazyVideoTools tools(m_module);
    const QString video = m_dir.filePath(QStringLiteral("clip.mp4"));
    const QString output = m_dir.filePath(QStringLiteral("out.jpg"));
    // Stays false throughout, so compress can end here only by failing, not by being cancelled.
    std::atomic_bool cancelled{false};
    // The tools have no signal for a failure, so each call has to throw the reason itself; one
    // loop then checks them alike.
    const std::function<void()> calls[] = {
        [&] { tools.probe(video); },
        [&] { tools.createThumbnail(video, output, {}); },
        [&] { tools.compress(video, output, {}, [](double) {}, cancelled); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const PlatformError& error) {
            expectReason(QString::fromStdString(error.what()));
        }
    }
    // Thumbnail and compression were both given this path, and neither may leave even an empty
    // file there.
    EXPECT_FALSE(QFileInfo::exists(output));
}

TEST_P(UnloadableModuleTest, ARecorderFailsItsStartAndStaysIdle)
{
    LazyAudioRecorder recorder(m_module);
    // Permission is answered without the module, so it is granted even where no recording can
    // start.
    EXPECT_TRUE(recorder.hasPermission());
    try {
        recorder.start({}, m_dir.filePath(QStringLiteral("voice.m4a")));
        ADD_FAILURE() << "the start did not fail";
    } catch (const PlatformError& error) {
        expectReason(QString::fromStdString(error.what()));
    }
    EXPECT_FALSE(recorder.isRecording());
    // Stopping an idle recorder gives no path and no error, whereas asking it for a peak throws.
    EXPECT_EQ(recorder.stop(), std::nullopt);
    EXPECT_THROW(recorder.takePeakDbfs(), PlatformError);
    // A second try answers the same, without loading again.
    EXPECT_THROW(recorder.start({}, m_dir.filePath(QStringLiteral("voice.m4a"))), PlatformError);
    // Both failed starts named this file, so it also shows that a start creates nothing before the
    // module is there.
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath(QStringLiteral("voice.m4a"))));
}

TEST_P(UnloadableModuleTest, TheCameraListsNoneAndMakesNoCapture)
{
    LazyCamera camera(m_module);
    // A yes-or-no answer has no room for a reason, so a failed load counts as having no camera;
    // createCapture is the call that passes the reason on.
    EXPECT_FALSE(camera.hasCamera());
    try {
        camera.createCapture(platform::CameraCapture::Mode::Photo);
        ADD_FAILURE() << "a capture was made";
    } catch (const PlatformError& error) {
        expectReason(QString::fromStdString(error.what()));
    }
}

// Test names may not contain spaces, so the parameter's first letter picks one: the m of "missing"
// gives Missing, the n of "not a library" gives NotALibrary. A further parameter needs a branch of
// its own, as names must not repeat.
INSTANTIATE_TEST_SUITE_P(MediaModule, UnloadableModuleTest, ::testing::Values("missing", "not a library"),
                         [](const auto& info) { return std::string(info.param[0] == 'm' ? "Missing" : "NotALibrary"); });

TEST(BuiltMediaModule, LoadsOnceForThreadsAskingAtOnceAndItsToolsWork)
{
    const auto module = std::make_shared<MediaModule>(builtModule());
    EXPECT_FALSE(module->isLoaded());
    // Each thread writes its own element, so no lock is needed, but the vector must keep its size
    // while the threads hold references into it.
    std::vector<const MediaServices*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&module, &slot] { slot = module->services(nullptr); });
    // The joins make the threads' writes visible here, so the slots may be read only after them.
    for (auto& thread : threads)
        thread.join();
    // Eight null slots would also be equal to one another, so null is ruled out before the
    // comparison.
    ASSERT_NE(seen.front(), nullptr);
    for (const MediaServices* services : seen)
        EXPECT_EQ(services, seen.front());
    EXPECT_TRUE(module->isLoaded());

    // The stand-in forwards to the module's tools.
    QTemporaryDir dir;
    const QString video = dir.filePath(QStringLiteral("clip.mp4"));
    test::writeTestVideo(video, {.width = 160, .height = 120, .seconds = 1.0});
    const auto info = LazyVideoTools(module).probe(video);
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.height, 120);
    // The module is loaded by now, so this failure comes from the tool and the absent file, and it
    // must still arrive as a PlatformError.
    EXPECT_THROW(LazyVideoTools(module).probe(dir.filePath(QStringLiteral("absent.mp4"))), PlatformError);

    // The camera is the module's: on a machine without one it lists none,
    // and a capture made anyway says so when it starts.
    LazyCamera camera(module);
    // Compared with the module's own answer instead of a fixed value, so the check holds with or
    // without a camera.
    EXPECT_EQ(camera.hasCamera(), seen.front()->camera->hasCamera());
    // Skipped where a camera exists, so that the test does not start a capture on a real device.
    if (!camera.hasCamera()) {
        auto capture = camera.createCapture(platform::CameraCapture::Mode::Video);
        ASSERT_NE(capture, nullptr);
        EXPECT_THROW(capture->start(), PlatformError);
    }
}

// Players made before the module has loaded; mpv plays without sound.
class DeferredPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the test makes a player and removed in TearDown, so that later tests in the
        // same process do not inherit it.
        qputenv("YORV_MPV_AO", "null");
        ASSERT_TRUE(m_dir.isValid());
    }
    void TearDown() override { qunsetenv("YORV_MPV_AO"); }

    QTemporaryDir m_dir;
    // A module object of its own: its load has not been tried yet.
    std::shared_ptr<MediaModule> m_module = std::make_shared<MediaModule>(builtModule());
};

TEST_F(DeferredPlayerTest, AVoiceNoteAskedForBeforeTheModuleLoadedPlaysToItsEnd)
{
    const QString tone = m_dir.filePath(QStringLiteral("tone.m4a"));
    test::writeTestTone(tone, 0.6);
    LazyAudioPlayback playback(m_module);
    auto player = playback.createPlayer();
    QSignalSpy states(player.get(), &platform::AudioPlayer::stateChanged);
    QSignalSpy durations(player.get(), &platform::AudioPlayer::durationChanged);
    player->play(tone);
    player->setRate(2.0);
    // No events have been processed since play, so even a quick load has not had its turn to
    // change the state.
    EXPECT_EQ(player->state(), platform::AudioPlayer::State::stopped); // the module is still loading
    ASSERT_TRUE(test::waitUntil([&] { return player->state() == platform::AudioPlayer::State::completed; }))
        << static_cast<int>(player->state());
    EXPECT_TRUE(m_module->isLoaded());
    ASSERT_FALSE(durations.isEmpty());
    // The tone lasts 0.6 s, so 500 to 700 ms pass. The duration is that of the file, not the 300
    // ms it takes to play at double rate.
    EXPECT_NEAR(durations.last().first().toLongLong(), 600, 100);
    // The wait for the module is not reported as a state: the first change is playing, unlike a
    // video player, which reports loading at once.
    EXPECT_EQ(states.first().first().value<platform::AudioPlayer::State>(), platform::AudioPlayer::State::playing);
    player->dispose();
}

TEST_F(DeferredPlayerTest, APlayerDisposedWhileTheModuleLoadsReportsNothingMore)
{
    LazyAudioPlayback audio(m_module);
    LazyVideoPlayback video(m_module, LibrarySearchRoots::system());
    auto voice = audio.createPlayer();
    auto clip = video.createPlayer();
    QSignalSpy voiceStates(voice.get(), &platform::AudioPlayer::stateChanged);
    QSignalSpy clipStates(clip.get(), &platform::VideoPlayer::stateChanged);
    // Neither file exists, so a disposed player that still passed its request on could report a
    // failure and upset the counts below.
    voice->play(m_dir.filePath(QStringLiteral("absent.m4a")));
    clip->open(m_dir.filePath(QStringLiteral("absent.mp4")), false);
    voice->dispose();
    clip->dispose();
    // Every load has finished and handed its result to the players' thread.
    QThreadPool::globalInstance()->waitForDone();
    // An idle pool is not enough: results wait as events for this thread, and without this call a
    // late signal would be missed by the counts.
    QCoreApplication::processEvents();
    ASSERT_TRUE(m_module->isLoaded());
    // One change means the voice player went straight to disposed, since play reports no state
    // while the module loads.
    ASSERT_EQ(voiceStates.count(), 1);
    EXPECT_EQ(voiceStates.first().first().value<platform::AudioPlayer::State>(), platform::AudioPlayer::State::disposed);
    ASSERT_EQ(clipStates.count(), 2); // loading, then disposed
    EXPECT_EQ(clipStates.last().first().value<platform::VideoPlayer::State>(), platform::VideoPlayer::State::disposed);
    EXPECT_EQ(clip->state(), platform::VideoPlayer::State::disposed);
}

TEST_F(DeferredPlayerTest, AVideoOpenedBeforeTheModuleLoadedShowsItsFramesOnce)
{
    const QString path = m_dir.filePath(QStringLiteral("clip.mp4"));
    test::writeTestVideo(path, {.width = 160, .height = 120, .seconds = 1.0});
    LazyVideoPlayback playback(m_module, LibrarySearchRoots::system());
    auto player = playback.createPlayer();
    QSignalSpy states(player.get(), &platform::VideoPlayer::stateChanged);
    QSignalSpy opened(player.get(), &platform::VideoPlayer::opened);
    QSignalSpy ended(player.get(), &platform::VideoPlayer::ended);
    player->open(path, false);
    EXPECT_EQ(player->state(), platform::VideoPlayer::State::loading);
    ASSERT_TRUE(test::waitUntil([&] { return !ended.isEmpty(); }));
    EXPECT_EQ(opened.count(), 1);
    EXPECT_EQ(player->videoSize(), QSize(160, 120));
    // The frame must still be readable after the video has ended, not just while it plays.
    EXPECT_FALSE(player->currentFrame().isNull());
    const auto loading = std::count_if(states.cbegin(), states.cend(), [](const QList<QVariant>& signal) {
        return signal.first().value<platform::VideoPlayer::State>() == platform::VideoPlayer::State::loading;
    });
    EXPECT_EQ(loading, 1);
    player->dispose();
}

// Asking for the module while its load runs never waits for the load: the
// answer comes once it is over, to everyone who asked.
TEST(HeldMediaModule, AskingWhileItLoadsNeverWaitsForTheLoad)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("hold")));
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    // Must be set before the load starts: the library's initialiser looks for it once and does not
    // wait when it is absent.
    qputenv("YORV_HELD_MODULE_FIFO", fifo);
    auto module = std::make_shared<MediaModule>(QStringLiteral(YORV_HELD_MODULE));
    QObject context;
    QStringList errors;
    // Used for both requests: the held library has no module entry, so each must get null services
    // and an error.
    const auto keepError = [&errors](const MediaServices* services, const QString& error) {
        EXPECT_EQ(services, nullptr);
        errors << error;
    };

    module->whenLoaded(&context, keepError);
    // The pipe has its reader once the load is inside the library's initialiser.
    int writer = -1;
    // A non-blocking open for writing fails while nobody has the pipe open for reading, so the
    // first success proves the initialiser is running. A blocking open would hang the test if the
    // load never got that far.
    ASSERT_TRUE(test::waitUntil([&] {
        writer = open(fifo.constData(), O_WRONLY | O_NONBLOCK);
        return writer >= 0;
    }));
    // From here the load is held until the byte is written or the 30 s run out. This same thread
    // writes the byte further down, so a whenLoaded that waited for the load would return only
    // after that limit.
    EXPECT_FALSE(module->isLoaded());
    module->whenLoaded(&context, keepError);
    EXPECT_TRUE(errors.isEmpty());

    ASSERT_EQ(write(writer, "x", 1), 1);
    // A byte already in the pipe outlives the writer's close, so the reader still gets it.
    close(writer);
    ASSERT_TRUE(test::waitUntil([&] { return errors.size() == 2; }));
    EXPECT_TRUE(errors.first().contains(QLatin1String("has no entry"))) << errors.first().toStdString();
    EXPECT_EQ(errors.first(), errors.last());
    // Gives a surplus answer the time to arrive: the count must still be two once the pool is idle
    // and the waiting events have run.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(errors.size(), 2);
    qunsetenv("YORV_HELD_MODULE_FIFO");
}

TEST(BuiltMediaModule, StartUpNamesLibmpvWhenTheLoaderCannotFindIt)
{
    QTemporaryDir empty;
    // An empty folder serves as both lists and the configuration file does not exist, so no
    // library of the machine can be found through these roots.
    const LibrarySearchRoots nowhere{{empty.path()}, empty.filePath(QStringLiteral("ld.so.conf")), {empty.path()}};
    // The module's own file does exist, so the problem reported has to be the library it needs.
    LazyVideoPlayback playback(std::make_shared<MediaModule>(builtModule()), nowhere);
    const QString problem = playback.initialize();
    EXPECT_TRUE(problem.contains(QLatin1String("libmpv.so.2 was not found"))) << problem.toStdString();
    EXPECT_EQ(LazyVideoPlayback(std::make_shared<MediaModule>(builtModule()), LibrarySearchRoots::system()).initialize(),
              QString());
}

TEST(BuiltMediaModule, OneModuleObjectPerPath)
{
    // Users of one path get the same object and so share one load and its outcome. The other path
    // need not exist, as making an object loads nothing.
    EXPECT_EQ(MediaModule::shared(builtModule()), MediaModule::shared(builtModule()));
    EXPECT_NE(MediaModule::shared(builtModule()), MediaModule::shared(builtModule() + QStringLiteral(".other")));
}

} // namespace
} // namespace yorv::plugins
