#include "utils/owned_files.h"

#include "platform/app_folders.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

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
    return filesNamedAfterAny({marker});
}

QStringList OwnedFiles::filesNamedAfterAny(const QStringList& markers)
{
    // Message ids are looked up by the id-shaped parts of each name, so a
    // walk costs the same for one id as for a whole conversation's; any
    // other marker is looked for as it stands.
    static const QRegularExpression idShape(
        QStringLiteral("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"));
    QSet<QString> ids;
    QStringList others;
    for (const QString& marker : markers) {
        if (marker.size() < 8)
            continue;
        if (idShape.match(marker).capturedLength() == marker.size())
            ids.insert(marker);
        else
            others.append(marker);
    }
    const auto named = [&](const QString& name) {
        for (auto match = idShape.globalMatch(name); !ids.isEmpty() && match.hasNext();)
            if (ids.contains(match.next().captured()))
                return true;
        return std::any_of(others.cbegin(), others.cend(), [&](const QString& marker) { return name.contains(marker); });
    };
    QStringList found;
    if (ids.isEmpty() && others.isEmpty())
        return found;
    for (const QString& folder : ownedFolders()) {
        if (!QFileInfo(folder).isDir())
            continue;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (named(it.fileName()))
                found.append(path);
        }
    }
    return found;
}
