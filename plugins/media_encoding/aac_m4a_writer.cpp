/*
 * Encodes interleaved 16-bit samples to AAC in an M4A file using FFmpeg. The constructor opens the
 * encoder and writes the header to a temporary file; write() collects samples in m_pending and
 * encodes each full frame, and drainPackets() moves the finished packets into the file. finish()
 * must come last: it encodes the remainder, completes the file and gives it its real name. Errors
 * along the way are thrown.
 */
#include "plugins/media_encoding/aac_m4a_writer.h"

#include "platform/file_replacement.h"
#include "platform/platform_error.h"
#include "plugins/video_tools/av_handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <algorithm>

namespace yorv::plugins {

using av::check;

// Holds the FFmpeg objects, so that a constructor that throws halfway still releases what it had
// made; the free functions accept null pointers.
struct AacM4aWriter::Codec {
    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool headerWritten = false;

    ~Codec()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&encoder);
        if (format) {
            // Freeing the format context does not close its file, so that is done first.
            if (format->pb)
                avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }
};

AacM4aWriter::AacM4aWriter(const QString& path, const Settings& settings)
    : m_path(path)
    , m_settings(settings)
    , m_file(std::make_unique<platform::PendingFile>(path))
    , m_codec(std::make_unique<Codec>())
{
    Codec& c = *m_codec;
    // Written under a temporary name: the file takes its own only once whole.
    const QByteArray file = av::localUrl(m_file->path());
    check(avformat_alloc_output_context2(&c.format, nullptr, "ipod", file.constData()), "Output format");
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac)
        throw platform::PlatformError("No AAC encoder in this FFmpeg");
    c.encoder = avcodec_alloc_context3(aac);
    c.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c.encoder->sample_rate = settings.sampleRate;
    c.encoder->bit_rate = settings.bitRate;
    c.encoder->profile = FF_PROFILE_AAC_LOW;
    // One tick is one sample per channel, which lets timestamps be plain sample counts.
    c.encoder->time_base = AVRational{1, settings.sampleRate};
    av_channel_layout_default(&c.encoder->ch_layout, settings.channels);
    // This container keeps the codec's setup data in its header instead of the stream, and the
    // encoder must know so before it is opened.
    if (c.format->oformat->flags & AVFMT_GLOBALHEADER)
        c.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(c.encoder, aac, nullptr), "AAC encoder");

    c.stream = avformat_new_stream(c.format, nullptr);
    if (!c.stream)
        throw platform::PlatformError("Output stream could not be made");
    c.stream->time_base = c.encoder->time_base;
    // Copied after avcodec_open2(), which is what fills in the encoder's setup data.
    check(avcodec_parameters_from_context(c.stream->codecpar, c.encoder), "Stream parameters");
    check(avio_open(&c.format->pb, file.constData(), AVIO_FLAG_WRITE), "Opening the output file");
    check(avformat_write_header(c.format, nullptr), "Writing the file header");
    c.headerWritten = true;

    c.frame = av_frame_alloc();
    c.packet = av_packet_alloc();
    c.frame->format = AV_SAMPLE_FMT_FLTP;
    c.frame->sample_rate = settings.sampleRate;
    check(av_channel_layout_copy(&c.frame->ch_layout, &c.encoder->ch_layout), "Channel layout");
    // The frame size is known only once the encoder is open. The buffer is made for a full frame;
    // a short last one uses part of it.
    c.frame->nb_samples = c.encoder->frame_size;
    check(av_frame_get_buffer(c.frame, 0), "Frame buffer");
}

AacM4aWriter::~AacM4aWriter()
{
    // An unfinished file is dropped before its temporary goes.
    m_codec.reset();
}

void AacM4aWriter::write(std::span<const int16_t> samples)
{
    if (m_finished)
        throw platform::PlatformError("The voice file is already finished");
    m_pending.reserve(m_pending.size() + samples.size());
    // Scales to the range -1 up to just under 1: -32768 becomes -1.0 and 16384 becomes 0.5.
    for (const int16_t sample : samples)
        m_pending.push_back(static_cast<float>(sample) / 32768.0f);
    m_framesIn += static_cast<int64_t>(samples.size()) / m_settings.channels;
    // Encodes whole frames only; what is left over waits in m_pending for the next call.
    encodePending(false);
}

// Hands whole encoder frames over; on flush the remainder goes as a short
// last frame, which FFmpeg's AAC encoder accepts.
void AacM4aWriter::encodePending(bool flush)
{
    Codec& c = *m_codec;
    const int channels = m_settings.channels;
    const size_t frameSamples = static_cast<size_t>(c.encoder->frame_size) * channels;
    size_t offset = 0;
    // With stereo and 1024 samples per channel a frame takes 2048 values. Of 5000 pending, two
    // frames use 4096 and 904 stay; on flush these go as a last frame of 452 per channel.
    while (m_pending.size() - offset >= frameSamples || (flush && m_pending.size() > offset)) {
        const size_t take = std::min(frameSamples, m_pending.size() - offset);
        // The encoder may still hold the previous frame's data, in which case this gives the frame
        // a buffer of its own before it is overwritten.
        check(av_frame_make_writable(c.frame), "Frame");
        c.frame->nb_samples = static_cast<int>(take / channels);
        for (int ch = 0; ch < channels; ++ch) {
            // The input alternates between channels while the encoder wants each in its own plane,
            // so every channel picks its values in steps of the channel count.
            auto* plane = reinterpret_cast<float*>(c.frame->data[ch]);
            for (int i = 0; i < c.frame->nb_samples; ++i)
                plane[i] = m_pending[offset + static_cast<size_t>(i) * channels + ch];
        }
        c.frame->pts = m_nextPts;
        m_nextPts += c.frame->nb_samples;
        check(avcodec_send_frame(c.encoder, c.frame), "Encoding");
        drainPackets();
        offset += take;
    }
    // Removed once after the loop, so the remainder is moved only one time.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(offset));
}

void AacM4aWriter::drainPackets()
{
    Codec& c = *m_codec;
    while (true) {
        // One frame may yield no packet or several. EAGAIN means that the encoder wants more
        // input, EOF that it has been emptied.
        const int received = avcodec_receive_packet(c.encoder, c.packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return;
        check(received, "Encoding");
        // Writing the header may have changed the stream's time base, so the encoder's timestamps
        // are converted.
        av_packet_rescale_ts(c.packet, c.encoder->time_base, c.stream->time_base);
        c.packet->stream_index = c.stream->index;
        check(av_interleaved_write_frame(c.format, c.packet), "Writing the voice file");
    }
}

void AacM4aWriter::finish()
{
    if (m_finished)
        return;
    // Set first, so that write() refuses samples from here on.
    m_finished = true;
    Codec& c = *m_codec;
    encodePending(true);
    // A null frame tells the encoder that no more input follows, so it releases the packets it
    // still holds; they must be in the file before the trailer.
    check(avcodec_send_frame(c.encoder, nullptr), "Encoding");
    drainPackets();
    check(av_write_trailer(c.format), "Finishing the voice file");
    // What the last writes could not put on the disk shows here.
    check(avio_closep(&c.format->pb), "Finishing the voice file");
    // Last of all, so that a failure in any step above leaves the real name untaken.
    m_file->commit();
}

} // namespace yorv::plugins
