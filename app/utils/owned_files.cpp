#include "utils/owned_files.h"

#include "platform/app_folders.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

QString canonicalFolder(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QString() : canonical + QLatin1Char('/');
}

} // namespace

const QStringList& OwnedFiles::mediaFolderNames()
{
    static const QStringList names = {
        QStringLiteral("voice_messages"),  QStringLiteral("image_messages"),
        QStringLiteral("video_messages"),  QStringLiteral("document_messages"),
        QStringLiteral("temp_uploads"),    QStringLiteral("temp_downloads"),
        QStringLiteral("cached_images"),   QStringLiteral("cached_voices"),
        QStringLiteral("cached_videos"),   QStringLiteral("cached_documents"),
        QStringLiteral("video_thumbnails"),
    };
    return names;
}

QStringList OwnedFiles::ownedFolders()
{
    const QDir documents(yorv::platform::AppFolders::documentsDir());
    QStringList folders;
    for (const QString& name : mediaFolderNames())
        folders.append(documents.filePath(name));
    folders.append(yorv::platform::AppFolders::temporaryDir());
    return folders;
}

bool OwnedFiles::isOwned(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    if (!info.isAbsolute())
        return false;
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    for (const QString& folder : ownedFolders()) {
        const QString root = canonicalFolder(folder);
        if (!root.isEmpty() && canonical.startsWith(root))
            return true;
    }
    return false;
}

OwnedFiles::Outcome OwnedFiles::deleteIfOwned(const QString& path, QString* error)
{
    const QFileInfo info(path);
    if (!info.isAbsolute() || !info.exists())
        return Outcome::Missing;
    if (!info.isFile() || !isOwned(path))
        return Outcome::NotOwned;
    QFile file(info.canonicalFilePath());
    if (!file.remove()) {
        if (error)
            *error = file.errorString();
        return Outcome::Failed;
    }
    return Outcome::Deleted;
}

QStringList OwnedFiles::filesNamedAfter(const QString& marker)
{
    QStringList found;
    if (marker.size() < 8)
        return found;
    for (const QString& folder : ownedFolders()) {
        if (!QFileInfo(folder).isDir())
            continue;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (it.fileName().contains(marker))
                found.append(path);
        }
    }
    return found;
}
