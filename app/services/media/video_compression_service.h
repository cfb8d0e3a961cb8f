#pragma once

#include "platform/video_tools.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// How a picked or shared video is made smaller before it is previewed: by
// the height the probe finds, 360p at 300 kbit/s for small videos, 480p at
// 500 kbit/s otherwise (also when the height cannot be read).
struct VideoCompressionStrategy {
    int targetHeight = 480;
    int videoKbps = 500;
    QString qualityLabel;
    QString logText;

    static VideoCompressionStrategy forHeight(int height);
};

// The outcome of one compression; callers use the output path.
struct VideoCompressionResult {
    QString outputPath;
    QString qualityLabel;
    QString sourceResolution;                // "1280x720", or "unknown"
    std::optional<QString> outputResolution; // none when it was not read
};

// Compresses with the platform's video tools, off the interface thread.
// Never throws: no usable output (no tools here, a failure, a cancel) is
// none, and the caller then sends the original.
class VideoCompressionService {
public:
    VideoCompressionService() = delete;

    // The command line the settings amount to, as the log shows it.
    // The frame-rate lines of the compressed file's check: "🎬 COMPRESSED
    // FPS: " with the stream's rate, and for a rate written as a fraction
    // of two numbers "🎬 CALCULATED FPS: " with its quotient. None when the
    // file says no rate.
    static QStringList frameRateLines(const yorv::platform::VideoInfo& info);
    static QString commandLine(const QString& sourcePath, const QString& outputPath,
                               const VideoCompressionStrategy& strategy);

    static QCoro::Task<std::optional<VideoCompressionResult>> compressVideo(
        QString path, double sizeMb, std::function<void(double)> progress = {},
        std::shared_ptr<std::atomic_bool> cancelled = {});
};
