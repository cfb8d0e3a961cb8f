#pragma once

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QString>

#include <optional>

// Seeking a voice note in the message list: a press on its waveform seeks at
// once and every step of the drag that follows seeks again, to the pointer's
// place across the bars (x ÷ width, clamped to 0..1: the right edge and
// beyond is the end, the left edge and beyond the start); the release ends
// it. The list forwards its pointer events here and reports each seek as the
// row's media action "seekVoice:<fraction>".
class VoiceSeekDrag {
public:
    // The tap target a voice note offers over its waveform, and the action a
    // seek to a fraction is.
    static constexpr const char* kTarget = "seekVoice";
    // The target reaches this far beyond the bars on either side, so that a
    // press just past an end still lands on it.
    static constexpr int kReach = 4;

    static QRect targetAround(const QRect& bars);
    static double fractionAt(double x, const QRectF& bars);
    static QString actionFor(double fraction);
    // The fraction a seek action names; none for any other action or a
    // fraction outside 0..1.
    static std::optional<double> fractionOf(const QString& action);

    // A press on a row's target (where it stands in the list's coordinates)
    // starts a drag; the seek action for the press, empty when the press is
    // not on a seek target.
    QString press(int row, const QString& target, const QRect& targetRect, const QPointF& position);
    // While a drag runs: the seek for the new place, else empty.
    QString move(const QPointF& position) const;
    // Ends the drag; true when one was running, so the release is the drag's.
    bool release();
    void cancel() { m_row = -1; }

    bool active() const { return m_row >= 0; }
    int row() const { return m_row; }

private:
    int m_row = -1;
    QRectF m_bars;
};
