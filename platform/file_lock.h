#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>

namespace yorv::platform {

// An exclusive lock on a file that the kernel holds for its holder (an
// open-file-description lock on Linux, LockFileEx on Windows). It goes with
// the object, and with the process however that ends (killed, crashed, a
// power cut), whatever the file holds, so it can never be left stale. Two holders in one process
// exclude each other too. The file stays where it is: removing it would let
// a second holder lock a new file of the same name. Programs started from
// here do not inherit it.
class FileLock {
public:
    enum class Outcome {
        taken,         // this object holds it
        heldElsewhere, // another holder has it now
        failed         // the file cannot be opened or locked
    };
    struct Attempt {
        Outcome outcome = Outcome::failed;
        std::unique_ptr<FileLock> lock; // when taken
        QString failure;                // when failed
    };

    // One try, without waiting; creates the file (0600) when missing.
    static Attempt tryTake(const QString& path);
    // Tries until it is taken or fails, waiting between tries while another
    // holder has it (see pauseBeforeTry); heldElsewhere once the time-out
    // has passed. Blocks the calling thread meanwhile.
    static Attempt take(const QString& path, std::chrono::milliseconds timeout);
    // How long a waiting holder pauses before its try number `tries`
    // (counted from 2): from 1 ms, doubling up to 32 ms, so that a short
    // holding costs a short wait and a long one few tries. For waiters that
    // must not block their thread and pause their own way.
    static std::chrono::milliseconds pauseBeforeTry(int tries);
    // Whether another holder has it now; false when it cannot be told. Asks
    // without taking the lock (on Windows with a shared lock for a moment,
    // which only a holder's try can meet), so asking never makes a try of
    // another process fail; a missing file is not created.
    static bool isHeldElsewhere(const QString& path);

    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Replaces what the file holds: a note for people (a time, a process id);
    // the lock never depends on it.
    bool write(const QByteArray& contents);

#ifndef Q_OS_WIN
    // The same lock on a file already open (a descriptor of the caller's),
    // without waiting: held while that open file stays open. False with
    // errno set when another holder has it (EAGAIN, EWOULDBLOCK, EACCES) or
    // it cannot be taken.
    static bool lockOpenFile(int descriptor);
#endif

private:
    explicit FileLock(std::intptr_t handle) : m_handle(handle) {}

    std::intptr_t m_handle;
};

} // namespace yorv::platform
