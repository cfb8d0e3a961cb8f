#pragma once

#include <QColor>
#include <QList>
#include <QSizeF>

#include <memory>

class QPainter;

// Turns the stored bar heights of a voice message into the bars that fit a
// width: 20 to 60 bars, stretched or averaged, scaled so the loudest is full.
namespace VoiceWaveform {
// The bars stand in a strip this high.
inline constexpr int kHeight = 32;
int barCount(double availableWidth);
QList<double> _normalizeWaveform(const QList<double>& stored, int count);
QList<double> _generateDefaultWaveform(int count);
QList<double> _normalizeWaveformForPainter(const QList<double>& bars);
// The three steps above, as the bubble uses them.
QList<double> prepareBars(const QList<double>& stored, double availableWidth);
} // namespace VoiceWaveform

// Draws bars as round-capped lines, the first ⌈n × progress⌉ in the played
// colour.
class VoiceWaveformPainter {
public:
    VoiceWaveformPainter(std::shared_ptr<const QList<double>> bars, double progress, QColor played, QColor unplayed);

    void paint(QPainter& painter, const QSizeF& size) const;
    bool shouldRepaint(const VoiceWaveformPainter& previous) const;
    static int playedBars(int count, double progress);

private:
    std::shared_ptr<const QList<double>> m_bars;
    double m_progress;
    QColor m_played;
    QColor m_unplayed;
};
