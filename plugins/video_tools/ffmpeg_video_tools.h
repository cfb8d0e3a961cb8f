#pragma once

#include "platform/video_tools.h"

namespace yorv::plugins {

// The video tools in process, on FFmpeg's libraries.
class FfmpegVideoTools final : public platform::VideoTools {
public:
    // A longer duration is not a real video.
    static constexpr qint64 kMaxDurationMs = 24LL * 60 * 60 * 1000;

    FfmpegVideoTools();

    platform::VideoInfo probe(const QString& path) const override;

    void createThumbnail(const QString& videoPath, const QString& jpegPath,
                         const platform::ThumbnailRequest& request) const override;

    void compress(const QString& sourcePath, const QString& outputPath,
                  const platform::VideoCompression& settings,
                  const std::function<void(double)>& progress,
                  const std::atomic_bool& cancelled) const override;
};

} // namespace yorv::plugins
