#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace yorv::test {

// What FFmpeg reads from an audio file.
struct AudioProbe {
    QString error; // empty when the file opened and has an audio stream
    double durationSeconds = 0;
    QString codec;
    QString profile;
    QString container;
    int sampleRate = 0;
    int channels = 0;
    int64_t bitRate = 0;
    // Decoded: the largest absolute sample, 0 to 1.
    double peak = 0;
};

AudioProbe probeAudio(const QString& path);

// Interleaved 16-bit mono PCM of a sine wave.
QByteArray sinePcm(double seconds, double frequency = 440, double amplitude = 0.5, int sampleRate = 44100);

} // namespace yorv::test
