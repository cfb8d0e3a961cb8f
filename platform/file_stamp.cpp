/*
 * Builds a stamp from the file's metadata; where there is nothing to describe, the defaults stay,
 * so two stamps of an absent file compare equal.
 */
#include "platform/file_stamp.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <cerrno>
#include <sys/stat.h>
#endif

namespace yorv::platform {

FileStamp FileStamp::of(const QString& path)
{
    FileStamp stamp;
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    if (!info.exists())
        return stamp;
    stamp.exists = true;
    stamp.size = info.size();
    // Milliseconds scaled to nanoseconds: 1500 becomes 1500000000.
    stamp.modifiedNs = info.lastModified().toMSecsSinceEpoch() * 1000000;
#else
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        // ENOENT and ENOTDIR (a parent in the path is no folder) mean absent, so error stays 0;
        // EACCES, say, is kept.
        if (errno != ENOENT && errno != ENOTDIR)
            stamp.error = errno;
        return stamp;
    }
    stamp.exists = true;
    stamp.size = status.st_size;
    stamp.modifiedNs = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    stamp.device = std::uint64_t(status.st_dev);
    stamp.file = std::uint64_t(status.st_ino);
#endif
    return stamp;
}

} // namespace yorv::platform
