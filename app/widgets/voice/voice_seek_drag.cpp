/*
 * Turns pointer positions over a waveform into seek action strings and parses them back; press
 * fixes the row and bars that move measures against until the drag ends.
 */
#include "widgets/voice/voice_seek_drag.h"

#include <algorithm>
#include <cmath>

QRect VoiceSeekDrag::targetAround(const QRect& bars)
{
    return bars.adjusted(-kReach, 0, kReach, 0);
}

double VoiceSeekDrag::fractionAt(double x, const QRectF& bars)
{
    // NaN would pass through the clamp, and a zero width would divide by zero; both give the start
    // instead.
    if (bars.width() <= 0 || !std::isfinite(x))
        return 0.0;
    return std::clamp((x - bars.left()) / bars.width(), 0.0, 1.0);
}

QString VoiceSeekDrag::actionFor(double fraction)
{
    return QLatin1String(kTarget) + QLatin1Char(':') + QString::number(fraction, 'f', 6);
}

std::optional<double> VoiceSeekDrag::fractionOf(const QString& action)
{
    const QString prefix = QLatin1String(kTarget) + QLatin1Char(':');
    if (!action.startsWith(prefix))
        return std::nullopt;
    bool ok = false;
    const double fraction = action.mid(prefix.size()).toDouble(&ok);
    if (!ok || !std::isfinite(fraction) || fraction < 0 || fraction > 1)
        return std::nullopt;
    return fraction;
}

QString VoiceSeekDrag::press(int row, const QString& target, const QRect& targetRect, const QPointF& position)
{
    // Cleared first, so a rejected press also ends an earlier drag.
    m_row = -1;
    if (row < 0 || target != QLatin1String(kTarget) || targetRect.width() <= 2 * kReach)
        return {};
    m_row = row;
    // The bars span the target less its reach, right edge included.
    const QRect bars = targetRect.adjusted(kReach, 0, -kReach, 0);
    // A target at x 6, 108 wide, gives bars at 10, 100 wide; a press at 60 yields 0.5.
    m_bars = QRectF(bars.left(), bars.top(), bars.width(), bars.height());
    return actionFor(fractionAt(position.x(), m_bars));
}

QString VoiceSeekDrag::move(const QPointF& position) const
{
    return active() ? actionFor(fractionAt(position.x(), m_bars)) : QString();
}

bool VoiceSeekDrag::release()
{
    // Read before the reset, which makes active() false.
    const bool wasActive = active();
    m_row = -1;
    return wasActive;
}
