/*
 * Searches for a shared library by name without opening it. locateSharedLibrary() builds one
 * ordered list of folders, from the environment, the loader's configuration and the defaults, and
 * takes the first that holds a readable file of that name. The configuration is read by a
 * recursive reader that adds folders in the order it meets them, so an include contributes its
 * folders at the place where it stands. Nothing is cached: each search reads the configuration
 * again.
 */
#include "plugins/media_loader/library_locator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace yorv::plugins {

namespace {

// Deep enough for any real configuration, and a stop for include cycles
// that canonical paths do not catch.
constexpr int kMaxIncludeDepth = 16;

QStringList expandPattern(const QString& pattern, const QString& baseFolder)
{
    const QString absolute = QDir::isAbsolutePath(pattern) ? pattern : baseFolder + u'/' + pattern;
    const QFileInfo info(absolute);
    const QString folder = info.path();
    const QString namePattern = info.fileName();
    if (folder.contains(u'*') || folder.contains(u'?') || folder.contains(u'['))
        return {}; // wildcards only in the last part of a path
    QStringList files;
    const QStringList names =
        QDir(folder).entryList(QStringList{namePattern}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QString& name : names)
        files << folder + u'/' + name;
    return files;
}

// Appends the folders of one file to folders, calling itself for includes. visited is shared by
// the whole recursion, so a file reached by two routes, or through a link, counts only the first
// time.
void readConfig(const QString& path, int depth, QSet<QString>& visited, QStringList& folders)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // A missing file has an empty canonical path and is skipped without an error. The first file
    // has depth 0, so includes are followed down to depth 16.
    if (depth > kMaxIncludeDepth || canonical.isEmpty() || visited.contains(canonical))
        return;
    visited.insert(canonical);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    static const QRegularExpression separators(QStringLiteral("[\\s:,]+"));
    const QString baseFolder = QFileInfo(path).absolutePath();
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine());
        // Cuts a comment off: "/opt/lib # local" leaves "/opt/lib". Without a '#', indexOf() gives
        // -1, and left() with a negative count keeps the whole line.
        line = line.left(line.indexOf(u'#')).trimmed();
        if (line.isEmpty())
            continue;
        QStringList words = line.split(separators, Qt::SkipEmptyParts);
        const QString keyword = words.first();
        if (keyword == QLatin1String("include")) {
            for (const QString& pattern : words.mid(1)) {
                for (const QString& included : expandPattern(pattern, baseFolder))
                    readConfig(included, depth + 1, visited, folders);
            }
            continue;
        }
        // The words after this keyword are not folders.
        if (keyword == QLatin1String("hwcap"))
            continue;
        // One line may name several folders: "/a:/b,/c" adds three. A relative one is dropped.
        for (QString folder : words) {
            folder = folder.section(u'=', 0, 0); // "/dir=TYPE" names a folder too
            if (QDir::isAbsolutePath(folder))
                folders << QDir::cleanPath(folder);
        }
    }
}

} // namespace

// Takes a snapshot: a later change to the environment is not seen by roots already made.
LibrarySearchRoots LibrarySearchRoots::system()
{
    LibrarySearchRoots roots;
    const QString fromEnvironment = qEnvironmentVariable("LD_LIBRARY_PATH");
    // Empty entries would mean the working folder; that is never where we look.
    for (const QString& folder : fromEnvironment.split(QRegularExpression(QStringLiteral("[:;]")), Qt::SkipEmptyParts))
        roots.libraryPath << folder;
    roots.loaderConfig = QStringLiteral("/etc/ld.so.conf");
    roots.defaultFolders = {QStringLiteral("/lib64"), QStringLiteral("/usr/lib64"), QStringLiteral("/lib"),
                            QStringLiteral("/usr/lib")};
    return roots;
}

QStringList loaderConfigFolders(const QString& configPath)
{
    QSet<QString> visited;
    QStringList folders;
    readConfig(configPath, 0, visited, folders);
    return folders;
}

// Takes a bare file name only; one with a slash would step out of the folders searched. The order
// of the list decides: a copy in an LD_LIBRARY_PATH folder wins over one in /usr/lib. A hit means
// a readable file, and whether it can be loaded is not checked.
std::optional<QString> locateSharedLibrary(const QString& fileName, const LibrarySearchRoots& roots)
{
    if (fileName.isEmpty() || fileName.contains(u'/'))
        return std::nullopt;
    QStringList folders = roots.libraryPath;
    if (!roots.loaderConfig.isEmpty())
        folders << loaderConfigFolders(roots.loaderConfig);
    folders << roots.defaultFolders;
    for (const QString& folder : folders) {
        // A relative folder would make the result depend on the working folder.
        if (!QDir::isAbsolutePath(folder))
            continue;
        const QFileInfo candidate(folder + u'/' + fileName);
        if (candidate.isFile() && candidate.isReadable())
            return candidate.absoluteFilePath();
    }
    return std::nullopt;
}

} // namespace yorv::plugins
