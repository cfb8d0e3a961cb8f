#pragma once

#include "platform/video_tools.h"
#include "plugins/video_tools/av_handles.h"

#include <atomic>
#include <functional>
#include <optional>

namespace yorv::plugins {

// One compression run: demux, decode, filter (scale and frame rate, or
// resample), encode (libx264 and AAC) and mux into MP4 with the index in
// front. The output is written under a temporary name and takes its own
// only once whole: a run that fails, is cancelled or is killed leaves
// nothing under it.
class VideoTranscoder {
public:
    VideoTranscoder(const platform::VideoCompression& settings,
                    const std::function<void(double)>& progress, const std::atomic_bool& cancelled);

    void run(const QString& sourcePath, const QString& outputPath);

private:
    // One decoded stream on its way to the output: decoder, filter graph
    // between a buffer source and a sink, encoder, output stream.
    struct Lane {
        const AVStream* input = nullptr;
        av::Codec decoder;
        av::Graph graph;
        AVFilterContext* source = nullptr;
        AVFilterContext* sink = nullptr;
        av::Codec encoder;
        AVStream* output = nullptr;
    };

    void openInput(const QString& sourcePath);
    void openOutput(const QString& outputPath);
    void setUpVideo();
    void setUpAudio();
    void buildGraph(Lane& lane, const char* sourceFilter, const QByteArray& sourceArgs,
                    const QByteArray& chain);
    void addOutputStream(Lane& lane);
    void writeHeader();
    void transcode();
    void decodePacket(Lane& lane, const AVPacket* packet);
    void pushFrame(Lane& lane, AVFrame* frame);
    void encodeFrame(Lane& lane, AVFrame* frame);
    void finish();
    void throwIfCancelled() const;
    void reportProgress(const AVFrame& decoded);

    platform::VideoCompression m_settings;
    const std::function<void(double)>& m_progress;
    const std::atomic_bool& m_cancelled;
    av::Input m_input;
    av::Output m_output;
    Lane m_video;
    std::optional<Lane> m_audio;
    av::Frame m_decoded = av::makeFrame();
    av::Frame m_filtered = av::makeFrame();
    av::Packet m_packet = av::makePacket();
    int64_t m_durationUs = 0;
    int64_t m_videoPackets = 0;
};

} // namespace yorv::plugins
