/*
 * Writes a file so that a reader finds either its old contents or its new ones: the bytes go to a
 * temporary beside the target, are synced, and the temporary then takes the target's name. One
 * class takes the bytes itself as a write-only device, another lends the temporary's name to an
 * outside writer, and both meet in the same final move. writeFileTail works differently, cutting
 * and extending the file where it stands. Failures travel as errno values on both platforms until
 * they are thrown as a PlatformError, and a full disk is reported on the way. The order create,
 * write, sync, move, sync folder must hold, or a power cut could leave the target's name on a file
 * whose data never reached the disk.
 */
#include "platform/file_replacement.h"

#include "platform/disk_space_notices.h"
#include "platform/temporary_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <QRandomGenerator>
#else
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace yorv::platform {

namespace {

// A failed system call: the errno value it stands for (Windows' own codes
// are mapped to theirs) and the system's own words. Code 0: none.
struct SystemFailure {
    int code = 0;
    std::string reason;
};

SystemFailure errnoFailure(int code)
{
    // Zero gives the empty failure, so a function that returns 0 or an errno value can be passed
    // straight through, as moveNotReplacing does with moveKeeping.
    if (code == 0)
        return {};
    return {code, qt_error_string(code).toStdString()};
}

// A full disk is told to whoever watches the disk space, wherever it is
// caught afterwards.
PlatformError told(PlatformError error)
{
    if (error.kind() == PlatformError::Kind::DiskFull)
        DiskSpaceNotices::reportFull(QString::fromUtf8(error.what()));
    // Handed back so that a caller can report and throw in one expression.
    return error;
}

PlatformError systemError(const std::string& what, const SystemFailure& failure)
{
    return told(PlatformError::fromSystemError(what, failure.code, failure.reason));
}

#ifdef Q_OS_WIN

std::wstring native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// What Windows' own error codes mean in the errno terms this file decides
// on; a code without a counterpart is an I/O error. Its own words stay.
int errnoFromWindows(DWORD code)
{
    // The callers' choices rest on this mapping: ERROR_ALREADY_EXISTS becomes EEXIST, for
    // instance, which moveWithoutReplacing turns into nameTaken and not into a failure.
    switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
    }
}

SystemFailure windowsFailure(DWORD code)
{
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are,
    // since no arguments are passed for them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // System messages end in a line break, which trimmed() takes off; a code without a message
    // still gets a readable reason with its number.
    QString reason = length > 0 ? QString::fromWCharArray(text, int(length)).trimmed()
                                : QStringLiteral("Windows error %1").arg(code);
    if (text)
        LocalFree(text);
    return {errnoFromWindows(code), reason.toStdString()};
}

SystemFailure move(const QString& source, const QString& target, DWORD flags)
{
    if (MoveFileExW(native(source).c_str(), native(target).c_str(), flags | MOVEFILE_WRITE_THROUGH))
        return {};
    return windowsFailure(GetLastError());
}

#else

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// Where the file system cannot rename without replacing, a hard link claims
// the name just as atomically.
int moveKeeping(const QByteArray& source, const QByteArray& target)
{
#ifdef Q_OS_LINUX
    // RENAME_NOREPLACE makes the check and the move one step: a target that exists gives EEXIST,
    // with no gap in which another writer could create it unseen.
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL means the file system does not know the flag, ENOSYS that the kernel lacks the call;
    // both go on to the hard link. Other errors, EEXIST among them, are the final answer.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    // link() refuses an existing name with EEXIST, so it never replaces. For a moment the file has
    // both names, until the source's is unlinked.
    if (::link(source.constData(), target.constData()) != 0)
        return errno;
    ::unlink(source.constData());
    return 0;
}

#endif

// rename(2) over the target (MoveFileEx with replacement on Windows).
SystemFailure moveReplacing(const QString& source, const QString& target)
{
#ifdef Q_OS_WIN
    return move(source, target, MOVEFILE_REPLACE_EXISTING);
#else
    // rename swaps the name in one step, but only within one file system; across two it fails with
    // EXDEV. That is why the temporaries are made beside their target.
    if (std::rename(native(source).constData(), native(target).constData()) != 0)
        return errnoFailure(errno);
    return {};
#endif
}

// Code EEXIST: the name was taken.
SystemFailure moveNotReplacing(const QString& source, const QString& target)
{
#ifdef Q_OS_WIN
    return move(source, target, 0);
#else
    return errnoFailure(moveKeeping(native(source), native(target)));
#endif
}

#ifdef Q_OS_WIN

// A new file of its own beside `target`, open for writing, private.
int createBeside(const QString& target, QString* temporary)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Eight hex digits, padded with zeros: the random value 0x1f gives "0000001f" after the
        // stem.
        const QString name = TemporaryFiles::stemBeside(target)
                             + QStringLiteral("%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        int fd = -1;
        // _O_EXCL fails when the name exists, so a file of another writer is never opened here;
        // _SH_DENYRW keeps others from opening this one while it is written.
        const errno_t error = _wsopen_s(&fd, native(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                                        _SH_DENYRW, _S_IREAD | _S_IWRITE);
        if (error == 0) {
            *temporary = name;
            return fd;
        }
        // Only a taken name is worth another try; a missing folder or a denied access would fail
        // the same way a hundred times.
        if (error != EEXIST) {
            errno = error;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// _write counts in 32 bits, so one call takes at most 1 GiB (1 << 30). The callers loop until
// their bytes are out: 3 GiB take at least three calls.
int writeSome(int fd, const char* data, qint64 size) { return _write(fd, data, unsigned(qMin<qint64>(size, 1 << 30))); }
int syncFile(int fd) { return _commit(fd); }
int closeFile(int fd) { return _close(fd); }
int openForTail(const QString& path)
{
    int fd = -1;
    // Opened without truncation, as the bytes before the tail must stay.
    if (const errno_t error = _wsopen_s(&fd, native(path).c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE)) {
        errno = error;
        return -1;
    }
    return fd;
}
int cutAt(int fd, qint64 at)
{
    // _chsize_s returns its error; it is turned into -1 with errno set, so that writeFileTail can
    // treat both platforms alike.
    if (const errno_t error = _chsize_s(fd, at)) {
        errno = error;
        return -1;
    }
    return 0;
}
bool seekTo(int fd, qint64 at) { return _lseeki64(fd, at, SEEK_SET) == at; }
// MoveFileEx with MOVEFILE_WRITE_THROUGH has made the name durable.
void syncFolderOf(const QString&) {}

// Syncs a file another writer wrote and closed; closed again before it is
// moved, as Windows moves no file that is open without shared deletion.
int syncWritten(const QString& written)
{
    int fd = -1;
    // _commit needs a descriptor open for writing. Without _O_CREAT a missing file is an error
    // here and not a new, empty one.
    if (const errno_t error = _wsopen_s(&fd, native(written).c_str(), _O_RDWR | _O_BINARY, _SH_DENYNO, 0))
        return error;
    const int synced = _commit(fd) == 0 ? 0 : errno;
    const int closed = _close(fd) == 0 ? 0 : errno;
    // The sync error comes first, as the earlier cause; a failed close counts when the sync went
    // well.
    return synced != 0 ? synced : closed;
}

#else

int createBeside(const QString& target, QString* temporary)
{
    // mkostemp writes the characters it chose over the six X in this very buffer, which is then
    // read back as the temporary's name.
    QByteArray name = native(TemporaryFiles::stemBeside(target)) + "XXXXXX";
    // mkostemp creates it 0600: private from its first byte.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        *temporary = QFile::decodeName(name);
    return fd;
}

ssize_t writeSome(int fd, const char* data, qint64 size) { return ::write(fd, data, size_t(size)); }
int syncFile(int fd) { return ::fsync(fd); }
int closeFile(int fd) { return ::close(fd); }
// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the tail is
// never written through one. There is no O_TRUNC, as what lies before the tail must stay.
int openForTail(const QString& path) { return ::open(native(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }
int cutAt(int fd, qint64 at) { return ::ftruncate(fd, off_t(at)); }
bool seekTo(int fd, qint64 at) { return ::lseek(fd, off_t(at), SEEK_SET) == off_t(at); }

// So that the new name outlives a power cut. The file is already in place
// and whole: a failure here has nothing left to undo, so it is not one.
void syncFolderOf(const QString& target)
{
    const QByteArray folder = native(QFileInfo(target).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

int syncWritten(const QString& written)
{
    // fsync covers the file's data whichever descriptor wrote them, so a fresh one serves for a
    // file that its writer has closed.
    const int fd = ::open(native(written).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // errno is saved before close, which may overwrite it.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return synced;
}

#endif

// A new temporary beside `target`, marked as this writer's; throws.
int createOwnedBeside(const QString& target, QString* temporary, const std::string& what)
{
    const int fd = createBeside(target, temporary);
    if (fd < 0)
        throw systemError(what, errnoFailure(errno));
    // Marked through the open descriptor; where the system allows it, callers keep that descriptor
    // open until the file has its final name.
    TemporaryFiles::markOwned(fd);
    return fd;
}

// The test hook of FileReplacement::failWritesForTesting.
struct WriteFailure {
    // Negative means that the hook is off; 0 makes the very first write fail.
    qint64 afterBytes = -1;
    int error = 0;
};

QMutex& writeFailureMutex()
{
    // Built at the first call, so it is ready even for code that runs during static
    // initialization.
    static QMutex mutex;
    return mutex;
}

WriteFailure& writeFailure()
{
    static WriteFailure failure;
    return failure;
}

WriteFailure currentWriteFailure()
{
    // Returns a copy, so the lock is not held during the writing. A hook changed meanwhile takes
    // effect at the next write call.
    QMutexLocker lock(&writeFailureMutex());
    return writeFailure();
}

std::string describe(const QString& path) { return QDir::toNativeSeparators(path).toStdString(); }

// The last steps of every replacement: the synced temporary takes the
// target's name, the folder is synced. Throws, the temporary removed.
void putInPlace(const QString& temporary, const QString& target)
{
    // The caller must have synced the temporary already: the move makes the name final but does
    // not bring the data to the disk.
    const SystemFailure moved = moveReplacing(temporary, target);
    if (moved.code != 0) {
        // The target still has its old contents here; only the new ones are given up.
        QFile::remove(temporary);
        throw systemError("Cannot put in place " + describe(target), moved);
    }
    syncFolderOf(target);
    DiskSpaceNotices::reportWritten();
}

} // namespace

bool replaceFile(const QString& source, const QString& target, QString* error)
{
    // Only the move, with nothing synced here: unlike putInPlace, a failure leaves the source
    // where it is and is returned, not thrown.
    const SystemFailure moved = moveReplacing(source, target);
    if (moved.code != 0 && error)
        *error = QString::fromStdString(moved.reason);
    return moved.code == 0;
}

FileMove moveWithoutReplacing(const QString& source, const QString& target, QString* error)
{
    const SystemFailure moved = moveNotReplacing(source, target);
    if (moved.code == 0)
        return FileMove::moved;
    if (error)
        *error = QString::fromStdString(moved.reason);
    // A taken name is kept apart from other failures so that the caller can choose another name
    // and try again.
    return moved.code == EEXIST ? FileMove::nameTaken : FileMove::failed;
}

FileReplacement::FileReplacement(QString target, Existing existing)
    : m_target(std::move(target)), m_existing(existing)
{
    // If this throws, the destructor does not run, and there is no temporary yet that it would
    // have to remove.
    m_fd = createOwnedBeside(m_target, &m_temporary, "Cannot write " + describe(m_target));
    // Unbuffered, so that Qt holds no bytes back that commit would miss when it syncs the
    // descriptor.
    QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

FileReplacement::~FileReplacement()
{
    // Without a commit this removes the temporary and leaves the target as it was; after a commit
    // there is nothing left to do.
    cancel();
}

void FileReplacement::fail(const char* step, int error)
{
    // The first failure is kept, as later ones tend to follow from it. Building the error here
    // also reports a full disk at once, even if commit is never called.
    if (!m_failure)
        m_failure = systemError(std::string("Cannot ") + step + " " + describe(m_target), errnoFailure(error));
}

void FileReplacement::removeTemporary()
{
    // Closed before it is removed, as Windows does not normally delete a file that is still open.
    // Each part resets its own state, so a second call does nothing.
    if (m_fd >= 0)
        closeFile(m_fd);
    m_fd = -1;
    if (!m_temporary.isEmpty())
        QFile::remove(m_temporary);
    m_temporary.clear();
    if (isOpen())
        QIODevice::close();
}

void FileReplacement::cancel()
{
    // From here on writeData returns -1, and commit throws, since the descriptor is gone.
    removeTemporary();
}

void FileReplacement::throwIfFailed() const
{
    if (m_failure)
        throw *m_failure;
}

qint64 FileReplacement::readData(char*, qint64)
{
    return -1;
}

qint64 FileReplacement::writeData(const char* data, qint64 size)
{
    // One failed write ends the writing: accepting later bytes would leave a hole in the contents.
    if (m_failure || m_fd < 0)
        return -1;
    const WriteFailure hook = currentWriteFailure();
    for (qint64 done = 0; done < size;) {
        qint64 chunk = size - done;
        if (hook.afterBytes >= 0) {
            // m_written counts over the life of the object, not per call. With afterBytes 10 and 6
            // bytes written, a write of 8 puts out 4 more; the next round finds 10 >= 10 and fails
            // with the hook's error.
            if (m_written >= hook.afterBytes) {
                fail("write", hook.error);
                return -1;
            }
            chunk = qMin(chunk, hook.afterBytes - m_written);
        }
        const auto written = writeSome(m_fd, data + done, chunk);
        // A signal came before any byte was taken; the same chunk is tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write that takes nothing, with no reason given, is as good as an I/O error.
            fail("write", written < 0 ? errno : EIO);
            return -1;
        }
        // A short write is no error: the loop goes on with what is left, so the result is the full
        // size or -1.
        done += written;
        m_written += written;
    }
    return size;
}

bool FileReplacement::commit()
{
    // A commit after a commit or a cancel lands here. With a stored failure this is passed over,
    // and that failure is thrown below.
    if (!m_failure && m_fd < 0)
        throw PlatformError("Cannot write " + describe(m_target) + ": the replacement was already ended");
    // Synced before the move, so that the target's name never stands for data still only in
    // memory.
    if (!m_failure && syncFile(m_fd) != 0)
        fail("sync", errno);
#ifdef Q_OS_WIN
    // Windows moves no file that is open without shared deletion.
    if (m_fd >= 0 && closeFile(std::exchange(m_fd, -1)) != 0)
        fail("write", errno);
#endif
    // A write whose result the caller ignored comes to light here, so incomplete contents never
    // reach the target.
    if (m_failure) {
        removeTemporary();
        throw *m_failure;
    }
    // Elsewhere the temporary stays open, and so marked as this writer's,
    // until it has its name.
    const QString temporary = std::exchange(m_temporary, QString());
    // m_temporary is empty from here on: the move or its failure path deals with the name, and
    // removeTemporary only closes what is still open.
    try {
        if (m_existing == Existing::replace) {
            putInPlace(temporary, m_target);
        } else if (const SystemFailure moved = moveNotReplacing(temporary, m_target); moved.code != 0) {
            QFile::remove(temporary);
            // A taken name is an answer, not an error: commit returns false, the other file stays
            // untouched and the new contents are dropped. Other failures are thrown.
            if (moved.code != EEXIST)
                throw systemError("Cannot put in place " + describe(m_target), moved);
            removeTemporary();
            return false;
        } else {
            // The same ending as in putInPlace, which cannot serve here because its move replaces.
            syncFolderOf(m_target);
            DiskSpaceNotices::reportWritten();
        }
    } catch (...) {
        removeTemporary();
        throw;
    }
    removeTemporary();
    return true;
}

void FileReplacement::failWritesForTesting(qint64 afterBytes, int error)
{
    QMutexLocker lock(&writeFailureMutex());
    // Holds for the whole process: each FileReplacement and writeFileTail reads it, whichever
    // thread they run in.
    writeFailure() = WriteFailure{afterBytes, error};
}

void FileReplacement::stopFailingWritesForTesting()
{
    QMutexLocker lock(&writeFailureMutex());
    writeFailure() = WriteFailure{};
}

void writeFileTail(const QString& path, qint64 at, const QByteArray& bytes)
{
    // The result is not looked at: if the folder could not be made, the open below fails and gives
    // the reason.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const int fd = openForTail(path);
    if (fd < 0)
        throw systemError("Cannot open " + describe(path), errnoFailure(errno));
    const WriteFailure hook = currentWriteFailure();
    int error = 0;
    // What lies before `at` stays and the rest goes: a file of 100 bytes with at = 60 and 25 new
    // bytes ends up 85 long. If the file is shorter than `at`, the cut extends it with zeros.
    if (cutAt(fd, at) != 0 || !seekTo(fd, at))
        error = errno != 0 ? errno : EIO;
    for (qint64 done = 0; error == 0 && done < bytes.size();) {
        qint64 chunk = bytes.size() - done;
        if (hook.afterBytes >= 0) {
            // Counted from the start of this call, unlike in FileReplacement, where the count runs
            // over several writes.
            if (done >= hook.afterBytes) {
                error = hook.error;
                break;
            }
            chunk = qMin(chunk, hook.afterBytes - done);
        }
        const auto written = writeSome(fd, bytes.constData() + done, chunk);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            error = written < 0 ? errno : EIO;
        else
            done += written;
    }
    if (error == 0 && syncFile(fd) != 0)
        error = errno;
    // Cut back to `at`, so that a failed write does not leave half a tail for a later reader. The
    // old tail is gone either way, as there is no temporary here.
    if (error != 0)
        cutAt(fd, at);
    const int closed = closeFile(fd) == 0 ? 0 : errno;
    // A failed close counts only when nothing failed before it, so the first cause is the one
    // thrown.
    if (error == 0)
        error = closed;
    if (error != 0)
        throw systemError("Cannot write " + describe(path), errnoFailure(error));
}

void replaceFileContents(const QString& target, const QByteArray& bytes)
{
    FileReplacement file(target);
    // A short count means a stored failure, which is thrown here; the destructor then removes the
    // temporary and the target keeps its contents.
    if (file.write(bytes) != bytes.size())
        file.throwIfFailed();
    file.commit();
}

bool syncFileData(QFileDevice& file, QString* error)
{
    // The order matters: flush first hands Qt's own buffer to the system, then the sync brings it
    // to the disk. A file without a descriptor (handle -1) cannot be synced and counts as failed.
    if (!file.flush() || file.handle() < 0 || syncFile(file.handle()) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

void putWrittenFileInPlace(const QString& written, const QString& target)
{
    // The file is removed on this failure too, as putInPlace does on its own, so a caller that
    // catches the error has no temporary to clear away.
    if (const int error = syncWritten(written)) {
        QFile::remove(written);
        throw systemError("Cannot put in place " + describe(target), errnoFailure(error));
    }
    putInPlace(written, target);
}

PendingFile::PendingFile(QString target) : m_target(std::move(target))
{
    // Elsewhere than on Windows the descriptor stays open though nothing is written through it: it
    // keeps the temporary marked while another writer fills it by name.
    m_fd = createOwnedBeside(m_target, &m_temporary, "Cannot write " + describe(m_target));
#ifdef Q_OS_WIN
    // The writer opens it by name, which Windows allows only once it is closed.
    closeFile(std::exchange(m_fd, -1));
#endif
}

PendingFile::~PendingFile()
{
    cancel();
}

void PendingFile::commit()
{
    // An empty name means that commit or cancel has already run.
    if (m_temporary.isEmpty())
        throw PlatformError("Cannot write " + describe(m_target) + ": the file was already ended");
    // Taken out first because putWrittenFileInPlace removes the file itself when it fails; both
    // cancel calls below then only close the descriptor.
    const QString temporary = std::exchange(m_temporary, QString());
    try {
        putWrittenFileInPlace(temporary, m_target);
    } catch (...) {
        cancel();
        throw;
    }
    cancel();
}

void PendingFile::cancel()
{
    // The mark goes once the file is in place or removed.
    if (!m_temporary.isEmpty())
        QFile::remove(std::exchange(m_temporary, QString()));
    if (m_fd >= 0)
        closeFile(std::exchange(m_fd, -1));
}

} // namespace yorv::platform
