/*
 * Reads facts and still pictures from local videos and passes compression on to VideoTranscoder.
 * Probing and thumbnails both start by opening the file through the av helpers, which refuse
 * unsupported containers and implausible sizes before anything is decoded. A thumbnail then goes
 * through seeking, decoding, scaling, turning and writing, in that order. Nothing is kept between
 * calls: the inputs, decoders and frames belong to the call that made them. The exception is
 * FFmpeg's log level, which the constructor sets for the whole process.
 */
#include "plugins/video_tools/ffmpeg_video_tools.h"

#include "platform/image_file.h"
#include "plugins/video_tools/av_handles.h"
#include "plugins/video_tools/video_transcoder.h"

#include <QImage>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace yorv::plugins {

using platform::PlatformError;

namespace {

qint64 durationMs(const AVFormatContext& input, const AVStream& stream)
{
    // The container's own duration comes first, counted in microseconds: 2500000 becomes 2500 ms.
    // The stream's is the fallback, in its own time base, and 0 stands for unknown.
    if (input.duration != AV_NOPTS_VALUE && input.duration > 0)
        return av_rescale(input.duration, 1000, AV_TIME_BASE);
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
        return av_rescale_q(stream.duration, stream.time_base, AVRational{1, 1000});
    return 0;
}

// Width over height as shown, taking non-square pixels into account.
double displayAspect(const AVCodecParameters& parameters)
{
    // The height is above zero because requireVideoStream checked it. For example, 720x576 with
    // 16:15 pixels gives 1.25 * 1.0667, about 1.33.
    double aspect = double(parameters.width) / parameters.height;
    const AVRational pixel = parameters.sample_aspect_ratio;
    if (pixel.num > 0 && pixel.den > 0)
        aspect *= av_q2d(pixel);
    return aspect;
}

// Decodes from just before `target` (in stream units) and keeps the last
// frame that does not pass it: the frame showing at that moment, or the
// last one of a shorter video.
av::Frame frameAt(AVFormatContext& input, const AVStream& stream, int64_t target)
{
    // Packets of other streams are dropped inside the demuxer, so no time goes into reading sound
    // for one picture.
    for (unsigned i = 0; i < input.nb_streams; ++i)
        input.streams[i]->discard = int(i) == stream.index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    av::Codec decoder = av::openDecoder(stream);
    // Seeking backward lands on a key frame at or before the target, from which decoding can
    // start. If it fails, reading simply goes on from where the input stands.
    if (av_seek_frame(&input, stream.index, target, AVSEEK_FLAG_BACKWARD) >= 0)
        avcodec_flush_buffers(decoder.get());

    av::Frame shown = av::makeFrame();
    bool haveShown = false;
    av::Frame decoded = av::makeFrame();
    av::Packet packet = av::makePacket();
    bool reachedTarget = false;
    bool draining = false;
    while (!reachedTarget) {
        if (!draining) {
            const int read = av_read_frame(&input, packet.get());
            if (read < 0) {
                draining = true;
                // A null packet puts the decoder into draining: it hands out the frames it still
                // holds and then answers AVERROR_EOF, which ends the outer loop.
                avcodec_send_packet(decoder.get(), nullptr);
            } else {
                if (packet->stream_index == stream.index)
                    avcodec_send_packet(decoder.get(), packet.get()); // a bad packet is skipped
                av_packet_unref(packet.get());
            }
        }
        int received = 0;
        while ((received = avcodec_receive_frame(decoder.get(), decoded.get())) >= 0) {
            const int64_t pts = decoded->best_effort_timestamp;
            // The first frame is kept even when it lies past the target, so a video that starts
            // later still gives a picture. With target 100 and frames at 0, 40, 80 and 120, the
            // arrival of 120 ends the search and 80 is shown.
            if (haveShown && pts != AV_NOPTS_VALUE && pts > target) {
                reachedTarget = true;
                av_frame_unref(decoded.get());
                break;
            }
            // av_frame_move_ref overwrites its destination without releasing it, so the earlier
            // picture must be let go first. The move leaves decoded empty for the next round.
            av_frame_unref(shown.get());
            av_frame_move_ref(shown.get(), decoded.get());
            haveShown = true;
            if (pts != AV_NOPTS_VALUE && pts == target) {
                reachedTarget = true;
                break;
            }
        }
        if (draining && received == AVERROR_EOF)
            break;
    }
    if (!haveShown)
        throw PlatformError("No picture could be decoded from the video");
    return shown;
}

QImage toImage(const AVFrame& frame, int width, int height)
{
    av::Scaler scaler{sws_getContext(frame.width, frame.height, AVPixelFormat(frame.format), width,
                                     height, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr)};
    if (!scaler)
        throw PlatformError("The video's picture format cannot be converted");
    // The scaler may write past the end of a row; FFmpeg's own buffers have
    // the padding for that, so it scales into one and the rows are copied.
    av::Frame rgb = av::makeFrame();
    // av_frame_get_buffer works out the size of the buffer from these three fields, so they have
    // to be set before it.
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = width;
    rgb->height = height;
    av::check(av_frame_get_buffer(rgb.get(), 0), "Cannot allocate the picture");
    sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, rgb->data, rgb->linesize);
    QImage image(width, height, QImage::Format_RGB888);
    if (image.isNull())
        throw std::bad_alloc();
    // Rows are copied one at a time because the two buffers pad them differently. At width 333 a
    // row has 999 bytes of pixels, while QImage starts the next one after 1000.
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), rgb->data[0] + qsizetype(y) * rgb->linesize[0], size_t(width) * 3);
    return image;
}

} // namespace

FfmpegVideoTools::FfmpegVideoTools()
{
    // FFmpeg writes straight to standard error; keep that to real errors.
    if (av_log_get_level() > AV_LOG_ERROR)
        av_log_set_level(AV_LOG_ERROR);
}

platform::VideoInfo FfmpegVideoTools::probe(const QString& path) const
{
    av::Input input = av::openLocalInput(path);
    const AVStream& stream = av::requireVideoStream(*input);

    platform::VideoInfo info;
    info.width = stream.codecpar->width;
    info.height = stream.codecpar->height;
    // Reports the size as shown: a 1920x1080 stream turned by 90 degrees is 1080x1920.
    if (av::displayRotation(stream) % 180 != 0)
        std::swap(info.width, info.height);
    const AVRational rate = av_guess_frame_rate(input.get(), const_cast<AVStream*>(&stream), nullptr);
    if (rate.num > 0 && rate.den > 0 && av_q2d(rate) <= 1000.0)
        info.frameRate = av_q2d(rate);
    // r_frame_rate is the stream's base rate, in which its timestamps can be expressed; the
    // guessed rate stands in when the stream has none.
    const AVRational base = stream.r_frame_rate.num > 0 && stream.r_frame_rate.den > 0 ? stream.r_frame_rate : rate;
    if (base.num > 0 && base.den > 0) {
        info.frameRateNumerator = base.num;
        info.frameRateDenominator = base.den;
    }
    info.durationMs = durationMs(*input, stream);
    if (info.durationMs > kMaxDurationMs)
        throw PlatformError("The video's duration is not plausible");
    info.hasAudio = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
    return info;
}

void FfmpegVideoTools::createThumbnail(const QString& videoPath, const QString& jpegPath,
                                       const platform::ThumbnailRequest& request) const
{
    av::Input input = av::openLocalInput(videoPath);
    const AVStream& stream = av::requireVideoStream(*input);
    // Converts milliseconds to the stream's unit, taking a negative time as 0: 1500 ms is 135000
    // at 1/90000. The start time is added next, since a stream's timestamps need not begin at
    // zero.
    int64_t target = av_rescale_q(std::max<qint64>(request.atMs, 0), AVRational{1, 1000},
                                  stream.time_base);
    if (stream.start_time != AV_NOPTS_VALUE)
        target += stream.start_time;
    const av::Frame frame = frameAt(*input, stream, target);

    const int rotation = av::displayRotation(stream);
    const bool sideways = rotation % 180 != 0;
    double shownAspect = displayAspect(*stream.codecpar);
    if (sideways)
        shownAspect = 1.0 / shownAspect;
    // The sizes here are those of the upright picture. A 1920x1080 frame turned by 90 degrees has
    // aspect 0.5625 and natural size 1080x1920; with maxWidth 320 it becomes 320x569. Clamping to
    // the natural width means that a small video is never enlarged.
    const int shownHeight = sideways ? frame->width : frame->height;
    const int naturalWidth = std::max(1, int(std::lround(shownHeight * shownAspect)));
    const int width = std::clamp(naturalWidth, 1, std::max(1, request.maxWidth));
    const int height = std::max(1, int(std::lround(width / shownAspect)));

    // Scaling comes before turning, so the rotation handles few pixels. For a sideways picture the
    // sides are swapped here, and the turn swaps them back.
    QImage image = sideways ? toImage(*frame, height, width) : toImage(*frame, width, height);
    if (rotation != 0)
        image = image.transformed(QTransform().rotate(rotation));

    // Whole or not at all: a full disk leaves no cut thumbnail in place.
    platform::writeImageFile(image, jpegPath, "JPEG", request.jpegQuality);
}

void FfmpegVideoTools::compress(const QString& sourcePath, const QString& outputPath,
                                const platform::VideoCompression& settings,
                                const std::function<void(double)>& progress,
                                const std::atomic_bool& cancelled) const
{
    // A transcoder carries the contexts and counters of one run, so each compression gets a fresh
    // one.
    VideoTranscoder transcoder(settings, progress, cancelled);
    transcoder.run(sourcePath, outputPath);
}

} // namespace yorv::plugins
