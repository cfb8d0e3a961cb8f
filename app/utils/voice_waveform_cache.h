#pragma once

#include <QList>
#include <QString>

// Bar heights of voice messages, parsed once per message id from the text
// stored with the row (a JSON list or comma-separated numbers). Process-wide
// and insertion-ordered: past 50 entries the 20 oldest go. Interface thread
// only.
class VoiceWaveformCache {
public:
    static constexpr int kLimit = 50;
    static constexpr int kTrim = 20;
    static constexpr int kDefaultBars = 50;

    VoiceWaveformCache() = delete;

    // The cached bars of that id, else the parsed data, kept under the id.
    // Data that cannot be read logs a warning and gives the default bars.
    static QList<double> get(const QString& messageId, const QString& data);
    static void clear(const QString& messageId);
    static int size();

    // Stored text to bar heights; throws std::runtime_error unless it is
    // at most 200 numbers from 0 to 1.
    static QList<double> parse(const QString& data);
    // 50 bars alternating 0.3 and 0.7, starting with 0.3.
    static QList<double> defaultBars();
};
