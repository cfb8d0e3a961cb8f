// Video tool benchmarks, each against a baseline measured in the same run:
//  - compressing a 10 s 720p clip in process vs the ffmpeg command line with
//    the same settings (ratio, aim within 1.1);
//  - a thumbnail (the frame at 1 s, scaled, JPEG) vs decoding the first
//    frame of the same clip with FFmpeg alone (ratio).

#include "plugins/video_tools/av_handles.h"
#include "plugins/video_tools/ffmpeg_video_tools.h"
#include "tests/support/media_fixtures.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;
namespace av = yorv::plugins::av;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The member order matters: path is initialised from dir, so dir has to be declared first. The
// constructor then writes 300 frames, 10 s at 30 a second. The clip is deleted together with its
// folder.
struct Clip {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("clip.mp4"));
    Clip() { yorv::test::writeTestVideo(path, {.width = 1280, .height = 720, .seconds = 10.0, .framesPerSecond = 30, .h264 = true}); }
};

// Made at the first call and shared by both benchmarks. Each of them calls this for its output
// path before its timed loop, so the making of the clip is never measured.
const Clip& clip()
{
    static const Clip instance;
    return instance;
}

// Gives the wall time including the start of the process, or 0.0 when ffmpeg is not installed or
// reports failure. The scale and rate limits match the in-process call: height 480 at 500 kbit/s,
// where -2 derives an even width, 854 for a 1280x720 source.
double commandLineSeconds(const QString& source, const QString& output)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        return 0.0;
    const QStringList arguments{"-loglevel", "error", "-i", source, "-vf", "scale=-2:480,fps=30",
                                "-c:v", "libx264", "-preset", "medium", "-crf", "28",
                                "-b:v", "500k", "-maxrate", "500k", "-bufsize", "1000k",
                                "-c:a", "aac", "-b:a", "64k", "-ar", "22050", "-ac", "1",
                                "-movflags", "+faststart", "-y", output};
    QProcess process;
    const auto start = Clock::now();
    process.start(ffmpeg, arguments);
    // Waits without a limit; the default of 30 s could end the wait in the middle of an encode.
    process.waitForFinished(-1);
    return process.exitCode() == 0 ? secondsSince(start) : 0.0;
}

void BM_CompressClip(benchmark::State& state)
{
    const yorv::plugins::FfmpegVideoTools tools;
    const std::atomic_bool cancelled{false};
    const QString output = clip().dir.filePath(QStringLiteral("out.mp4"));
    double ours = 0, bare = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        tools.compress(clip().path, output, {.targetHeight = 480, .videoKbps = 500}, {}, cancelled);
        const double took = secondsSince(start);
        ours += took;
        bare += commandLineSeconds(clip().path, clip().dir.filePath(QStringLiteral("cli.mp4")));
        // Reports the in-process time alone. The command line run sits in the same loop and would
        // otherwise be added to the benchmark's time, which is why UseManualTime is set below.
        state.SetIterationTime(took);
    }
    state.counters["in_process_s"] = ours / double(state.iterations());
    state.counters["ffmpeg_cli_s"] = bare / double(state.iterations());
    // A sum of 0 means no command line run gave a time, and the ratio is then reported as 0
    // instead of dividing by zero.
    state.counters["ratio"] = bare > 0 ? ours / bare : 0.0;
}
BENCHMARK(BM_CompressClip)->Iterations(3)->Unit(benchmark::kSecond)->UseManualTime();

// Times opening, probing and decoding up to the first frame. The closing is left out, because the
// return value is computed before the handles are destroyed.
double firstFrameSeconds(const QString& path)
{
    const auto start = Clock::now();
    av::Input input = av::openLocalInput(path);
    const AVStream& stream = av::requireVideoStream(*input);
    av::Codec decoder = av::openDecoder(stream);
    av::Packet packet = av::makePacket();
    av::Frame frame = av::makeFrame();
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == stream.index)
            avcodec_send_packet(decoder.get(), packet.get());
        // The decoder keeps its own reference to the data it needs, so the packet is released here
        // for the next read, also when it belongs to another stream.
        av_packet_unref(packet.get());
        // A negative result also means the decoder wants more packets before it can give a frame,
        // so the loop simply reads on.
        if (avcodec_receive_frame(decoder.get(), frame.get()) >= 0)
            break;
    }
    return secondsSince(start);
}

void BM_Thumbnail(benchmark::State& state)
{
    const yorv::plugins::FfmpegVideoTools tools;
    const QString jpeg = clip().dir.filePath(QStringLiteral("thumb.jpg"));
    double ours = 0, bare = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        tools.createThumbnail(clip().path, jpeg, {});
        const double took = secondsSince(start);
        ours += took;
        bare += firstFrameSeconds(clip().path);
        state.SetIterationTime(took);
    }
    // Sums are in seconds, so 0.8 s over 20 passes is shown as 40 ms.
    state.counters["thumbnail_ms"] = 1000.0 * ours / double(state.iterations());
    state.counters["first_frame_ms"] = 1000.0 * bare / double(state.iterations());
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_Thumbnail)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
