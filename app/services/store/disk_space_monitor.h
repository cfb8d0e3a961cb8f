#pragma once

#include <QDateTime>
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

// Whether the disk holding the data folder is full: every failure for want
// of room, wherever it is caught, says when it is (report(), and the
// platform's DiskSpaceNotices below this layer), and a small probe written
// beside the data says when room has come back. While it is full the probe
// is tried after 2, 4, 8 … seconds, at most a minute apart, or at once on
// request; once it fits, roomReturned tells whoever must write again. The
// waits start over only once a real write has succeeded after that: a probe
// that fits while the real writes still fail makes the next wait longer.
// Process-wide; lives on the interface thread.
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
    // The probe's file name starts so; what a killed process left is swept
    // with the other temporaries at start.
    static constexpr const char* kProbePrefix = ".disk_space_probe_";

    // Over the application documents folder.
    static DiskSpaceMonitor& instance();

    // Hears every failure and write of the process told to DiskSpaceNotices.
    DiskSpaceMonitor(std::function<QString()> folder, Probe probe, QObject* parent = nullptr);
    ~DiskSpaceMonitor() override;

    // The one way to tell the monitor of a failure, from any layer of the
    // application and any thread: a full disk makes it full (shown at once
    // by the banner, heard on the monitor's next turn) and starts its probes;
    // anything else is ignored. Whether it was a full disk.
    static bool report(const std::exception_ptr& failure);

    // The wait before the probe that follows this many probes that did not
    // fit or did not hold (0: the first): 2 s, doubling, at most 60 s.
    static std::chrono::seconds probeDelay(int failedProbes);
    // The real probe: kProbeBytes written unbuffered and synced in a file of
    // the folder, removed whatever happened.
    static bool writeProbe(const QString& folder);

    bool isFull() const { return m_full; }
    QString folder() const;
    // The time left until the next probe, whole seconds rounded up; zero
    // while one runs or none is planned.
    std::chrono::seconds nextProbeIn() const;
    bool isProbeRunning() const { return m_probeRunning; }
    bool isProbePlanned() const;
    // Probes that did not fit, or fitted while the real writes still failed,
    // since a real write last succeeded.
    int failedProbes() const { return m_failedProbes; }

    // At start, off the interface thread: unless the filesystem counts
    // plenty of room, a probe; when it does not fit the disk counts as full.
    // Returns at once; changed() tells what it found.
    void checkNow();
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
    void onFull(const QString& failure);
    void onWritten();
    void planProbe();
    void startProbe(bool atStart);
    void probeFinished(bool fits, bool atStart);
    void waitForWrite(bool waiting);

    std::function<QString()> m_folder;
    Probe m_probe;
    int m_listener = 0;
    bool m_full = false;
    bool m_probeRunning = false;
    // A probe fitted, and no real write has succeeded since.
    bool m_roomUnconfirmed = false;
    int m_failedProbes = 0;
    std::unique_ptr<ClockTimer> m_probeTimer;
    std::optional<QDateTime> m_nextProbeAt; // on the process's clock
};
