#include "platform/file_replacement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>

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

#ifdef Q_OS_WIN

std::wstring native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

bool move(const QString& source, const QString& target, DWORD flags, int* code)
{
    if (MoveFileExW(native(source).c_str(), native(target).c_str(), flags | MOVEFILE_WRITE_THROUGH))
        return true;
    *code = int(GetLastError());
    return false;
}

bool isNameTaken(int code)
{
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}

#else

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// Where the file system cannot rename without replacing, a hard link claims
// the name just as atomically.
bool moveKeeping(const QByteArray& source, const QByteArray& target, int* code)
{
#ifdef Q_OS_LINUX
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) {
        *code = errno;
        return false;
    }
#endif
    if (::link(source.constData(), target.constData()) != 0) {
        *code = errno;
        return false;
    }
    ::unlink(source.constData());
    return true;
}

#endif

// rename(2) over the target: 0, or the system's error.
int moveReplacing(const QString& source, const QString& target)
{
    int code = 0;
#ifdef Q_OS_WIN
    move(source, target, MOVEFILE_REPLACE_EXISTING, &code);
#else
    if (std::rename(native(source).constData(), native(target).constData()) != 0)
        code = errno;
#endif
    return code;
}

// 0 moved; EEXIST the name was taken; else the system's error.
int moveNotReplacing(const QString& source, const QString& target)
{
    int code = 0;
#ifdef Q_OS_WIN
    if (!move(source, target, 0, &code) && isNameTaken(code))
        code = EEXIST;
#else
    if (moveKeeping(native(source), native(target), &code))
        code = 0;
#endif
    return code;
}

// Where a temporary file beside `target` is named from: the target's own
// path, its name cut where a long one would leave no room for the
// temporary's suffix within the file system's 255 bytes a name.
QString temporaryStem(const QString& target)
{
    constexpr qsizetype kNameBytes = 255;
    constexpr qsizetype kSuffixBytes = 13; // ".tmp-" and up to 8 more
    const QFileInfo info(target);
    QString name = info.fileName();
    if (name.toUtf8().size() <= kNameBytes - kSuffixBytes)
        return target;
    while (!name.isEmpty() && name.toUtf8().size() > kNameBytes - kSuffixBytes)
        name.chop(1);
    if (!name.isEmpty() && name.back().isHighSurrogate())
        name.chop(1);
    return info.path() + QLatin1Char('/') + name;
}

#ifdef Q_OS_WIN

// A new file of its own beside `target`, open for writing, private.
int createBeside(const QString& target, QString* temporary)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = temporaryStem(target) + QStringLiteral(".tmp-%1").arg(QRandomGenerator::global()->generate(), 8, 16,
                                                                      QLatin1Char('0'));
        int fd = -1;
        const errno_t error = _wsopen_s(&fd, native(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                                        _SH_DENYRW, _S_IREAD | _S_IWRITE);
        if (error == 0) {
            *temporary = name;
            return fd;
        }
        if (error != EEXIST) {
            errno = error;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

int writeSome(int fd, const char* data, qint64 size) { return _write(fd, data, unsigned(qMin<qint64>(size, 1 << 30))); }
int syncFile(int fd) { return _commit(fd); }
int closeFile(int fd) { return _close(fd); }
// MoveFileEx with MOVEFILE_WRITE_THROUGH has made the name durable.
void syncFolderOf(const QString&) {}

#else

int createBeside(const QString& target, QString* temporary)
{
    QByteArray name = native(temporaryStem(target)) + ".tmp-XXXXXX";
    // mkostemp creates it 0600: private from its first byte.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        *temporary = QFile::decodeName(name);
    return fd;
}

ssize_t writeSome(int fd, const char* data, qint64 size) { return ::write(fd, data, size_t(size)); }
int syncFile(int fd) { return ::fsync(fd); }
int closeFile(int fd) { return ::close(fd); }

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

#endif

// The test hook of FileReplacement::failWritesForTesting.
struct WriteFailure {
    qint64 afterBytes = -1;
    int error = 0;
};

QMutex& writeFailureMutex()
{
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
    QMutexLocker lock(&writeFailureMutex());
    return writeFailure();
}

std::string describe(const QString& path) { return QDir::toNativeSeparators(path).toStdString(); }

} // namespace

bool replaceFile(const QString& source, const QString& target, QString* error)
{
    const int code = moveReplacing(source, target);
    if (code != 0 && error)
        *error = qt_error_string(code);
    return code == 0;
}

FileMove moveWithoutReplacing(const QString& source, const QString& target, QString* error)
{
    const int code = moveNotReplacing(source, target);
    if (code == 0)
        return FileMove::moved;
    if (error)
        *error = qt_error_string(code);
    return code == EEXIST ? FileMove::nameTaken : FileMove::failed;
}

FileReplacement::FileReplacement(QString target, Existing existing)
    : m_target(std::move(target)), m_existing(existing)
{
    m_fd = createBeside(m_target, &m_temporary);
    if (m_fd < 0)
        throw PlatformError::fromSystemError("Cannot write " + describe(m_target), errno);
    QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

FileReplacement::~FileReplacement()
{
    cancel();
}

void FileReplacement::fail(const char* step, int error)
{
    if (!m_failure)
        m_failure = PlatformError::fromSystemError(std::string("Cannot ") + step + " " + describe(m_target), error);
}

void FileReplacement::removeTemporary()
{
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
    if (m_failure || m_fd < 0)
        return -1;
    const WriteFailure hook = currentWriteFailure();
    for (qint64 done = 0; done < size;) {
        qint64 chunk = size - done;
        if (hook.afterBytes >= 0) {
            if (m_written >= hook.afterBytes) {
                fail("write", hook.error);
                return -1;
            }
            chunk = qMin(chunk, hook.afterBytes - m_written);
        }
        const auto written = writeSome(m_fd, data + done, chunk);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write that takes nothing, with no reason given, is as good as an I/O error.
            fail("write", written < 0 ? errno : EIO);
            return -1;
        }
        done += written;
        m_written += written;
    }
    return size;
}

bool FileReplacement::commit()
{
    if (!m_failure && m_fd < 0)
        throw PlatformError("Cannot write " + describe(m_target) + ": the replacement was already ended");
    if (!m_failure && syncFile(m_fd) != 0)
        fail("sync", errno);
    if (m_fd >= 0 && closeFile(m_fd) != 0)
        fail("write", errno);
    m_fd = -1;
    if (m_failure) {
        removeTemporary();
        throw *m_failure;
    }
    const int code = m_existing == Existing::replace ? moveReplacing(m_temporary, m_target)
                                                     : moveNotReplacing(m_temporary, m_target);
    if (code != 0) {
        removeTemporary();
        if (code == EEXIST && m_existing == Existing::keep)
            return false;
        fail("put in place", code);
        throw *m_failure;
    }
    m_temporary.clear();
    QIODevice::close();
    syncFolderOf(m_target);
    return true;
}

void FileReplacement::failWritesForTesting(qint64 afterBytes, int error)
{
    QMutexLocker lock(&writeFailureMutex());
    writeFailure() = WriteFailure{afterBytes, error};
}

void FileReplacement::stopFailingWritesForTesting()
{
    QMutexLocker lock(&writeFailureMutex());
    writeFailure() = WriteFailure{};
}

void replaceFileContents(const QString& target, const QByteArray& bytes)
{
    FileReplacement file(target);
    if (file.write(bytes) != bytes.size())
        file.throwIfFailed();
    file.commit();
}

bool syncFileData(QFileDevice& file, QString* error)
{
    if (!file.flush() || file.handle() < 0 || syncFile(file.handle()) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

void putWrittenFileInPlace(const QString& written, const QString& target)
{
    int error = 0;
#ifdef Q_OS_WIN
    QFile file(written);
    if (!file.open(QIODevice::ReadWrite) || _commit(file.handle()) != 0)
        error = file.isOpen() ? errno : EIO;
#else
    const int fd = ::open(native(written).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0)
        error = errno;
    if (fd >= 0)
        ::close(fd);
#endif
    if (error == 0)
        error = moveReplacing(written, target);
    if (error != 0) {
        QFile::remove(written);
        throw PlatformError::fromSystemError("Cannot put in place " + describe(target), error);
    }
    syncFolderOf(target);
}

} // namespace yorv::platform
