#pragma once

#include <QFrame>

class DiskSpaceMonitor;
class QLabel;
class QPushButton;

// Says that the disk holding the data folder is full, that what cannot be
// saved now arrives once there is room, and when room is looked for next;
// offers to look at once. Shown while the monitor says the disk is full.
class DiskFullBanner final : public QFrame {
    Q_OBJECT

public:
    explicit DiskFullBanner(DiskSpaceMonitor& monitor, QWidget* parent = nullptr);

    QString text() const;

private:
    void refresh();

    DiskSpaceMonitor& m_monitor;
    QLabel* m_text;
    QPushButton* m_retry;
};
