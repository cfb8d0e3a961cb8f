#pragma once

#include <QString>

namespace yorv::test {

// A short video the tests make themselves: moving gradients in MPEG-4 Part 2
// (or H.264) with an optional 440 Hz tone in AAC, in the container the file
// name asks for (MP4, MOV, MKV, AVI; a WebM file gets VP8 and Vorbis).
struct VideoFixture {
    int width = 320;
    int height = 240;
    double seconds = 2.0;
    int framesPerSecond = 25;
    bool withAudio = true;
    bool h264 = false;
    int rotationDegrees = 0; // written as the stream's display matrix
    int videoKbps = 800;
};

// Writes the video; throws std::runtime_error when FFmpeg refuses.
void writeTestVideo(const QString& path, const VideoFixture& fixture);

// A tone of the given length in AAC (.m4a): a file with sound but no picture.
void writeTestTone(const QString& path, double seconds);

} // namespace yorv::test
