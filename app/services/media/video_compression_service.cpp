/*
 * Shrinks a video to an MP4 in the temporary folder and reports what came of it. compressVideo()
 * looks up the video tools and turns exceptions into an empty result; compressWith() runs the
 * steps in order: probe the source, choose the strategy by its height, compress, check that the
 * output exists, probe the output for the log. Probing and compressing run on worker threads,
 * which hand failures back as values, so the awaiting step decides whether to go on. A failed
 * probe is only logged, while a failed compression or a missing output ends the run.
 */
#include "services/media/video_compression_service.h"

#include "platform/app_folders.h"
#include "platform/platform_error.h"
#include "platform/platform_registry.h"
#include "platform/video_tools.h"
#include "utils/logger.h"
#include "utils/unhandled_errors.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <exception>

namespace {

using yorv::platform::VideoInfo;
using yorv::platform::VideoTools;

constexpr double kBytesPerMb = 1048576.0;

QString mb(double value)
{
    return QString::number(value, 'f', 2);
}

struct ProbeOutcome {
    std::optional<VideoInfo> info;
    QString error;
};

// Probes on a worker thread, so a slow file does not block the caller's thread. The job gets its
// own copies of the tools pointer and the path, which stay valid while this coroutine is
// suspended.
QCoro::Task<ProbeOutcome> probeOffThread(std::shared_ptr<VideoTools> tools, QString path)
{
    auto job = QtConcurrent::run([tools, path]() -> ProbeOutcome {
        try {
            return {tools->probe(path), {}};
        } catch (const std::exception& error) {
            // The exception ends here and travels on as text; callers test the info and need no
            // handler of their own.
            return {std::nullopt, QString::fromUtf8(error.what())};
        }
    });
    co_return co_await job;
}

QString resolutionOf(const VideoInfo& info)
{
    return QStringLiteral("%1x%2").arg(info.width).arg(info.height);
}

// The source's size and the height the strategy is chosen by (0: unknown).
QCoro::Task<std::pair<QString, int>> readSource(std::shared_ptr<VideoTools> tools, QString path)
{
    Logger::info(QStringLiteral("📊 READING VIDEO METADATA WITH FFPROBE..."));
    const ProbeOutcome probed = co_await probeOffThread(tools, path);
    if (!probed.info) {
        Logger::warning(QStringLiteral("⚠️ Failed to read video metadata: ") + probed.error);
        // Height 0 is outside the low range of forHeight(), so an unreadable source gets the 480p
        // strategy instead of stopping the run.
        co_return std::pair<QString, int>{QStringLiteral("unknown"), 0};
    }
    const QString resolution = resolutionOf(*probed.info);
    Logger::info(QStringLiteral("📊 VIDEO INFO: ") + resolution + QStringLiteral(" (height: ")
                 + QString::number(probed.info->height) + QStringLiteral(")"));
    co_return std::pair<QString, int>{resolution, probed.info->height};
}

// Forwards the worker's fractions to the interface thread, a whole percent
// at a time, so the receiver is never called from the worker.
std::function<void(double)> onInterfaceThread(std::function<void(double)> progress)
{
    if (!progress)
        return {};
    // Starts at -1 so that a first fraction of 0.0 is forwarded too. It is shared because a
    // std::function can be copied, and the copies must compare with the same last percent.
    auto lastPercent = std::make_shared<int>(-1);
    return [progress, lastPercent](double fraction) {
        // 0.424 and 0.429 both give 42, so the second is dropped; 0.435 gives 43 and is forwarded
        // as the exact fraction.
        const int percent = int(std::floor(fraction * 100.0));
        if (percent == *lastPercent)
            return;
        *lastPercent = percent;
        // Queued on the application object, so the call runs later on that object's thread; the
        // lambda holds copies because the worker may have moved on by then.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [progress, fraction] { progress(fraction); },
                                  Qt::QueuedConnection);
    };
}

// How a run ended: no reason when it succeeded; otherwise the reason and
// FFmpeg's return code (1, as its command line ends, when the failure came
// from no library call).
struct RunOutcome {
    QString failure;
    int returnCode = 0;
};

// Runs the compression on a worker thread and waits without blocking. The job shares ownership of
// the tools and the cancel flag, so both live as long as the worker uses them.
QCoro::Task<RunOutcome> runCompression(std::shared_ptr<VideoTools> tools, QString source, QString output,
                                       VideoCompressionStrategy strategy, std::function<void(double)> progress,
                                       std::shared_ptr<std::atomic_bool> cancelled)
{
    auto job = QtConcurrent::run([tools, source, output, strategy, progress, cancelled]() -> RunOutcome {
        try {
            yorv::platform::VideoCompression settings;
            settings.targetHeight = strategy.targetHeight;
            settings.videoKbps = strategy.videoKbps;
            // The flag goes in by reference, so a caller can set it while the compression runs.
            // The pointer must not be null here; compressVideo() sees to that.
            tools->compress(source, output, settings, progress, *cancelled);
            return {};
        } catch (const yorv::platform::PlatformError& error) {
            // A code of 0 would read as success in the log, so it becomes 1. This handler stands
            // before the general one to keep the code.
            return {QString::fromUtf8(error.what()), error.code() != 0 ? error.code() : 1};
        } catch (const std::exception& error) {
            return {QString::fromUtf8(error.what()), 1};
        }
    });
    co_return co_await job;
}

// The output's size and frame rate, for the log only.
QCoro::Task<std::optional<QString>> readOutput(std::shared_ptr<VideoTools> tools, QString output,
                                              QString sourceResolution)
{
    const ProbeOutcome probed = co_await probeOffThread(tools, output);
    if (!probed.info) {
        Logger::warning(QStringLiteral("⚠️ Failed to read compressed video resolution: ") + probed.error);
        Logger::warning(QStringLiteral("⚠️ FPS verification failed: ") + probed.error);
        // The compressed file is kept even so: compressWith() passes the absent resolution on in
        // its result.
        co_return std::nullopt;
    }
    const QString resolution = resolutionOf(*probed.info);
    Logger::info(QStringLiteral("📊 RESOLUTION: ") + sourceResolution + QStringLiteral(" → ") + resolution);
    Logger::info(QStringLiteral("⚠️ CHECKING COMPRESSED VIDEO FPS..."));
    for (const QString& line : VideoCompressionService::frameRateLines(*probed.info))
        Logger::info(line);
    co_return resolution;
}

} // namespace

VideoCompressionStrategy VideoCompressionStrategy::forHeight(int height)
{
    // 480 is still in the low range and 481 is not; 0 and negative heights count as unknown and
    // take the high one.
    if (height >= 1 && height <= 480)
        return {360, 300, QStringLiteral("veryLow (360p)"),
                QStringLiteral("📊 STRATEGY: Low res → 360p + 300 kbps + 30 FPS (FFmpeg)")};
    return {480, 500, QStringLiteral("low (480p)"),
            QStringLiteral("📊 STRATEGY: High res → 480p + 500 kbps + 30 FPS (FFmpeg)")};
}

QStringList VideoCompressionService::frameRateLines(const yorv::platform::VideoInfo& info)
{
    QString answer;
    // The fraction comes first because it is exact: 30000/1001 is shown as it is, with 29.97 in
    // the second line. If either part is not positive, the decimal rate is used.
    if (info.frameRateNumerator > 0 && info.frameRateDenominator > 0)
        answer = QStringLiteral("%1/%2").arg(info.frameRateNumerator).arg(info.frameRateDenominator);
    else if (info.frameRate > 0)
        answer = QString::number(info.frameRate, 'f', 2);
    if (answer.isEmpty())
        return {};
    QStringList lines{QStringLiteral("🎬 COMPRESSED FPS: ") + answer + QStringLiteral(" (TARGET: 30/1 or 30)")};
    // A decimal rate has no slash, so it gives one part and gets no quotient line.
    const QStringList parts = answer.split(QLatin1Char('/'));
    if (parts.size() == 2) {
        bool numeratorOk = false;
        bool denominatorOk = false;
        const double numerator = parts.at(0).toDouble(&numeratorOk);
        const double denominator = parts.at(1).toDouble(&denominatorOk);
        if (numeratorOk && denominatorOk && denominator != 0)
            lines.append(QStringLiteral("🎬 CALCULATED FPS: ") + QString::number(numerator / denominator, 'f', 2)
                         + QStringLiteral(" (TARGET: 30)"));
    }
    return lines;
}

// Builds text for the log; nothing here runs it. At 500 kbps the rate and its maximum are 500k and
// the buffer, twice the bitrate, is 1000k.
QString VideoCompressionService::commandLine(const QString& sourcePath, const QString& outputPath,
                                             const VideoCompressionStrategy& strategy)
{
    const QString rate = QString::number(strategy.videoKbps);
    return QStringLiteral("-i \"%1\" -vf \"scale=-2:%2,fps=30\" -c:v libx264 -preset medium -crf 28 -b:v %3k "
                          "-maxrate %3k -bufsize %4k -c:a aac -b:a 64k -ar 22050 -ac 1 -movflags +faststart "
                          "-y \"%5\"")
        .arg(sourcePath)
        .arg(strategy.targetHeight)
        .arg(rate)
        .arg(2 * strategy.videoKbps)
        .arg(outputPath);
}

namespace {

// The compression itself, once tools are known to be here.
QCoro::Task<std::optional<VideoCompressionResult>> compressWith(std::shared_ptr<VideoTools> tools, QString path,
                                                                double sizeMb, std::function<void(double)> progress,
                                                                std::shared_ptr<std::atomic_bool> cancelled)
{
    const std::pair<QString, int> source = co_await readSource(tools, path);
    const QString sourceResolution = source.first;
    const VideoCompressionStrategy strategy = VideoCompressionStrategy::forHeight(source.second);
    Logger::info(strategy.logText);

    const QString output = QDir(yorv::platform::AppFolders::temporaryDir())
                               .filePath(QStringLiteral("compressed_%1.mp4").arg(QDateTime::currentMSecsSinceEpoch()));
    Logger::info(QStringLiteral("🎬 FFMPEG COMMAND: ffmpeg ") + VideoCompressionService::commandLine(path, output, strategy));
    const RunOutcome run = co_await runCompression(tools, path, output, strategy, onInterfaceThread(progress), cancelled);
    if (!run.failure.isEmpty()) {
        Logger::error(QStringLiteral("❌ FFMPEG FAILED: Return code ") + QString::number(run.returnCode),
                      QStringLiteral("Output: ") + run.failure);
        co_return std::nullopt;
    }
    Logger::info(QStringLiteral("✅ FFMPEG COMPRESSION SUCCESS"));
    // A run without an exception is not taken as proof of a file; the size and the result below
    // need one.
    if (!QFileInfo::exists(output)) {
        Logger::error(QStringLiteral("❌ Output file not found: ") + output);
        co_return std::nullopt;
    }
    Logger::info(QStringLiteral("📊 SIZE: ") + mb(sizeMb) + QStringLiteral(" MB → ")
                 + mb(double(QFileInfo(output).size()) / kBytesPerMb) + QStringLiteral(" MB"));
    const std::optional<QString> outputResolution = co_await readOutput(tools, output, sourceResolution);
    co_return VideoCompressionResult{output, strategy.qualityLabel, sourceResolution, outputResolution};
}

// Serves the two exits of compressVideo() that no step has logged yet: no tools, and an exception.
void logCompressionError(const QString& error)
{
    Logger::error(QStringLiteral("❌ FFMPEG COMPRESSION ERROR: "), error);
    Logger::error(QStringLiteral("Stack trace: ") + UnhandledErrors::currentStack());
}

} // namespace

QCoro::Task<std::optional<VideoCompressionResult>> VideoCompressionService::compressVideo(
    QString path, double sizeMb, std::function<void(double)> progress, std::shared_ptr<std::atomic_bool> cancelled)
{
    Logger::info(QStringLiteral("🔄 FFMPEG COMPRESSION START: ") + path + QStringLiteral(" (") + mb(sizeMb)
                 + QStringLiteral(" MB)"));
    const std::shared_ptr<VideoTools> tools = yorv::platform::PlatformRegistry::instance().get<VideoTools>();
    if (!tools) {
        logCompressionError(QStringLiteral("No video tools on this platform"));
        co_return std::nullopt;
    }
    // The worker dereferences this pointer, so a caller without a cancel flag gets one that stays
    // false.
    if (!cancelled)
        cancelled = std::make_shared<std::atomic_bool>(false);
    QString failure;
    try {
        // Awaited inside the try, so that an exception leaving compressWith() reaches the handlers
        // below.
        co_return co_await compressWith(tools, path, sizeMb, std::move(progress), cancelled);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    logCompressionError(failure);
    co_return std::nullopt;
}
