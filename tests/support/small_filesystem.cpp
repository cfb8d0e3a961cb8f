/*
 * Gives tests a folder whose disk can run full on demand. SmallFilesystem mounts a size-limited
 * tmpfs and fills it with a filler file; FillableFolder uses that where mounting works and
 * otherwise falls back to a plain temporary folder with write failures injected through
 * platform::FileReplacement. In both, fill() starts the shortage and makeRoom() ends it.
 */
#include "tests/support/small_filesystem.h"

#include "platform/file_replacement.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace yorv::test {

namespace {

constexpr qint64 kPage = 4096;

QByteArray native(const QString& path) { return QFile::encodeName(path); }

} // namespace

SmallFilesystem::SmallFilesystem(qint64 bytes)
{
    if (!m_dir.isValid()) {
        m_whyNot = QStringLiteral("no temporary folder to mount on");
        return;
    }
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (::mount("tmpfs", native(m_dir.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
        // A refused mount is kept as a reason instead of thrown, so the object stays usable for
        // asking why; fill() then returns false.
        m_whyNot = QStringLiteral("a small tmpfs cannot be mounted here (%1): the test needs root and mount(2)")
                       .arg(qt_error_string(errno));
        return;
    }
    m_mounted = true;
}

SmallFilesystem::~SmallFilesystem()
{
    // Lazily: a file a test left open must not keep the mount in place.
    if (m_mounted)
        ::umount2(native(m_dir.path()).constData(), MNT_DETACH);
}

QString SmallFilesystem::filePath(const QString& name) const
{
    return QDir(m_dir.path()).filePath(name);
}

QString SmallFilesystem::fillerPath() const
{
    return filePath(QStringLiteral("filler"));
}

bool SmallFilesystem::fill(qint64 leaving)
{
    if (!m_mounted)
        return false;
    // Appending lets a repeated fill() continue the existing filler instead of overwriting blocks
    // it already holds.
    const int fd = ::open(native(fillerPath()).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray page(kPage, 'f');
    bool full = false;
    // Pages first, then byte by byte into what is left of the last one.
    for (qint64 step : {kPage, qint64(1)}) {
        for (;;) {
            const ssize_t written = ::write(fd, page.constData(), size_t(step));
            if (written == step)
                continue;
            // A short write or ENOSPC means the disk is full; any other error does not. The
            // byte-sized round runs last, so its outcome is the one that stands.
            full = written >= 0 || errno == ENOSPC;
            break;
        }
    }
    if (full && leaving > 0) {
        const qint64 size = ::lseek(fd, 0, SEEK_END);
        const qint64 pages = (leaving + kPage - 1) / kPage;
        // Space comes back in whole pages, so the request is rounded up: leaving 5000 bytes takes
        // 2 pages, and a filler of 10 pages is cut to 8, freeing 8192. Asking for more than the
        // filler holds empties it and still succeeds.
        full = ::ftruncate(fd, qMax<qint64>(0, (size / kPage - pages) * kPage)) == 0;
    }
    ::close(fd);
    return full;
}

void SmallFilesystem::makeRoom()
{
    QFile::remove(fillerPath());
}

qint64 SmallFilesystem::bytesFree() const
{
    struct statvfs status {};
    if (::statvfs(native(m_dir.path()).constData(), &status) != 0)
        return -1;
    // f_bavail counts blocks of f_frsize bytes. Without the mount, this measures whichever
    // filesystem holds the temporary folder.
    return qint64(status.f_bavail) * qint64(status.f_frsize);
}

FillableFolder::FillableFolder(qint64 bytes) : m_disk(bytes), m_plain(QDir::tempPath() + QStringLiteral("/fillable-XXXXXX"))
{
    // The plain folder is created by its initializer in either case and is dropped at once when
    // the tmpfs is in use.
    if (m_disk.isMounted())
        m_plain.remove();
}

FillableFolder::~FillableFolder()
{
    // The injected failure is set through a static call, not tied to this folder, so it must be
    // lifted before the folder goes.
    makeRoom();
}

QString FillableFolder::path() const
{
    return m_disk.isMounted() ? m_disk.path() : m_plain.path();
}

QString FillableFolder::filePath(const QString& name) const
{
    return QDir(path()).filePath(name);
}

bool FillableFolder::fill(qint64 leaving)
{
    if (m_disk.isMounted())
        return m_disk.fill(leaving);
    platform::FileReplacement::failWritesForTesting(leaving, ENOSPC);
    m_hooked = true;
    return true;
}

void FillableFolder::makeRoom()
{
    if (m_disk.isMounted())
        m_disk.makeRoom();
    // Lifted only if this folder set it, leaving alone a failure set elsewhere.
    if (m_hooked)
        platform::FileReplacement::stopFailingWritesForTesting();
    m_hooked = false;
}

} // namespace yorv::test
