#pragma once

#include <QString>

#include <atomic>
#include <functional>

namespace yorv::platform {

// What a probe learns of a video file.
struct VideoInfo {
    int width = 0;
    int height = 0;
    double frameRate = 0.0;   // frames per second, 0 when the file does not say
    // The stream's own base frame rate as a fraction ("30/1"); 0/0 when the
    // file does not say.
    int frameRateNumerator = 0;
    int frameRateDenominator = 0;
    qint64 durationMs = 0;    // 0 when the file does not say
    bool hasAudio = false;
};

// A still frame saved as JPEG: the frame at `atMs` (or the last one before it
// in a shorter video), no wider than `maxWidth`, the height keeping the ratio.
struct ThumbnailRequest {
    int maxWidth = 320;
    qint64 atMs = 1000;
    int jpegQuality = 85;
};

// H.264 and AAC in MP4: the picture scaled to `targetHeight` (the width keeps
// the ratio and is made even) at `framesPerSecond`, the rate capped at
// `videoKbps` over a buffer of twice that, the sound resampled to one
// channel; the index moved to the front so playback can start early.
struct VideoCompression {
    int targetHeight = 480;
    int videoKbps = 500;
    int constantRateFactor = 28;
    QString preset = QStringLiteral("medium");
    int framesPerSecond = 30;
    int audioKbps = 64;
    int audioSampleRate = 22050;
    int audioChannels = 1;
};

// Probing, thumbnails and compression of video files. Every call blocks and
// may take long: run it off the interface thread. Calls are independent, so
// several may run at once. Failures throw PlatformError with the reason;
// a failed or cancelled call leaves no output file behind.
class VideoTools {
public:
    static constexpr const char* kServiceName = "video_tools";
    virtual ~VideoTools() = default;

    virtual VideoInfo probe(const QString& path) const = 0;

    virtual void createThumbnail(const QString& videoPath, const QString& jpegPath,
                                 const ThumbnailRequest& request) const = 0;

    // `progress` gets the fraction done, 0 to 1, from the calling thread;
    // `cancelled` is polled between packets.
    virtual void compress(const QString& sourcePath, const QString& outputPath,
                          const VideoCompression& settings,
                          const std::function<void(double)>& progress,
                          const std::atomic_bool& cancelled) const = 0;
};

} // namespace yorv::platform
