/*
 * Decides which files on disk belong to the application, deletes only those, and finds the files
 * named for given messages. Ownership rests on canonical paths lying under the media folders or
 * the temporary folder; the link to a message rests on the file name alone. The search returns
 * paths and deletes nothing: a caller passes them to the deletion, which checks ownership again
 * for itself.
 */
#include "utils/owned_files.h"

#include "platform/app_folders.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {

// The closing slash keeps a folder from matching a neighbour whose name merely starts the same:
// "temp_uploads/" is no prefix of "temp_uploads_old/a". A folder that does not exist gives an
// empty text, which callers must not use as a prefix, since every path starts with it.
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
    // Resolves links and "..", so a link inside an owned folder that leads outside is not owned.
    // Empty when the file does not exist.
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
    // Existence is checked before ownership, because isOwned also says no to a missing file and
    // the two outcomes would run together. A relative path counts as missing too.
    if (!info.isAbsolute() || !info.exists())
        return Outcome::Missing;
    if (!info.isFile() || !isOwned(path))
        return Outcome::NotOwned;
    // Removes the resolved file, the one isOwned judged; a link that led to it stays.
    QFile file(info.canonicalFilePath());
    if (!file.remove()) {
        if (error)
            *error = file.errorString();
        return Outcome::Failed;
    }
    return Outcome::Deleted;
}

namespace {

constexpr int kIdLength = 36;

// What the media pipeline puts before a message id in the names it gives:
// received copies, sent copies, thumbnails, and the encrypted files of the
// transfers. The empty prefix is the bare "<id>.enc" of an upload.
const QStringList& messageFilePrefixes()
{
    static const QStringList prefixes = {
        QString(),
        QStringLiteral("image_"),
        QStringLiteral("voice_"),
        QStringLiteral("audio_"),
        QStringLiteral("video_"),
        QStringLiteral("doc_"),
        QStringLiteral("document_"),
        QStringLiteral("thumb_"),
        QStringLiteral("thumbnail_"),
        QStringLiteral("encrypted_image_"),
        QStringLiteral("encrypted_voice_"),
        QStringLiteral("encrypted_audio_"),
        QStringLiteral("encrypted_video_"),
        QStringLiteral("encrypted_document_"),
    };
    return prefixes;
}

// The message ids a name may have been given for: a known prefix, 36
// characters, then "." or "_".
QStringList idsNamedBy(const QString& fileName)
{
    QStringList ids;
    for (const QString& prefix : messageFilePrefixes()) {
        const qsizetype end = prefix.size() + kIdLength;
        // Makes sure that there is a character after the id, so at(end) stays in range. For
        // "image_<id>.jpg" the prefix is 6 long, end is 42, and the id is characters 6 to 41.
        if (fileName.size() <= end || !fileName.startsWith(prefix))
            continue;
        const QChar next = fileName.at(end);
        // The 36 characters are not checked to be a UUID, so a long name of another kind can yield
        // a text that is no id.
        if (next == QLatin1Char('.') || next == QLatin1Char('_'))
            ids.append(fileName.mid(prefix.size(), kIdLength).toLower());
    }
    return ids;
}

} // namespace

bool OwnedFiles::isNamedForMessage(const QString& fileName, const QString& messageId)
{
    return messageId.size() == kIdLength && idsNamedBy(fileName).contains(messageId.toLower());
}

// Not the opposite of isNamedForMessage: a name that yields no id gives false in both.
bool OwnedFiles::isNamedForAnotherMessage(const QString& fileName, const QString& messageId)
{
    const QStringList ids = idsNamedBy(fileName);
    return !ids.isEmpty() && !ids.contains(messageId.toLower());
}

QStringList OwnedFiles::filesOfMessage(const QString& messageId)
{
    return filesOfMessages({messageId});
}

QStringList OwnedFiles::filesOfMessages(const QStringList& messageIds)
{
    // Gathered in a set so that one walk through the folders serves all the messages. Lower case
    // matches what idsNamedBy returns, and ids of another length could not be found in a name
    // anyway.
    QSet<QString> ids;
    for (const QString& id : messageIds)
        if (id.size() == kIdLength)
            ids.insert(id.toLower());
    QStringList found;
    if (ids.isEmpty())
        return found;
    for (const QString& folder : ownedFolders()) {
        if (!QFileInfo(folder).isDir())
            continue;
        // Hidden files count, links do not, and the iterator does not follow linked folders unless
        // told to, so the walk stays inside the owned folders.
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QStringList named = idsNamedBy(it.fileName());
            if (std::any_of(named.cbegin(), named.cend(), [&](const QString& id) { return ids.contains(id); }))
                found.append(path);
        }
    }
    return found;
}
