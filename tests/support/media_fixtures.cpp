/*
 * Encodes small made-up videos and tones with FFmpeg, so that tests have real media files to open.
 * Both public functions drive one writer through a fixed order: open the file, add the tracks,
 * write the header, encode the content, then drain the encoders and write the trailer. Each track
 * carries its encoder, its stream and a running timestamp. The container follows from the file
 * name, and it decides in turn which codecs are used.
 */
#include "tests/support/media_fixtures.h"

#include "plugins/video_tools/av_handles.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <stdexcept>

namespace yorv::test {

namespace av = yorv::plugins::av;

namespace {

// An encoder with its output stream.
struct Track {
    av::Codec encoder;
    // Owned by the output context, so it is valid only while the writer lives.
    AVStream* stream = nullptr;
    // Counted in the encoder's time base: frames for video, samples for sound.
    int64_t nextPts = 0;
};

// Tracks must all be added before start(), because the header describes every stream, and finish()
// comes last, as drained encoders take no more frames.
class FixtureWriter {
public:
    explicit FixtureWriter(const QString& path)
    {
        const QByteArray url = av::localUrl(path);
        AVFormatContext* raw = nullptr;
        // With neither a format nor a format name given, FFmpeg picks the container from the
        // ending of the path.
        av::check(avformat_alloc_output_context2(&raw, nullptr, nullptr, url.constData()), "fixture output");
        m_output.reset(raw);
        av::check(avio_open(&m_output->pb, url.constData(), AVIO_FLAG_WRITE), "fixture file");
    }

    Track addVideo(const VideoFixture& fixture)
    {
        // The fixture's h264 choice has no effect for WebM.
        Track track = makeTrack(isWebm() ? "libvpx" : fixture.h264 ? "libx264" : "mpeg4");
        AVCodecContext& encoder = *track.encoder;
        encoder.width = fixture.width;
        encoder.height = fixture.height;
        encoder.pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick is one frame, so at 25 frames per second timestamp 50 stands for 2 s.
        encoder.time_base = AVRational{1, fixture.framesPerSecond};
        encoder.framerate = AVRational{fixture.framesPerSecond, 1};
        // Asks for a key frame at least once per second of video.
        encoder.gop_size = fixture.framesPerSecond;
        // Widened before multiplying, so that a large rate cannot overflow an int.
        encoder.bit_rate = int64_t(fixture.videoKbps) * 1000;
        // Options private to libvpx that trade quality for speed; they have to be set before the
        // encoder is opened.
        if (isWebm()) {
            av_opt_set(encoder.priv_data, "deadline", "realtime", 0);
            av_opt_set_int(encoder.priv_data, "cpu-used", 8, 0);
        }
        open(track);
        // The turn is stored beside the stream as nine 32-bit numbers, and the frames keep their
        // unturned width and height. It has to be attached before start() writes the header.
        if (fixture.rotationDegrees != 0) {
            auto* matrix = reinterpret_cast<int32_t*>(
                av_stream_new_side_data(track.stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
            // The matrix holds the counter-clockwise turn that shows it upright.
            av_display_rotation_set(matrix, -fixture.rotationDegrees);
        }
        return track;
    }

    Track addTone()
    {
        Track track = makeTrack(isWebm() ? "libvorbis" : "aac");
        AVCodecContext& encoder = *track.encoder;
        // Planar floats: each channel has a plane of its own, which writeTone() relies on when it
        // fills data[channel].
        encoder.sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder.sample_rate = 44100;
        av_channel_layout_default(&encoder.ch_layout, 2);
        encoder.bit_rate = 96000;
        encoder.time_base = AVRational{1, 44100};
        open(track);
        return track;
    }

    void start() { av::check(avformat_write_header(m_output.get(), nullptr), "fixture header"); }

    void writeVideoFrames(Track& track, int count)
    {
        AVCodecContext& encoder = *track.encoder;
        av::Frame frame = av::makeFrame();
        frame->format = encoder.pix_fmt;
        frame->width = encoder.width;
        frame->height = encoder.height;
        av::check(av_frame_get_buffer(frame.get(), 0), "fixture frame");
        for (int n = 0; n < count; ++n) {
            // The encoder may still hold a reference to the last frame's buffer; this makes a
            // fresh copy then, so frames already handed over do not change.
            av::check(av_frame_make_writable(frame.get()), "fixture frame");
            // A diagonal gradient that shifts by 3 per frame, so that frames differ. Values wrap
            // at 256: x 200, y 50 in frame 4 gives 262, stored as 6. Rows may be padded, hence
            // linesize rather than the width.
            for (int y = 0; y < encoder.height; ++y)
                for (int x = 0; x < encoder.width; ++x)
                    frame->data[0][y * frame->linesize[0] + x] = uint8_t(x + y + n * 3);
            // The two colour planes have half the size each way: 160 by 120 for a 320 by 240
            // picture.
            for (int y = 0; y < encoder.height / 2; ++y)
                for (int x = 0; x < encoder.width / 2; ++x) {
                    frame->data[1][y * frame->linesize[1] + x] = uint8_t(128 + y + n * 2);
                    frame->data[2][y * frame->linesize[2] + x] = uint8_t(64 + x + n * 5);
                }
            frame->pts = track.nextPts++;
            encode(track, frame.get());
        }
    }

    void writeTone(Track& track, double seconds)
    {
        AVCodecContext& encoder = *track.encoder;
        av::Frame frame = av::makeFrame();
        frame->format = encoder.sample_fmt;
        // The encoder sets its frame size when it is opened, so the track must have been through
        // open().
        frame->nb_samples = encoder.frame_size;
        frame->sample_rate = encoder.sample_rate;
        av::check(av_channel_layout_copy(&frame->ch_layout, &encoder.ch_layout), "fixture layout");
        av::check(av_frame_get_buffer(frame.get(), 0), "fixture samples");
        const int64_t total = int64_t(seconds * encoder.sample_rate);
        // Only whole frames are written, so the tone may run slightly over. With 1024 samples a
        // frame, one second (44100 samples) takes 44 frames, or 45056 samples.
        while (track.nextPts < total) {
            av::check(av_frame_make_writable(frame.get()), "fixture samples");
            for (int i = 0; i < frame->nb_samples; ++i) {
                // Time comes from the running sample count, which keeps the 440 Hz wave unbroken
                // from one frame to the next.
                const double t = double(track.nextPts + i) / encoder.sample_rate;
                const float value = float(0.4 * std::sin(2 * std::numbers::pi * 440.0 * t));
                for (int channel = 0; channel < encoder.ch_layout.nb_channels; ++channel)
                    reinterpret_cast<float*>(frame->data[channel])[i] = value;
            }
            frame->pts = track.nextPts;
            track.nextPts += frame->nb_samples;
            encode(track, frame.get());
        }
    }

    void finish(std::initializer_list<Track*> tracks)
    {
        // A null frame makes the encoder give out what it has held back; without it the last
        // frames would be missing from the file.
        for (Track* track : tracks)
            encode(*track, nullptr);
        av::check(av_write_trailer(m_output.get()), "fixture trailer");
    }

private:
    // WebM takes only its own codecs.
    bool isWebm() const { return std::strcmp(m_output->oformat->name, "webm") == 0; }

    Track makeTrack(const char* encoderName)
    {
        // Looked up by name, since an FFmpeg build may lack any of these encoders.
        const AVCodec* codec = avcodec_find_encoder_by_name(encoderName);
        if (!codec)
            throw std::runtime_error(std::string("no encoder ") + encoderName);
        Track track;
        track.encoder.reset(avcodec_alloc_context3(codec));
        track.stream = avformat_new_stream(m_output.get(), nullptr);
        // Containers such as MP4 keep the codec's setup data in the file header, not in the
        // packets. The encoder must know this before it is opened.
        if (m_output->oformat->flags & AVFMT_GLOBALHEADER)
            track.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        return track;
    }

    void open(Track& track)
    {
        // The parameters are copied only after opening, because that is when the encoder fills in
        // its setup data.
        av::check(avcodec_open2(track.encoder.get(), track.encoder->codec, nullptr), "fixture encoder");
        av::check(avcodec_parameters_from_context(track.stream->codecpar, track.encoder.get()), "fixture stream");
        track.stream->time_base = track.encoder->time_base;
    }

    void encode(Track& track, AVFrame* frame)
    {
        av::check(avcodec_send_frame(track.encoder.get(), frame), "fixture encode");
        av::Packet packet = av::makePacket();
        // A frame may yield no packet yet or several, so packets are taken until none is ready.
        while (avcodec_receive_packet(track.encoder.get(), packet.get()) >= 0) {
            packet->stream_index = track.stream->index;
            // Writing the header may have changed the stream's time base. Timestamp 3 at 1/25
            // becomes 1536 at 1/12800.
            av_packet_rescale_ts(packet.get(), track.encoder->time_base, track.stream->time_base);
            // Takes over the packet's data and leaves it blank for the next turn. The muxer orders
            // packets by time, so writeTestVideo() can encode all its pictures before any sound.
            av::check(av_interleaved_write_frame(m_output.get(), packet.get()), "fixture write");
        }
    }

    av::Output m_output;
};

} // namespace

void writeTestVideo(const QString& path, const VideoFixture& fixture)
{
    FixtureWriter writer(path);
    Track video = writer.addVideo(fixture);
    std::optional<Track> tone;
    if (fixture.withAudio)
        tone = writer.addTone();
    writer.start();
    // Rounded to the nearest whole frame: 2.5 s at 25 frames per second is 62.5 and gives 63.
    writer.writeVideoFrames(video, int(std::lround(fixture.seconds * fixture.framesPerSecond)));
    if (tone)
        writer.writeTone(*tone, fixture.seconds);
    if (tone)
        writer.finish({&video, &*tone});
    else
        writer.finish({&video});
}

void writeTestTone(const QString& path, double seconds)
{
    FixtureWriter writer(path);
    // A path that is not WebM gets AAC, so its container has to accept that codec.
    Track tone = writer.addTone();
    writer.start();
    writer.writeTone(tone, seconds);
    writer.finish({&tone});
}

} // namespace yorv::test
