#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

// Calls its release once work has been quiet for a while after a large
// amount of it: a burst's freed memory goes back to the system at its real
// end, not in a lull inside it (new work stops the wait), and a trickle of
// small work never pays for it.
class IdleRelease : public QObject {
    Q_OBJECT
public:
    IdleRelease(int threshold, std::chrono::milliseconds quiet, std::function<void()> release,
                QObject* parent = nullptr);

    // Work arrived: any wait for quiet starts again later.
    void busy();
    // Items were handled; idle tells whether nothing is left waiting.
    void handled(int items, bool idle);

    int pendingItems() const { return m_items; }
    bool waiting() const { return m_timer.isActive(); }

private:
    void fire();

    int m_threshold;
    int m_items = 0;
    std::function<void()> m_release;
    QTimer m_timer;
};
