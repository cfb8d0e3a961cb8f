/*
 * Turns stored amplitudes into drawable bars and paints them. prepareBars() takes the bar count
 * from the width, resamples the stored list to that count and then rescales the result against its
 * own peak. The painter shares that finished list and works out bar thickness and spacing from the
 * size given to paint(). It is immutable as far as its methods go, so a new progress or colour
 * means a new painter, compared with the old one through shouldRepaint().
 */
#include "widgets/voice/voice_waveform.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace VoiceWaveform {

// One bar for each 2.5 units of width, held between 20 and 60: a width of 100 gives floor(101 /
// 2.5) = 40, while a width of 40 gives 16 and is raised to 20.
int barCount(double availableWidth)
{
    return std::clamp(static_cast<int>(std::floor((availableWidth + 1) / 2.5)), 20, 60);
}

QList<double> _generateDefaultWaveform(int count)
{
    QList<double> bars;
    bars.reserve(count);
    for (int i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / count;
        const double base = (t <= 0.2 || t >= 0.8) ? 0.3 : 0.4 + 0.4 * (1 - std::abs(2 * (t - 0.5)));
        bars.append(std::clamp(base + 0.1 * (i % 3), 0.2, 1.0));
    }
    return bars;
}

// A list that already has the wanted length comes back untouched, so its values are not clamped to
// 0..1 here.
QList<double> _normalizeWaveform(const QList<double>& stored, int count)
{
    if (stored.isEmpty())
        return _generateDefaultWaveform(count);
    const qsizetype length = stored.size();
    if (length == count)
        return stored;
    QList<double> bars;
    bars.reserve(count);
    const double step = static_cast<double>(length) / count;
    if (length < count) {
        for (int i = 0; i < count; ++i) {
            const double p = step * i;
            const qsizetype lower = static_cast<qsizetype>(std::floor(p));
            // Near the end the right neighbour would lie past the list. Stretching 10 values to 20
            // gives step 0.5, so bar 19 reads position 9.5 and its upper index 10 is held at 9.
            const qsizetype upper = std::min(lower + 1, length - 1);
            const double f = p - static_cast<double>(lower);
            bars.append(std::clamp(stored[lower] * (1 - f) + stored[upper] * f, 0.0, 1.0));
        }
        return bars;
    }
    for (int i = 0; i < count; ++i) {
        // Neighbouring ranges meet without overlap because both ends use the same rounding: 50
        // values into 20 bars gives step 2.5, so bar 0 averages values 0 and 1, bar 1 values 2 to
        // 4.
        const qsizetype from = static_cast<qsizetype>(std::floor(step * i));
        const qsizetype to = std::min(static_cast<qsizetype>(std::floor(step * (i + 1))), length);
        if (to <= from) {
            bars.append(0.3);
            continue;
        }
        double sum = 0;
        for (qsizetype k = from; k < to; ++k)
            sum += stored[k];
        bars.append(std::clamp(sum / static_cast<double>(to - from), 0.0, 1.0));
    }
    return bars;
}

QList<double> _normalizeWaveformForPainter(const QList<double>& bars)
{
    if (bars.isEmpty())
        return {};
    const double max = *std::max_element(bars.begin(), bars.end());
    QList<double> scaled;
    scaled.reserve(bars.size());
    // The peak becomes 1.0 and silence 0.15, so quiet bars stay visible; with a peak of 0.4, a
    // value of 0.2 becomes 0.575. An all-zero list has no peak to divide by and turns into even
    // half-height bars.
    for (const double value : bars)
        scaled.append(max <= 0 ? 0.5 : value / max * 0.85 + 0.15);
    return scaled;
}

QList<double> prepareBars(const QList<double>& stored, double availableWidth)
{
    return _normalizeWaveformForPainter(_normalizeWaveform(stored, barCount(availableWidth)));
}

} // namespace VoiceWaveform

VoiceWaveformPainter::VoiceWaveformPainter(std::shared_ptr<const QList<double>> bars, double progress, QColor played,
                                           QColor unplayed)
    : m_bars(std::move(bars)), m_progress(progress), m_played(played), m_unplayed(unplayed)
{
}

int VoiceWaveformPainter::playedBars(int count, double progress)
{
    // The tiny subtraction keeps a rounding error just above a whole number from colouring one bar
    // too many. Any real progress counts: 40 bars at 0.01 give 0.4, hence one played bar.
    return static_cast<int>(std::ceil(count * std::clamp(progress, 0.0, 1.0) - 1e-9));
}

void VoiceWaveformPainter::paint(QPainter& painter, const QSizeF& size) const
{
    const int n = m_bars ? static_cast<int>(m_bars->size()) : 0;
    const double w = size.width();
    const double h = size.height();
    if (n == 0 || w <= 0 || h <= 0)
        return;
    // Aims at gaps half as wide as a bar: 40 bars over 100 units give 100 / 59.5, about 1.68.
    const double b = std::clamp(w / (n + 0.5 * (n - 1)), 1.5, 3.0);
    // Spreads the leftover width over the n - 1 gaps so the last bar ends at the right edge. If
    // the minimum thickness makes the bars wider than w together, the gap turns negative and they
    // overlap instead of running out.
    const double step = b + (n >= 2 ? (w - b * n) / (n - 1) : 0.0);
    const int played = playedBars(n, m_progress);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < n; ++i) {
        QPen pen(i < played ? m_played : m_unplayed, b, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        const double v = (*m_bars)[i];
        const double x = i * step + b / 2;
        const double top = (h - v * h) / 2;
        painter.drawLine(QPointF(x, top), QPointF(x, top + v * h));
    }
    painter.restore();
}

// Progress steps of up to 0.01 are not worth a repaint. The bars are compared by shared pointer,
// not by content, so an equal list in a new allocation still repaints.
bool VoiceWaveformPainter::shouldRepaint(const VoiceWaveformPainter& previous) const
{
    if (std::abs(m_progress - previous.m_progress) > 0.01)
        return true;
    return m_played != previous.m_played || m_unplayed != previous.m_unplayed || m_bars != previous.m_bars;
}
