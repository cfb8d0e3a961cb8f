#pragma once

#include <QCoroTask>

#include <optional>

class QWidget;

// Stands in for the human-verification screen until it exists: a dialog that
// says so and lets the user go on (true) or back out (false).
QCoro::Task<std::optional<bool>> showRiddleVerificationPlaceholder(QWidget* parent);
