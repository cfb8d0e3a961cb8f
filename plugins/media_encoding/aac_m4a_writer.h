#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace yorv::platform {
class PendingFile;
}

namespace yorv::plugins {

// Encodes 16-bit PCM into AAC-LC inside an .m4a (MPEG-4 audio) file with
// FFmpeg's own AAC encoder. The file is written under a temporary name and
// takes its own only once finish() has written it whole and synced it: a
// writer that fails or is dropped unfinished (a full disk, a kill) leaves
// no cut file. Not thread-safe: one thread feeds one writer.
class AacM4aWriter {
public:
    struct Settings {
        int sampleRate = 44100;
        int channels = 1;
        int bitRate = 64000;
    };

    // Creates the file's temporary; throws PlatformError with FFmpeg's reason.
    AacM4aWriter(const QString& path, const Settings& settings);
    ~AacM4aWriter();
    AacM4aWriter(const AacM4aWriter&) = delete;
    AacM4aWriter& operator=(const AacM4aWriter&) = delete;

    // Interleaved samples; throws PlatformError when encoding fails.
    void write(std::span<const int16_t> samples);
    // Flushes the encoder, writes the file's index and puts the file in
    // place; it exists under its name only after this. Throws PlatformError
    // on failure (Kind::DiskFull for a full disk), nothing left behind.
    void finish();

    int64_t framesWritten() const { return m_framesIn; }
    const QString& path() const { return m_path; }

private:
    struct Codec;
    void encodePending(bool flush);
    void drainPackets();

    QString m_path;
    Settings m_settings;
    std::unique_ptr<platform::PendingFile> m_file;
    std::unique_ptr<Codec> m_codec;
    std::vector<float> m_pending; // interleaved, scaled to -1..1
    int64_t m_framesIn = 0;
    int64_t m_nextPts = 0;
    bool m_finished = false;
};

} // namespace yorv::plugins
