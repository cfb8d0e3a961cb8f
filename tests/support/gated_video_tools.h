#pragma once

#include "plugins/video_tools/ffmpeg_video_tools.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace yorv::test {

// FFmpeg's video tools, but every thumbnail waits at a gate until the test
// opens it, so that callers can be made to meet while one is being made.
// Counts the thumbnails asked for. Compressions pass, unless the test holds
// them at a gate of their own, so that what shows while one runs can be
// looked at. Each gate opens by itself after a generous deadline, so a
// failing test cannot hang.
class GatedVideoTools final : public platform::VideoTools {
public:
    platform::VideoInfo probe(const QString& path) const override { return m_tools.probe(path); }

    void createThumbnail(const QString& videoPath, const QString& jpegPath,
                         const platform::ThumbnailRequest& request) const override
    {
        ++m_thumbnails;
        {
            std::unique_lock lock(m_mutex);
            ++m_waiting;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(120), [this] { return m_open; });
            --m_waiting;
        }
        m_tools.createThumbnail(videoPath, jpegPath, request);
    }

    void compress(const QString& sourcePath, const QString& outputPath, const platform::VideoCompression& settings,
                  const std::function<void(double)>& progress, const std::atomic_bool& cancelled) const override
    {
        {
            std::unique_lock lock(m_mutex);
            ++m_compressing;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(120), [this] { return !m_compressionsHeld; });
            --m_compressing;
        }
        m_tools.compress(sourcePath, outputPath, settings, progress, cancelled);
    }

    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    // Compressions started from now on wait until released.
    void holdCompressions()
    {
        std::lock_guard lock(m_mutex);
        m_compressionsHeld = true;
    }
    void releaseCompressions()
    {
        std::lock_guard lock(m_mutex);
        m_compressionsHeld = false;
        m_changed.notify_all();
    }
    // Compressions held at their gate now.
    int compressionsWaiting() const
    {
        std::lock_guard lock(m_mutex);
        return m_compressionsHeld ? m_compressing : 0;
    }

    // Thumbnails asked for so far, and those held at the gate now.
    int thumbnails() const { return m_thumbnails.load(); }
    int waiting() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

private:
    plugins::FfmpegVideoTools m_tools;
    mutable std::atomic<int> m_thumbnails{0};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable int m_waiting = 0;
    mutable int m_compressing = 0;
    bool m_open = false;
    bool m_compressionsHeld = false;
};

} // namespace yorv::test
