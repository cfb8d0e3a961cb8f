/*
 * Names, marks and clears temporary files that sit beside their target. The writer and the sweep
 * meet through one lock: markOwned takes it on the writer's open file, and on systems other than
 * Windows removeLeftover deletes only what it could lock itself. stemBeside and isTemporaryName
 * must change together, or leftovers are no longer recognised.
 */
#include "platform/temporary_files.h"

#include "platform/file_lock.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#ifndef Q_OS_WIN
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace yorv::platform {

QString TemporaryFiles::stemBeside(const QString& target)
{
    constexpr qsizetype kNameBytes = 255;
    // 1 for the dot, 5 for ".tmp-" and 8 letters, so the name itself may take 255 - 14 = 241 bytes
    // of UTF-8.
    constexpr qsizetype kAddedBytes = 14; // the dot, ".tmp-" and up to 8 more
    const QFileInfo info(target);
    QString name = info.fileName();
    while (!name.isEmpty() && name.toUtf8().size() > kNameBytes - kAddedBytes)
        name.chop(1);
    // Chopping by UTF-16 unit can split a surrogate pair, and a lone first half has no valid UTF-8
    // form.
    if (!name.isEmpty() && name.back().isHighSurrogate())
        name.chop(1);
    return info.path() + QStringLiteral("/.") + name + QStringLiteral(".tmp-");
}

bool TemporaryFiles::isTemporaryName(const QString& fileName, bool olderForm)
{
    static const QRegularExpression form(QStringLiteral("^\\..+\\.tmp-([A-Za-z0-9]{6}|[A-Za-z0-9]{8})$"));
    static const QRegularExpression older(QStringLiteral("^.+\\.tmp-([A-Za-z0-9]{6}|[A-Za-z0-9]{8})$"));
    return (olderForm ? older : form).match(fileName).hasMatch();
}

void TemporaryFiles::markOwned(int descriptor)
{
#ifndef Q_OS_WIN
    if (descriptor >= 0)
        FileLock::lockOpenFile(descriptor);
#else
    Q_UNUSED(descriptor);
#endif
}

bool TemporaryFiles::removeLeftover(const QString& path, const QDateTime& changedBefore)
{
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    if (!info.isFile() || info.isSymLink() || info.lastModified() >= changedBefore)
        return false;
    // A writer's open file cannot be removed.
    return QFile::remove(path);
#else
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps a named pipe without a
    // reader from hanging the open.
    const int descriptor = ::open(name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct stat opened {};
    bool removed = false;
    // The age test comes before the lock, so a file changed too recently is not locked at all.
    if (::fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode)
        && qint64(opened.st_mtim.tv_sec) * 1000 + opened.st_mtim.tv_nsec / 1000000 < changedBefore.toMSecsSinceEpoch()
        && FileLock::lockOpenFile(descriptor)) {
        // Still the file that was opened, not one put in its place meanwhile.
        struct stat now {};
        if (::lstat(name.constData(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino)
            removed = ::unlink(name.constData()) == 0;
    }
    ::close(descriptor);
    return removed;
#endif
}

} // namespace yorv::platform
