#include "platform/file_privacy.h"

#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <atomic>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace yorv::platform {

#ifdef Q_OS_UNIX

namespace {

constexpr mode_t kPrivateMask = S_IRWXG | S_IRWXO;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kNewFolderMode = 0777;

// The mask in force before keepNewFilesPrivate(); -1 until then.
std::atomic<int> g_usualMask{-1};

bool restricted() { return g_usualMask.load() >= 0; }

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// Takes the group and other bits off one entry; a symbolic link is left
// alone (chmod would change what it points to).
bool tightenEntry(const QByteArray& path, bool followLink)
{
    struct stat status {};
    const int read = followLink ? ::stat(path.constData(), &status) : ::lstat(path.constData(), &status);
    if (read != 0)
        return false;
    if (S_ISLNK(status.st_mode) || (status.st_mode & kPrivateMask) == 0)
        return true;
    return ::chmod(path.constData(), status.st_mode & 07777 & ~kPrivateMask) == 0;
}

} // namespace

void FilePrivacy::keepNewFilesPrivate()
{
    const mode_t previous = ::umask(kPrivateMask);
    int unset = -1;
    g_usualMask.compare_exchange_strong(unset, static_cast<int>(previous));
}

unsigned FilePrivacy::usualMask()
{
    if (restricted())
        return static_cast<unsigned>(g_usualMask.load());
    // Reading the mask means setting it: put it straight back.
    const mode_t current = ::umask(kPrivateMask);
    ::umask(current);
    return current;
}

bool FilePrivacy::makePrivateFolder(const QString& path)
{
    return QDir().mkpath(path) && ::chmod(native(path).constData(), S_IRWXU) == 0;
}

bool FilePrivacy::isPrivateFolder(const QString& path)
{
    struct stat status {};
    return ::stat(native(path).constData(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid()
           && (status.st_mode & kPrivateMask) == 0;
}

bool FilePrivacy::tightenTree(const QString& root)
{
    // The root may be a link the user made to move the folder: follow it.
    bool ok = tightenEntry(native(root), true);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ok = tightenEntry(native(it.next()), false) && ok;
    return ok;
}

bool FilePrivacy::giveUsualMode(const QString& path)
{
    const mode_t mode = (QFileInfo(path).isDir() ? kNewFolderMode : kNewFileMode) & ~usualMask();
    return ::chmod(native(path).constData(), mode) == 0;
}

bool FilePrivacy::makeUsualFolder(const QString& path)
{
    const QFileInfo folder(path);
    if (folder.isDir())
        return true;
    if (folder.exists())
        return false;
    const QString parent = folder.absolutePath();
    if (parent != folder.absoluteFilePath() && !makeUsualFolder(parent))
        return false;
    // Two writers may make it at once (two saves into a new Downloads
    // folder): the one that loses finds it made.
    if (!QDir().mkdir(path))
        return QFileInfo(path).isDir();
    return giveUsualMode(path);
}

void FilePrivacy::giveUsualMask(QProcess& process)
{
    if (!restricted())
        return;
    // Read here: the child, between fork and exec, only calls umask.
    const auto mask = static_cast<mode_t>(g_usualMask.load());
    process.setChildProcessModifier([mask] { ::umask(mask); });
}

#else

// Elsewhere the user's profile folders are private already.
void FilePrivacy::keepNewFilesPrivate() {}
unsigned FilePrivacy::usualMask() { return 0; }
bool FilePrivacy::makePrivateFolder(const QString& path) { return QDir().mkpath(path); }
bool FilePrivacy::isPrivateFolder(const QString& path) { return QFileInfo(path).isDir(); }
bool FilePrivacy::tightenTree(const QString&) { return true; }
bool FilePrivacy::giveUsualMode(const QString&) { return true; }
bool FilePrivacy::makeUsualFolder(const QString& path) { return QDir().mkpath(path); }
void FilePrivacy::giveUsualMask(QProcess&) {}

#endif

bool FilePrivacy::openWithDesktop(const QUrl& url)
{
    // Only an address with its scheme: nothing the opener could take for
    // one of its options.
    if (!url.isValid() || url.scheme().isEmpty())
        return false;
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!opener.isEmpty()) {
        // A child of ours, as only a started (not detached) process runs the
        // modifier; it lets itself go when the opener ends.
        auto* process = new QProcess;
        process->setProgram(opener);
        process->setArguments({url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        giveUsualMask(*process);
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        process->start();
        if (process->waitForStarted(5000))
            return true;
        delete process;
        return false;
    }
#endif
    return QDesktopServices::openUrl(url);
}

} // namespace yorv::platform
