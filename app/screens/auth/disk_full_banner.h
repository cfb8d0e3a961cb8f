#pragma once

#include <QFrame>

#include <memory>

class ClockTimer;
class DiskSpaceMonitor;
class QLabel;
class QPushButton;

// Says that the disk holding the data folder is full, that what cannot be
// saved now arrives once there is room, and when room is looked for next,
// counting down the seconds; offers to look at once. Shown while the
// monitor says the disk is full.
class DiskFullBanner final : public QFrame {
    Q_OBJECT

public:
    explicit DiskFullBanner(DiskSpaceMonitor& monitor, QWidget* parent = nullptr);
    ~DiskFullBanner() override;

    QString text() const;

private:
    void refresh();

    DiskSpaceMonitor& m_monitor;
    QLabel* m_text;
    QPushButton* m_retry;
    // Each second while a probe is planned, for the countdown.
    std::unique_ptr<ClockTimer> m_tick;
};
