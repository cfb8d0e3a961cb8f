// Voice notes: encoding 60 s of speech-band PCM into AAC .m4a with the
// recorder's writer against the ffmpeg command line with the same settings,
// and the recorder's CPU time per second of audio against a bare
// QAudioSource capture that only reads, both measured in the same run from
// a private PulseAudio server's sine input. Reported as ratios.
#include "bench/support/bench_support.h"
#include "plugins/audio_recorder/pcm_audio_recorder.h"
#include "plugins/media_encoding/aac_m4a_writer.h"
#include "tests/support/media_probe.h"
#include "tests/support/pulse_audio_server.h"
#include "tests/support/wait.h"

#include <QAudioFormat>
#include <QAudioSource>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace {

// One folder for all files of this program, made at first use and deleted when the process ends.
QTemporaryDir& scratch()
{
    static QTemporaryDir dir;
    return dir;
}

// Generated once and kept, so that no encoding pass pays for it. As 16-bit mono at 44100 Hz, the
// format the command line is told, a minute is 5292000 bytes.
const QByteArray& sixtySeconds()
{
    static const QByteArray pcm = yorv::test::sinePcm(60.0, 440, 0.4);
    return pcm;
}

QString pcmFile()
{
    const QString path = scratch().filePath(QStringLiteral("sixty.pcm"));
    // Written by the first call only. The file object closes at the end of this block, so the data
    // is flushed before the path is handed to another process.
    if (!QFile::exists(path)) {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(sixtySeconds());
    }
    return path;
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Takes a copy because nth_element reorders it. The list must not be empty. For an even count this
// is the upper of the two middle values: {3, 5} has index 1 and gives 5.
double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void encodeWithWriter()
{
    const QString out = scratch().filePath(QStringLiteral("ours.m4a"));
    QFile::remove(out);
    yorv::plugins::AacM4aWriter writer(out, {});
    const QByteArray& pcm = sixtySeconds();
    // In the recorder's own pieces: a tenth of a second at a time.
    constexpr qsizetype kChunk = 8820;
    // Walks the samples in even-sized pieces, so no 16-bit sample is split; the last piece is cut
    // to what is left. A minute of 5292000 bytes makes 600 writes.
    for (qsizetype at = 0; at < pcm.size(); at += kChunk) {
        const qsizetype bytes = std::min(kChunk, pcm.size() - at);
        writer.write({reinterpret_cast<const int16_t*>(pcm.constData() + at), static_cast<size_t>(bytes / 2)});
    }
    writer.finish();
}

void encodeWithFfmpegCommandLine()
{
    const QString out = scratch().filePath(QStringLiteral("cli.m4a"));
    QProcess ffmpeg;
    // Raw PCM has no header, so sample format, rate and channel count must come before -i, where
    // they describe the input.
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                  QStringLiteral("-f"), QStringLiteral("s16le"), QStringLiteral("-ar"), QStringLiteral("44100"),
                  QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-i"), pcmFile(), QStringLiteral("-c:a"),
                  QStringLiteral("aac"), QStringLiteral("-profile:a"), QStringLiteral("aac_low"), QStringLiteral("-b:a"),
                  QStringLiteral("64k"), out});
    ffmpeg.waitForFinished(120000);
}

void BM_EncodeSixtySecondNote(benchmark::State& state)
{
    // Creates the input file before any clock starts; the later call inside the command line run
    // then just finds it.
    pcmFile();
    std::vector<double> cli;
    // The baseline is measured ahead of the timed loop, so the framework's own time covers the
    // writer alone. Medians on both sides keep one slow run from shifting the ratio.
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        encodeWithFfmpegCommandLine();
        cli.push_back(seconds(start));
    }
    const double baseline = median(cli);
    std::vector<double> ours;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        encodeWithWriter();
        ours.push_back(seconds(start));
    }
    state.counters["ffmpeg_cli_s"] = baseline;
    state.counters["writer_s"] = median(ours);
    state.counters["ratio_vs_ffmpeg_cli"] = median(ours) / baseline;
}
BENCHMARK(BM_EncodeSixtySecondNote)->Iterations(3)->Unit(benchmark::kMillisecond);

// Counts the processor time of all threads of this process, so work done on background audio
// threads is included, while that of other processes such as the sound server is not.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Both captures last this long, and both divide their CPU time by it: 0.08 s used over 4 s is
// 0.02, shown as 20 ms per second.
constexpr int kRecordMs = 4000;

void runFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    // The limit lies 5 s beyond the wanted time, so normally the clock ends the wait and not the
    // limit.
    yorv::test::waitUntil([&] { return clock.elapsed() >= ms; }, std::chrono::milliseconds(ms + 5000));
}

// CPU seconds per second of audio of a bare capture that reads and drops.
double bareCaptureCpu()
{
    QAudioFormat format;
    format.setSampleRate(44100);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    QAudioSource source(QMediaDevices::defaultAudioInput(), format);
    // A tenth of a second: 4410 samples of 2 bytes.
    source.setBufferSize(8820);
    QIODevice* input = source.start();
    // The data has to be read even though it is dropped, or the buffer would fill and the capture
    // would no longer do its normal work. The device belongs to the source and must not be deleted
    // here.
    QObject::connect(input, &QIODevice::readyRead, [input] { input->readAll(); });
    const double before = processCpuSeconds();
    runFor(kRecordMs);
    const double used = processCpuSeconds() - before;
    source.stop();
    return used / (kRecordMs / 1000.0);
}

// The count begins before start() and ends after stop(), so it includes opening the recorder and
// finishing the file as well as the capture and encoding.
double recorderCpu()
{
    yorv::plugins::PcmAudioRecorder recorder;
    const double before = processCpuSeconds();
    recorder.start({}, scratch().filePath(QStringLiteral("recorded.m4a")));
    QElapsedTimer clock;
    clock.start();
    // The service reads the level every 100 ms; so does this.
    yorv::test::waitUntil(
        [&] {
            recorder.takePeakDbfs();
            return clock.elapsed() >= kRecordMs;
        },
        std::chrono::milliseconds(kRecordMs + 5000));
    recorder.stop();
    return (processCpuSeconds() - before) / (kRecordMs / 1000.0);
}

void BM_RecorderCpuPerAudioSecond(benchmark::State& state)
{
    // Static, so that the server stays up until the process ends and a repeated call of this
    // function finds it running. It must be up before the first capture looks for the default
    // input.
    static yorv::test::PulseAudioServer server;
    if (!server.isRunning()) {
        const QString error = server.start();
        if (!error.isEmpty()) {
            state.SkipWithError(error.toStdString().c_str());
            return;
        }
    }
    const double baseline = bareCaptureCpu();
    std::vector<double> ours;
    for (auto _ : state)
        ours.push_back(recorderCpu());
    state.counters["bare_capture_cpu_ms_per_s"] = baseline * 1000;
    state.counters["recorder_cpu_ms_per_s"] = median(ours) * 1000;
    // The lower bound keeps a baseline too small for the clock to show from causing a division by
    // zero.
    state.counters["ratio_vs_bare_capture"] = median(ours) / std::max(baseline, 1e-6);
}
BENCHMARK(BM_RecorderCpuPerAudioSecond)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while the application object is constructed, so this must be
    // set before it; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
