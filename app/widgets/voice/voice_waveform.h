#pragma once

#include <QColor>
#include <QList>
#include <QWidget>

#include <memory>

class QPainter;

// Turns the stored bar heights of a voice message into the bars that fit a
// width: 20 to 60 bars, stretched or averaged, scaled so the loudest is full.
namespace VoiceWaveform {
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

// The bars of one voice message, 32 pixels high; a press and every drag
// step report the seek fraction. Arrow keys seek by a tenth.
class VoiceWaveformWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHeight = 32;

    explicit VoiceWaveformWidget(QWidget* parent = nullptr);

    // Repaints only when the painter's rule says so.
    void setWaveform(const QList<double>& prepared, double progress, const QColor& played, const QColor& unplayed);
    const QList<double>& bars() const { return *m_bars; }
    double progress() const { return m_progress; }
    static double fractionAt(double x, double width);

signals:
    void seekRequested(double fraction);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::shared_ptr<const QList<double>> m_bars = std::make_shared<const QList<double>>();
    double m_progress = 0;
    QColor m_played;
    QColor m_unplayed;
    std::unique_ptr<VoiceWaveformPainter> m_painter;
};
