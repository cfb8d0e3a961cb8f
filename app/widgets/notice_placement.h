#pragma once

#include <QRect>

class QWidget;

namespace NoticePlacement {

// The one margin of every notice: from the window's sides and foot, and
// above a control it keeps clear of.
constexpr int kMargin = 16;

// Where a notice over the foot of `host` goes so that it covers no control
// the user may press next (a button, a slider, a text field, the recording
// time, the composer: any widget with the property "keepInView"): the
// wanted place, moved up above every visible control it would cover. The
// notice's own children do not count.
QRect clearOfControls(const QWidget* host, QRect wanted, const QWidget* notice, int gap = kMargin);

} // namespace NoticePlacement
