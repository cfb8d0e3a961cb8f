/*
 * Provides an exclusive lock between holders, in one process or several, tied to an open file: the
 * FileLock object owns the handle, and destroying it releases the lock. tryTake makes one attempt,
 * take repeats it with growing pauses until a deadline, and isHeldElsewhere asks without keeping a
 * lock. Windows and POSIX each have their own versions of these steps, while the waiting at the
 * end is shared.
 */
#include "platform/file_lock.h"

#include <algorithm>

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace yorv::platform {

#ifdef Q_OS_WIN

namespace {

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

QString lastError(const char* what)
{
    return QStringLiteral("%1 (error %2)").arg(QLatin1String(what)).arg(GetLastError());
}

} // namespace

// All sharing modes are allowed, so a second taker can still open the file and learns of the
// holder from the lock call, not from a failed open.
FileLock::Attempt FileLock::tryTake(const QString& path)
{
    // Not inheritable: no security attributes.
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {Outcome::failed, nullptr, lastError("the lock file cannot be opened")};
    OVERLAPPED overlapped{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &overlapped))
        return {Outcome::taken, std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(handle))), {}};
    // Read before CloseHandle, which may overwrite the last error.
    const DWORD code = GetLastError();
    const QString failure = lastError("the lock file cannot be locked");
    CloseHandle(handle);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
        return {Outcome::heldElsewhere, nullptr, {}};
    return {Outcome::failed, nullptr, failure};
}

bool FileLock::isHeldElsewhere(const QString& path)
{
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    // A shared lock for a moment: askers never exclude one another, only a
    // holder excludes them.
    OVERLAPPED overlapped{};
    const bool free = LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &overlapped);
    const DWORD code = free ? ERROR_SUCCESS : GetLastError();
    if (free)
        UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &overlapped);
    CloseHandle(handle);
    return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
}

FileLock::~FileLock()
{
    // Closing the handle releases the lock.
    CloseHandle(native(m_handle));
}

// Cuts the file to nothing before writing, so shorter contents leave no tail of the old. False can
// mean the old contents are already gone.
bool FileLock::write(const QByteArray& contents)
{
    DWORD written = 0;
    return SetFilePointer(native(m_handle), 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER
           && SetEndOfFile(native(m_handle))
           && WriteFile(native(m_handle), contents.constData(), DWORD(contents.size()), &written, nullptr)
           && written == DWORD(contents.size()) && FlushFileBuffers(native(m_handle));
}

#else

namespace {

// The whole file, however long it grows.
struct flock wholeFile(short type)
{
    // Zeroed because open-file-description locks require l_pid to be 0; the length of 0 below
    // means up to the end of the file.
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    return range;
}

} // namespace

// Does not wait for a holder, only retries when a signal interrupts the call. On false, errno
// still tells the caller why.
bool FileLock::lockOpenFile(int descriptor)
{
    struct flock range = wholeFile(F_WRLCK);
    int result = 0;
    do {
        result = ::fcntl(descriptor, F_OFD_SETLK, &range);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// An open-file-description lock: held for the open file, not the process,
// so two holders in one process exclude each other, and another process can
// ask about it without taking it.
FileLock::Attempt FileLock::tryTake(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    // Close-on-exec keeps a started program from inheriting the descriptor and with it the lock. A
    // symbolic link at the path makes the open fail.
    const int handle = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (handle < 0)
        return {Outcome::failed, nullptr, QString::fromLocal8Bit(std::strerror(errno))};
    if (lockOpenFile(handle))
        return {Outcome::taken, std::unique_ptr<FileLock>(new FileLock(handle)), {}};
    // Saved first, since close may change errno.
    const int code = errno;
    ::close(handle);
    if (code == EWOULDBLOCK || code == EAGAIN || code == EACCES)
        return {Outcome::heldElsewhere, nullptr, {}};
    return {Outcome::failed, nullptr, QString::fromLocal8Bit(std::strerror(code))};
}

// Opens a file description of its own, so a lock held by this same process counts too, and closing
// it here does not release that lock.
bool FileLock::isHeldElsewhere(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const int handle = ::open(name.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (handle < 0)
        return false;  // no file, no holder
    struct flock range = wholeFile(F_WRLCK);
    const bool asked = ::fcntl(handle, F_OFD_GETLK, &range) == 0;
    ::close(handle);
    // The query overwrites the range: F_UNLCK means a write lock would have succeeded, anything
    // else describes a lock in the way.
    return asked && range.l_type != F_UNLCK;
}

FileLock::~FileLock()
{
    // Closing the last descriptor of the file description releases the lock.
    ::close(int(m_handle));
}

bool FileLock::write(const QByteArray& contents)
{
    const int handle = int(m_handle);
    return ::ftruncate(handle, 0) == 0
           && ::pwrite(handle, contents.constData(), size_t(contents.size()), 0) == contents.size()
           && ::fsync(handle) == 0;
}

#endif

// Doubles from 1 ms and levels off: tries 2, 3 and 4 wait 1, 2 and 4 ms, try 7 and later ones 32
// ms.
std::chrono::milliseconds FileLock::pauseBeforeTry(int tries)
{
    constexpr int kLongestPauseMs = 32;
    const int doublings = std::max(0, std::min(tries - 2, 5));
    return std::chrono::milliseconds(std::min(1 << doublings, kLongestPauseMs));
}

FileLock::Attempt FileLock::take(const QString& path, std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    for (int tries = 1;; ++tries) {
        if (tries > 1)
            QThread::msleep(static_cast<unsigned long>(pauseBeforeTry(tries).count()));
        Attempt attempt = tryTake(path);
        // The deadline is checked only after a try, so a timeout of zero still tries once. With 5
        // ms, tries come at about 0, 1, 3 and 7 ms, and the last returns heldElsewhere if the lock
        // is still taken. Any other failure returns at once.
        if (attempt.outcome != Outcome::heldElsewhere || deadline.hasExpired())
            return attempt;
    }
}

} // namespace yorv::platform
