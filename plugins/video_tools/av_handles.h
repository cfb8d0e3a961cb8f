#pragma once

// Owning handles for the FFmpeg objects the video tools use, and the one
// place that turns an FFmpeg error code into a PlatformError.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "platform/platform_error.h"

#include <QString>

#include <memory>

namespace yorv::plugins::av {

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct OutputCloser {
    void operator()(AVFormatContext* context) const
    {
        if (context->pb && !(context->oformat->flags & AVFMT_NOFILE))
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct GraphFreer {
    void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
struct ScalerFreer {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Graph = std::unique_ptr<AVFilterGraph, GraphFreer>;
using Scaler = std::unique_ptr<SwsContext, ScalerFreer>;

// FFmpeg's own text for an error code.
QString errorText(int code);

// Throws PlatformError("<what>: <FFmpeg's reason>") for a negative code;
// Kind::DiskFull (told to DiskSpaceNotices) when the disk had no room.
int check(int code, const char* what);

Frame makeFrame();
Packet makePacket();

// Opens a local video of a kind we send (MPEG-4 or QuickTime, Matroska or
// WebM, AVI, told from its first bytes) with that kind's demuxer alone, and
// throws for anything else. Only the file protocol is allowed, so a name
// that looks like "concat:..." or an address is never followed, and nothing
// but the file itself is opened.
Input openLocalInput(const QString& path);

// The URL form FFmpeg gets for a local path: always through the file protocol.
QByteArray localUrl(const QString& path);

// Sides beyond this are not a real video.
inline constexpr int kMaxVideoSide = 8192;

// The video track, leaving out cover pictures that audio files carry as a
// one-frame "video" stream. Throws when there is none or its size is not
// plausible.
const AVStream& requireVideoStream(const AVFormatContext& input);

// An opened decoder for one stream of the input.
Codec openDecoder(const AVStream& stream);

// Degrees the picture must be turned clockwise to show upright (0, 90, 180
// or 270), from the stream's display matrix.
int displayRotation(const AVStream& stream);

} // namespace yorv::plugins::av
