#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class ClockTimer;

// Whether a failure means that the disk has no room left, read from its
// codes alone: SQLite's SQLITE_FULL or a system error ENOSPC or EDQUOT
// behind a store, file or platform failure; never from its words.
bool isDiskFullFailure(const std::exception_ptr& failure);

// Whether the disk holding the data folder is full: the failures of the
// store and of the files say when it is, and a small probe written beside
// them says when room has come back. While it is full the probe is tried
// after 2, 4, 8 … seconds, at most a minute apart, or at once on request;
// once it fits, roomReturned tells whoever must write again. Process-wide;
// lives on the interface thread.
class DiskSpaceMonitor final : public QObject {
    Q_OBJECT

public:
    // Writes a probe into the folder, synced, and removes it again;
    // whether it fitted. Runs off the interface thread.
    using Probe = std::function<bool(const QString& folder)>;
    // Room enough for a few store transactions and a preferences write.
    static constexpr qint64 kProbeBytes = 256 * 1024;
    // Free space above which a start writes no probe.
    static constexpr qint64 kPlentyBytes = 64 * 1024 * 1024;
    // A full disk met again this soon after room returned goes on with the
    // waits it had reached, rather than probing every 2 s.
    static constexpr std::chrono::seconds kSettleTime{60};

    // Over the application documents folder, and told of every job of the
    // process's database that failed for want of room.
    static DiskSpaceMonitor& instance();

    DiskSpaceMonitor(std::function<QString()> folder, Probe probe, QObject* parent = nullptr);
    ~DiskSpaceMonitor() override;

    // The wait before the probe that follows this many probes that did not
    // fit (0: the first probe after a failure): 2 s, doubling, at most 60 s.
    static std::chrono::seconds probeDelay(int failedProbes);
    // The real probe: kProbeBytes written unbuffered and synced in a file of
    // the folder, removed whatever happened.
    static bool writeProbe(const QString& folder);

    bool isFull() const { return m_full; }
    QString folder() const;
    // The wait planned before the next probe; zero while one runs.
    std::chrono::seconds nextProbeIn() const { return m_nextProbeIn; }
    bool isProbeRunning() const { return m_probeRunning; }
    bool isProbePlanned() const;
    // Probes that did not fit since the disk was found full.
    int failedProbes() const { return m_failedProbes; }

    // A failure met anywhere: a full disk makes the monitor full and plans
    // its first probe; anything else leaves it as it is. Whether it was one.
    bool noteFailure(const std::exception_ptr& failure);
    void noteDiskFull(const QString& failure);
    // At start: unless the filesystem counts plenty of room, a probe
    // written now, on this thread; when it does not fit the disk counts as
    // full. Probes an earlier process left are removed.
    bool checkNow();
    // A probe at once (the banner's "Try again"); nothing while one runs or
    // while the disk is not full.
    void probeNow();

signals:
    // Full or not, or the next probe's wait, changed.
    void changed();
    // The disk was full and has room again: what could not be written may
    // be written now.
    void roomReturned();

private:
    void planProbe();
    void probeFinished(bool fits);
    void markFull(const QString& failure);

    std::function<QString()> m_folder;
    Probe m_probe;
    bool m_full = false;
    bool m_probeRunning = false;
    int m_failedProbes = 0;
    std::chrono::seconds m_nextProbeIn{0};
    std::unique_ptr<ClockTimer> m_probeTimer;
    std::optional<qint64> m_roomSinceMs; // on the process's clock
};
