/*
 * Builds the owning FFmpeg handles that the video tools share and turns FFmpeg's negative return
 * codes into PlatformError. A path first has its container recognised and is then opened with that
 * container's demuxer; from the resulting Input come the video stream, its decoder and its
 * rotation. The stream references handed out point into the Input, so it must outlive them.
 * Failures leave as exceptions, so callers have no error codes of their own to test.
 */
#include "plugins/video_tools/av_handles.h"

#include "platform/disk_space_notices.h"
#include "platform/media_container.h"

extern "C" {
#include <libavutil/display.h>
}

#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <new>

namespace yorv::plugins::av {

QString errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

int check(int code, const char* what)
{
    // Non-negative codes pass through unchanged, so a call can be wrapped in place even when its
    // positive result matters.
    if (code >= 0)
        return code;
    // Both values go into one arg() call, which substitutes them in a single pass; a percent sign
    // in the first cannot be taken for the second's placeholder.
    const std::string text = QStringLiteral("%1: %2").arg(QString::fromUtf8(what), errorText(code)).toStdString();
    bool full = code == AVERROR(ENOSPC);
#ifdef EDQUOT
    // A used-up quota counts as a full disk too; the guard is there because not every platform
    // defines EDQUOT.
    full = full || code == AVERROR(EDQUOT);
#endif
    if (!full)
        throw platform::PlatformError(text, code);
    // A file that found no room: told wherever it is caught.
    platform::DiskSpaceNotices::reportFull(QString::fromStdString(text));
    throw platform::PlatformError(platform::PlatformError::Kind::DiskFull, text, code);
}

Frame makeFrame()
{
    Frame frame{av_frame_alloc()};
    if (!frame)
        throw std::bad_alloc();
    return frame;
}

Packet makePacket()
{
    Packet packet{av_packet_alloc()};
    if (!packet)
        throw std::bad_alloc();
    return packet;
}

QByteArray localUrl(const QString& path)
{
    return "file:" + QFileInfo(path).absoluteFilePath().toUtf8();
}

namespace {

// The one demuxer for each kind of file we send. Nothing is detected from
// the content: a playlist or a list of other files (HLS, concat, an image
// sequence) would otherwise open the files it names.
const AVInputFormat* demuxerFor(platform::MediaContainer container)
{
    switch (container) {
    case platform::MediaContainer::isoMedia: return av_find_input_format("mov");
    case platform::MediaContainer::matroska: return av_find_input_format("matroska");
    case platform::MediaContainer::avi: return av_find_input_format("avi");
    case platform::MediaContainer::unknown: break;
    }
    // Null means that the file is refused: openLocalInput throws instead of letting FFmpeg probe
    // the content.
    return nullptr;
}

} // namespace

Input openLocalInput(const QString& path)
{
    if (!QFileInfo(path).isFile())
        throw platform::PlatformError("The file does not exist or is not a regular file");
    const AVInputFormat* demuxer = demuxerFor(platform::mediaContainerOfFile(path));
    if (!demuxer)
        throw platform::PlatformError("The file is not a video of a kind we send");
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // Whatever the demuxer might open besides the file is held to its kind.
    av_dict_set(&options, "format_whitelist", demuxer->name, 0);
    // MPEG-4 data references name other files; they are never followed.
    av_dict_set(&options, "enable_drefs", "0", 0);
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, localUrl(path).constData(), demuxer, &options);
    // avformat_open_input leaves the options it did not use in the dictionary, so it is freed
    // before check() can throw. A failed open has already freed the context, which is why raw gets
    // an owner only afterwards.
    av_dict_free(&options);
    check(opened, "Cannot open the file as a video");
    Input input{raw};
    check(avformat_find_stream_info(input.get(), nullptr), "Cannot read the video's streams");
    return input;
}

namespace {

const AVStream* findVideoStream(const AVFormatContext& input)
{
    const int best = av_find_best_stream(const_cast<AVFormatContext*>(&input), AVMEDIA_TYPE_VIDEO,
                                         -1, -1, nullptr, 0);
    // The best stream may still be a cover picture, for instance in a file whose cover is listed
    // before the real track; then the first stream that is real video is taken.
    if (best >= 0 && !(input.streams[best]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        return input.streams[best];
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream* stream = input.streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO
            && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return stream;
    }
    return nullptr;
}

} // namespace

const AVStream& requireVideoStream(const AVFormatContext& input)
{
    const AVStream* stream = findVideoStream(input);
    if (!stream)
        throw platform::PlatformError("The file has no video track");
    const int width = stream->codecpar->width;
    const int height = stream->codecpar->height;
    if (width <= 0 || height <= 0 || width > kMaxVideoSide || height > kMaxVideoSide)
        throw platform::PlatformError("The video's picture size is not plausible");
    // The stream belongs to the input, so the reference is valid only while that context stays
    // open. Width and height are now known to lie between 1 and 8192, and later divisions by them
    // rely on that.
    return *stream;
}

Codec openDecoder(const AVStream& stream)
{
    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!decoder)
        throw platform::PlatformError("No decoder for the video's format");
    Codec context{avcodec_alloc_context3(decoder)};
    if (!context)
        throw std::bad_alloc();
    check(avcodec_parameters_to_context(context.get(), stream.codecpar), "Cannot set up the decoder");
    // Tells the decoder the unit of the packet timestamps, which it cannot learn from the codec
    // parameters.
    context->pkt_timebase = stream.time_base;
    // Zero lets FFmpeg choose the number of threads; it has to be set before the decoder is
    // opened.
    context->thread_count = 0;
    check(avcodec_open2(context.get(), decoder, nullptr), "Cannot open the decoder");
    return context;
}

int displayRotation(const AVStream& stream)
{
    const uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix)
        return 0;
    // av_display_rotation_get answers counter-clockwise degrees.
    const double counterClockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    // A matrix that cannot be read as a rotation gives NaN, which must not reach lround.
    if (std::isnan(counterClockwise))
        return 0;
    const int quarterTurns = static_cast<int>(std::lround(-counterClockwise / 90.0));
    // Brings negative turns into 0 to 3 before scaling to degrees. A matrix of 90
    // counter-clockwise gives -1, then 3, then 270; one of -90 gives 1, then 90.
    return ((quarterTurns % 4) + 4) % 4 * 90;
}

} // namespace yorv::plugins::av
