/*
 * Re-encodes a local video as MP4 with H.264 picture and AAC sound. The video, and the sound if
 * there is any, has a Lane holding its decoder, filter graph, encoder and output stream. Packets
 * are read in file order and pushed through their lane: decodePacket calls pushFrame, which calls
 * encodeFrame, which writes to the shared output. The setup steps depend on one another, so run()
 * fixes their order, and finish() must flush the lanes before the trailer. Errors and cancellation
 * travel as exceptions up to run().
 */
#include "plugins/video_tools/video_transcoder.h"

#include "platform/file_replacement.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <QScopeGuard>

#include <algorithm>

namespace yorv::plugins {

using platform::PlatformError;

namespace {

// The context comes back unopened, because size, rates and flags must be filled in before
// avcodec_open2. It already remembers its codec, which the callers pass on from encoder.codec.
av::Codec openEncoderContext(const char* name, const char* missingText)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec)
        throw PlatformError(missingText);
    av::Codec context{avcodec_alloc_context3(codec)};
    if (!context)
        throw std::bad_alloc();
    return context;
}

QByteArray layoutText(const AVChannelLayout& layout)
{
    // Gives the layout in the form filter arguments take, such as "stereo" or "5.1".
    char text[128] = {};
    av_channel_layout_describe(&layout, text, sizeof text);
    return QByteArray(text);
}

// Turns the picture upright, as players would show it.
QByteArray rotationFilters(int degrees)
{
    // The trailing commas let the result stand directly before the scale filter; an upright
    // picture adds nothing to the chain.
    switch (degrees) {
    case 90: return "transpose=clock,";
    case 180: return "hflip,vflip,";
    case 270: return "transpose=cclock,";
    default: return {};
    }
}

} // namespace

VideoTranscoder::VideoTranscoder(const platform::VideoCompression& settings,
                                 const std::function<void(double)>& progress,
                                 const std::atomic_bool& cancelled)
    : m_settings(settings)
    , m_progress(progress)
    , m_cancelled(cancelled)
{
}

void VideoTranscoder::run(const QString& sourcePath, const QString& outputPath)
{
    // Written under a temporary name: the video takes its own only once it
    // is whole and synced, so a failure, a cancel or a kill leaves no cut
    // file to be sent.
    platform::PendingFile output(outputPath);
    try {
        // Both files must be open before the lanes are set up, and both lanes must have added
        // their streams before the header is written, as the header describes them.
        openInput(sourcePath);
        openOutput(output.path());
        setUpVideo();
        setUpAudio();
        writeHeader();
        transcode();
        finish();
        // What the last writes could not put on the disk shows here.
        av::check(avio_closep(&m_output->pb), "Cannot finish the output file");
    } catch (...) {
        // Closes the file while the pending output still exists. m_output is a member and would
        // otherwise hold the file open after output has been destroyed.
        m_output.reset();
        throw;
    }
    // avio_closep has set pb to null, so the deleter only frees the context and does not close the
    // file again. Committing comes last, reached only when no step has thrown.
    m_output.reset();
    output.commit();
}

void VideoTranscoder::openInput(const QString& sourcePath)
{
    m_input = av::openLocalInput(sourcePath);
    // FFmpeg counts this in microseconds already, so it needs no conversion. With an unknown
    // duration m_durationUs is left alone.
    if (m_input->duration != AV_NOPTS_VALUE && m_input->duration > 0)
        m_durationUs = m_input->duration;
}

void VideoTranscoder::openOutput(const QString& outputPath)
{
    const QByteArray url = av::localUrl(outputPath);
    AVFormatContext* raw = nullptr;
    // The format is named outright, so the extension of the temporary file plays no part in
    // choosing it.
    av::check(avformat_alloc_output_context2(&raw, nullptr, "mp4", url.constData()),
              "Cannot prepare the MP4 output");
    // From here the context has an owner, and a throw further down releases it. The whitelist
    // string set next is duplicated because FFmpeg frees it together with the context.
    m_output.reset(raw);
    // The index is moved to the front by reading the file again: through the
    // file protocol only.
    m_output->protocol_whitelist = av_strdup("file");
    AVDictionary* options = nullptr;
    // avio_open2 does not look at the format context, so the restriction has to be given to it
    // separately.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avio_open2(&m_output->pb, url.constData(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    av::check(opened, "Cannot create the output file");
}

void VideoTranscoder::setUpVideo()
{
    m_video.input = &av::requireVideoStream(*m_input);
    m_video.decoder = av::openDecoder(*m_video.input);
    const AVCodecContext& decoder = *m_video.decoder;
    // The filter source below must be told the pixel format up front, before any frame has been
    // decoded.
    if (decoder.pix_fmt == AV_PIX_FMT_NONE)
        throw PlatformError("The video's picture format is unknown");
    const AVRational timeBase = m_video.input->time_base;
    AVRational pixelAspect = decoder.sample_aspect_ratio;
    // An unset pixel aspect is commonly 0/1, which would make no sense to the filters; square
    // pixels are assumed instead.
    if (pixelAspect.num <= 0 || pixelAspect.den <= 0)
        pixelAspect = AVRational{1, 1};
    const QByteArray sourceArgs = QStringLiteral("video_size=%1x%2:pix_fmt=%3:time_base=%4/%5:pixel_aspect=%6/%7")
                                      .arg(decoder.width)
                                      .arg(decoder.height)
                                      .arg(int(decoder.pix_fmt))
                                      .arg(timeBase.num)
                                      .arg(timeBase.den)
                                      .arg(pixelAspect.num)
                                      .arg(pixelAspect.den)
                                      .toLatin1();
    // Turning comes first so that targetHeight applies to the upright picture. The -2 keeps the
    // aspect and rounds the width to an even number, which yuv420p needs for its halved colour
    // planes. A 1920x1080 stream turned by 90 degrees with target height 1280 comes out as
    // 720x1280.
    const QByteArray chain = rotationFilters(av::displayRotation(*m_video.input))
        + QStringLiteral("scale=-2:%1,fps=%2,format=yuv420p")
              .arg(m_settings.targetHeight)
              .arg(m_settings.framesPerSecond)
              .toLatin1();
    buildGraph(m_video, "buffer", sourceArgs, chain);

    m_video.encoder = openEncoderContext("libx264", "The H.264 encoder (libx264) is not available");
    AVCodecContext& encoder = *m_video.encoder;
    // Size, aspect and pixel format are read from the sink, as only the configured graph knows
    // what the scaling arrived at. This is why buildGraph runs before the encoder is set up.
    encoder.width = av_buffersink_get_w(m_video.sink);
    encoder.height = av_buffersink_get_h(m_video.sink);
    encoder.sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(m_video.sink);
    encoder.pix_fmt = AVPixelFormat(av_buffersink_get_format(m_video.sink));
    encoder.framerate = AVRational{m_settings.framesPerSecond, 1};
    // One tick is one frame: at 30 frames per second the time base is 1/30.
    encoder.time_base = av_inv_q(encoder.framerate);
    encoder.bit_rate = int64_t(m_settings.videoKbps) * 1000;
    // The rate factor below steers quality, while this ceiling and its buffer limit the peaks. The
    // buffer holds two seconds: 2000 kbps gives 4000000 bits.
    encoder.rc_max_rate = encoder.bit_rate;
    encoder.rc_buffer_size = int(2 * encoder.bit_rate);
    encoder.thread_count = 0;
    // MP4 keeps the codec's parameters in the file header instead of in the packets. The flag only
    // works if it is set before the encoder is opened.
    if (m_output->oformat->flags & AVFMT_GLOBALHEADER)
        encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", m_settings.preset.toLatin1().constData(), 0);
    av_dict_set_int(&options, "crf", m_settings.constantRateFactor, 0);
    const int opened = avcodec_open2(&encoder, encoder.codec, &options);
    av_dict_free(&options);
    av::check(opened, "Cannot open the H.264 encoder");
    addOutputStream(m_video);
}

void VideoTranscoder::setUpAudio()
{
    const int index = av_find_best_stream(m_input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // A silent video is no error: m_audio stays empty, and transcode() and finish() test for that.
    if (index < 0)
        return;
    Lane& lane = m_audio.emplace();
    lane.input = m_input->streams[index];
    lane.decoder = av::openDecoder(*lane.input);
    AVCodecContext& decoder = *lane.decoder;
    if (decoder.sample_fmt == AV_SAMPLE_FMT_NONE || decoder.sample_rate <= 0)
        throw PlatformError("The video's sound format is unknown");
    // Some files give only a number of channels. The filter source needs a named layout, so the
    // usual one for that number is taken, such as stereo for 2.
    if (decoder.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&decoder.ch_layout, std::max(1, decoder.ch_layout.nb_channels));

    lane.encoder = openEncoderContext("aac", "The AAC encoder is not available");
    AVCodecContext& encoder = *lane.encoder;
    encoder.sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder.sample_rate = m_settings.audioSampleRate;
    av_channel_layout_default(&encoder.ch_layout, m_settings.audioChannels);
    encoder.bit_rate = int64_t(m_settings.audioKbps) * 1000;
    // One tick is one sample, so timestamps count samples.
    encoder.time_base = AVRational{1, m_settings.audioSampleRate};
    if (m_output->oformat->flags & AVFMT_GLOBALHEADER)
        encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Here the encoder is opened before the graph is built, the reverse of the video: its format
    // comes from the settings, and its frame size, needed for the sink, is known only once it is
    // open.
    av::check(avcodec_open2(&encoder, encoder.codec, nullptr), "Cannot open the AAC encoder");

    const AVRational timeBase = lane.input->time_base;
    const QByteArray sourceArgs = "time_base=" + QByteArray::number(timeBase.num) + "/"
        + QByteArray::number(timeBase.den) + ":sample_rate=" + QByteArray::number(decoder.sample_rate)
        + ":sample_fmt=" + av_get_sample_fmt_name(decoder.sample_fmt)
        + ":channel_layout=" + layoutText(decoder.ch_layout);
    const QByteArray chain = "aresample=" + QByteArray::number(encoder.sample_rate)
        + ",aformat=sample_fmts=fltp:channel_layouts=" + layoutText(encoder.ch_layout);
    buildGraph(lane, "abuffer", sourceArgs, chain);
    // AAC wants a fixed number of samples in each frame but the last, whereas decoders and the
    // resampler deliver other amounts. The sink regroups them into frames of frame_size.
    if (!(encoder.codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
        av_buffersink_set_frame_size(lane.sink, unsigned(encoder.frame_size));
    addOutputStream(lane);
}

void VideoTranscoder::buildGraph(Lane& lane, const char* sourceFilter, const QByteArray& sourceArgs,
                                 const QByteArray& chain)
{
    lane.graph.reset(avfilter_graph_alloc());
    if (!lane.graph)
        throw std::bad_alloc();
    const bool video = qstrcmp(sourceFilter, "buffer") == 0;
    // The graph owns both the source and the sink, so the lane's pointers to them are valid only
    // as long as its graph is.
    av::check(avfilter_graph_create_filter(&lane.source, avfilter_get_by_name(sourceFilter), "in",
                                           sourceArgs.constData(), nullptr, lane.graph.get()),
              "Cannot set up the filter input");
    av::check(avfilter_graph_create_filter(&lane.sink,
                                           avfilter_get_by_name(video ? "buffersink" : "abuffersink"),
                                           "out", nullptr, nullptr, lane.graph.get()),
              "Cannot set up the filter output");

    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    // The parser takes what it connects and leaves the rest in these two pointers. The guard
    // captures them by reference, so it frees whatever they hold at the end, also after a throw.
    const auto freeEnds = qScopeGuard([&] {
        avfilter_inout_free(&outputs);
        avfilter_inout_free(&inputs);
    });
    if (!outputs || !inputs)
        throw std::bad_alloc();
    // The names are seen from the chain: its input is fed by the source's open output, so outputs
    // carries "in" and inputs carries "out".
    outputs->name = av_strdup("in");
    outputs->filter_ctx = lane.source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = lane.sink;
    av::check(avfilter_graph_parse_ptr(lane.graph.get(), chain.constData(), &inputs, &outputs, nullptr),
              "Cannot set up the filters");
    // Configuring settles formats, sizes and time bases along the chain; the sink's properties can
    // be read only after this.
    av::check(avfilter_graph_config(lane.graph.get(), nullptr), "Cannot connect the filters");
}

void VideoTranscoder::addOutputStream(Lane& lane)
{
    lane.output = avformat_new_stream(m_output.get(), nullptr);
    if (!lane.output)
        throw std::bad_alloc();
    // The encoder must be open by now, because opening it creates the header data that is copied
    // here.
    av::check(avcodec_parameters_from_context(lane.output->codecpar, lane.encoder.get()),
              "Cannot describe the output stream");
    // This is only a proposal: the muxer may pick another time base when it writes the header, so
    // encodeFrame converts packets to the stream's final one.
    lane.output->time_base = lane.encoder->time_base;
}

void VideoTranscoder::writeHeader()
{
    AVDictionary* options = nullptr;
    // The move takes place when the trailer is written, so av_write_trailer does a second pass
    // over the file.
    av_dict_set(&options, "movflags", "+faststart", 0);
    const int written = avformat_write_header(m_output.get(), &options);
    av_dict_free(&options);
    av::check(written, "Cannot write the MP4 header");
}

void VideoTranscoder::transcode()
{
    while (true) {
        throwIfCancelled();
        const int read = av_read_frame(m_input.get(), m_packet.get());
        if (read == AVERROR_EOF)
            break;
        // Only a proper end of file ends the loop quietly. Another read error fails the run, so a
        // source that breaks off with an error does not pass as a shorter video.
        av::check(read, "Cannot read the video");
        const int index = m_packet->stream_index;
        // Packets of further streams, such as subtitles or a second sound track, match neither
        // lane and are dropped.
        if (index == m_video.input->index)
            decodePacket(m_video, m_packet.get());
        else if (m_audio && index == m_audio->input->index)
            decodePacket(*m_audio, m_packet.get());
        av_packet_unref(m_packet.get());
    }
}

// Sends one packet and takes out every frame the decoder has ready, so it has room for the next
// packet. A null packet starts draining, and the loop then collects the frames held back for
// reordering.
void VideoTranscoder::decodePacket(Lane& lane, const AVPacket* packet)
{
    // A packet the decoder refuses is left out, as players do.
    if (avcodec_send_packet(lane.decoder.get(), packet) < 0 && packet)
        return;
    while (avcodec_receive_frame(lane.decoder.get(), m_decoded.get()) >= 0) {
        throwIfCancelled();
        // Frames may lack a timestamp of their own, so FFmpeg's best estimate is used. It must be
        // set before reportProgress and the filters read it.
        m_decoded->pts = m_decoded->best_effort_timestamp;
        if (&lane == &m_video)
            reportProgress(*m_decoded);
        pushFrame(lane, m_decoded.get());
        av_frame_unref(m_decoded.get());
    }
}

// Passes a frame into the lane's filters and encodes what comes out; a null frame tells the
// filters that the stream has ended. One frame in can give none or several out, since the fps
// filter drops and repeats pictures and the sound is regrouped.
void VideoTranscoder::pushFrame(Lane& lane, AVFrame* frame)
{
    av::check(av_buffersrc_add_frame_flags(lane.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF),
              "Cannot filter the video");
    const AVRational sinkTimeBase = av_buffersink_get_time_base(lane.sink);
    while (true) {
        const int got = av_buffersink_get_frame(lane.sink, m_filtered.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return;
        av::check(got, "Cannot filter the video");
        m_filtered->pts = av_rescale_q(m_filtered->pts, sinkTimeBase, lane.encoder->time_base);
        // The decoder's picture type travels with the frame, and the encoder would take it as an
        // order. Clearing it leaves the choice of key frames to the encoder.
        m_filtered->pict_type = AV_PICTURE_TYPE_NONE;
        encodeFrame(lane, m_filtered.get());
        av_frame_unref(m_filtered.get());
    }
}

void VideoTranscoder::encodeFrame(Lane& lane, AVFrame* frame)
{
    av::check(avcodec_send_frame(lane.encoder.get(), frame), "Cannot encode the video");
    av::Packet encoded = av::makePacket();
    while (true) {
        const int got = avcodec_receive_packet(lane.encoder.get(), encoded.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return;
        av::check(got, "Cannot encode the video");
        // finish() uses this count to tell whether any picture reached the output.
        if (&lane == &m_video)
            ++m_videoPackets;
        encoded->stream_index = lane.output->index;
        // Converts from encoder ticks to the unit the muxer settled on: with 1/30 and 1/15360,
        // timestamp 1 becomes 512.
        av_packet_rescale_ts(encoded.get(), lane.encoder->time_base, lane.output->time_base);
        // The muxer takes over the packet's data and leaves the packet blank, ready for the next
        // round. It may hold packets back to put picture and sound in order of decoding time.
        av::check(av_interleaved_write_frame(m_output.get(), encoded.get()), "Cannot write the output file");
    }
}

void VideoTranscoder::finish()
{
    for (Lane* lane : {&m_video, m_audio ? &*m_audio : nullptr}) {
        if (!lane)
            continue;
        // The stages are flushed in the direction of the data. Each one passes its last frames to
        // the next, which must still accept input; an encoder flushed first would refuse them.
        decodePacket(*lane, nullptr);
        pushFrame(*lane, nullptr);
        encodeFrame(*lane, nullptr);
    }
    // Packets the decoder refuses are skipped without an error, so a source with no usable picture
    // is noticed only here.
    if (m_videoPackets == 0)
        throw PlatformError("No picture could be decoded from the video");
    av::check(av_write_trailer(m_output.get()), "Cannot finish the output file");
    // Brings the progress to its end even if the duration was unknown or too long. It comes before
    // run() closes and commits the file, so the output is not yet in place.
    if (m_progress)
        m_progress(1.0);
}

void VideoTranscoder::throwIfCancelled() const
{
    // Relaxed order is enough, since the flag announces no other data. It is read for each packet
    // and each decoded frame, so draining can be cancelled as well.
    if (m_cancelled.load(std::memory_order_relaxed))
        throw PlatformError("The compression was cancelled");
}

void VideoTranscoder::reportProgress(const AVFrame& decoded)
{
    if (!m_progress || m_durationUs <= 0 || decoded.pts == AV_NOPTS_VALUE)
        return;
    // Timestamps need not start at zero. With start 9000, timestamp 99000 and time base 1/90000,
    // one second is done; of a 4 second video that reports 0.25.
    int64_t start = m_video.input->start_time;
    if (start == AV_NOPTS_VALUE)
        start = 0;
    const int64_t doneUs = av_rescale_q(decoded.pts - start, m_video.input->time_base, AV_TIME_BASE_Q);
    m_progress(std::clamp(double(doneUs) / double(m_durationUs), 0.0, 1.0));
}

} // namespace yorv::plugins
