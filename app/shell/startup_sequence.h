#pragma once

#include "shell/startup_failure_view.h"

#include "platform/preferences.h"

#include <QString>
#include <QStringList>

class QWidget;

// The start of the application: every process-wide service in a fixed
// order, each step finished before the next, then the root view. A step
// that fails ends the sequence and shows the failure in the window.
class StartupSequence {
public:
    StartupSequence() = delete;

    static constexpr qint64 kWakeMarkerMaxAgeMs = 60000;
    // The exported entry of a background push run (background_entry.cpp).
    static constexpr const char* kBackgroundPushEntry = "yorvBackgroundPushMain";

    // Runs the sequence; never throws. The root view, or the failure view.
    static QWidget* run();
    // Shows why the program cannot start, in place of the root view.
    static QWidget* showFailure(const QString& reason,
                                StartupFailureView::Cause cause = StartupFailureView::Cause::Other);

    // The steps the last run completed, in order, and the failure that ended
    // it ("" when none).
    static QStringList completedSteps();
    static QString failure();

    // Removes "last_wake_" markers older than the maximum age; the count.
    static int removeStaleWakeMarkers(yorv::platform::Preferences& preferences, qint64 nowMs);
};
