/*
 * Measures an audio file with FFmpeg and makes sine PCM for tests that need a known sound.
 * probeAudio opens the file, takes what the container and stream parameters say, and last of all
 * has decodedPeak decode the samples. That step reads the shared format context to its end, so
 * anything else that needs packets would have to seek first. A failure to open or to find sound
 * goes into the probe's error, with the other fields left at their defaults.
 */
#include "tests/support/media_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <numbers>

namespace yorv::test {

namespace {

double decodedPeak(AVFormatContext* format, int streamIndex)
{
    const AVCodecParameters* parameters = format->streams[streamIndex]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    // Without a decoder the peak is 0, the same value that silence gives.
    if (!codec)
        return 0;
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, parameters);
    double peak = 0;
    if (avcodec_open2(decoder, codec, nullptr) == 0) {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == streamIndex && avcodec_send_packet(decoder, packet) == 0) {
                while (avcodec_receive_frame(decoder, frame) == 0) {
                    // Only planar float may be read through the float pointer below; frames in
                    // other sample formats add nothing to the peak. In this layout data[0] holds
                    // the first channel.
                    if (frame->format != AV_SAMPLE_FMT_FLTP)
                        continue;
                    const auto* samples = reinterpret_cast<const float*>(frame->data[0]);
                    for (int i = 0; i < frame->nb_samples; ++i)
                        peak = std::max(peak, static_cast<double>(std::abs(samples[i])));
                }
            }
            // Each packet read holds a reference, also one of another stream, so it is released on
            // every round.
            av_packet_unref(packet);
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    avcodec_free_context(&decoder);
    return peak;
}

} // namespace

AudioProbe probeAudio(const QString& path)
{
    AudioProbe probe;
    AVFormatContext* format = nullptr;
    // A failed open frees the context itself; the later error returns have to close it.
    if (avformat_open_input(&format, path.toUtf8().constData(), nullptr, nullptr) < 0) {
        probe.error = QStringLiteral("does not open");
        return probe;
    }
    if (avformat_find_stream_info(format, nullptr) < 0) {
        probe.error = QStringLiteral("no stream information");
        avformat_close_input(&format);
        return probe;
    }
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) {
        probe.error = QStringLiteral("no audio stream");
        avformat_close_input(&format);
        return probe;
    }
    const AVCodecParameters* parameters = format->streams[stream]->codecpar;
    probe.container = QString::fromLatin1(format->iformat->name);
    probe.codec = QString::fromLatin1(avcodec_get_name(parameters->codec_id));
    if (const char* profile = avcodec_profile_name(parameters->codec_id, parameters->profile))
        probe.profile = QString::fromLatin1(profile);
    probe.sampleRate = parameters->sample_rate;
    probe.channels = parameters->ch_layout.nb_channels;
    probe.bitRate = parameters->bit_rate;
    // FFmpeg counts the duration in AV_TIME_BASE units, so 2500000 becomes 2.5 seconds. An unknown
    // duration is negative and becomes 0.
    probe.durationSeconds = format->duration > 0 ? static_cast<double>(format->duration) / AV_TIME_BASE : 0;
    probe.peak = decodedPeak(format, stream);
    avformat_close_input(&format);
    return probe;
}

QByteArray sinePcm(double seconds, double frequency, double amplitude, int sampleRate)
{
    // A part of a sample is dropped: 0.5 s at 44100 Hz gives 22050 samples, 44100 bytes. The
    // amplitude must stay within 1, where the largest value, 32767, still fits 16 bits.
    const int count = static_cast<int>(seconds * sampleRate);
    QByteArray bytes(count * 2, Qt::Uninitialized);
    auto* samples = reinterpret_cast<int16_t*>(bytes.data());
    for (int i = 0; i < count; ++i)
        samples[i] = static_cast<int16_t>(std::lround(
            amplitude * 32767 * std::sin(2 * std::numbers::pi * frequency * i / sampleRate)));
    return bytes;
}

} // namespace yorv::test
