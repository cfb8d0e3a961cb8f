#pragma once

#include <QRect>

class QWidget;

namespace NoticePlacement {

// Where a notice over the foot of `host` goes so that it covers no control
// the user may press next (a button, a text field, the recording time): the
// wanted place, moved up above every visible control it would cover. The
// notice's own children do not count.
QRect clearOfControls(const QWidget* host, QRect wanted, const QWidget* notice, int gap = 8);

} // namespace NoticePlacement
