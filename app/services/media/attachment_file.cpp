/*
 * Decides from a message row whether its attachment is a local file, something to download, or
 * refused. isOurCopyPath is the base: it judges the row and its path, isDownloadedCopy and
 * isLostCopy add whether the file is there, and isRefusedAddress picks received rows whose path is
 * neither a web address nor such a copy. localFile and shownDownloadStatus build on these answers.
 * keepForSending serves the sending side and is the one function here that moves a file.
 */
#include "services/media/attachment_file.h"

#include "platform/app_folders.h"
#include "services/media/image_message_service.h"
#include "services/media/video_message_service.h"
#include "utils/logger.h"
#include "utils/owned_files.h"
#include "utils/uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Two spellings of one folder: equal once cleaned, or, where both exist,
// the same folder once links are resolved.
bool sameFolder(const QString& a, const QString& b)
{
    if (QDir::cleanPath(a) == QDir::cleanPath(b))
        return true;
    const QString canonicalA = QFileInfo(a).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist. Without the isEmpty test, two
    // different missing folders would compare as the same one.
    return !canonicalA.isEmpty() && canonicalA == QFileInfo(b).canonicalFilePath();
}

// The folder under the documents folder an own attachment sent from a
// temporary copy is kept in.
QString sentFolder(const QString& kind)
{
    if (kind == QLatin1String("image"))
        return QString::fromLatin1(ImageMessageService::kFolderName);
    if (kind == QLatin1String("video"))
        return QString::fromLatin1(VideoMessageService::kFolderName);
    return {};
}

} // namespace

bool AttachmentFile::isWebAddress(const QString& address)
{
    return address.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
           || address.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

QString AttachmentFile::receivedFolder(const QString& kind)
{
    if (kind == QLatin1String("image"))
        return QStringLiteral("cached_images");
    if (kind == QLatin1String("voice") || kind == QLatin1String("audio"))
        return QStringLiteral("cached_voices");
    if (kind == QLatin1String("video"))
        return QStringLiteral("cached_videos");
    if (kind == QLatin1String("document"))
        return QStringLiteral("cached_documents");
    return {};
}

namespace {

// The path is the one our download manager gives this message's copy: named
// for the message, directly inside the received folder of its kind.
bool isOurCopyPath(const Message& message)
{
    if (message.downloadStatus.value_or(QString()) != QLatin1String("completed"))
        return false;
    const QString folder = AttachmentFile::receivedFolder(message.type);
    const QString path = message.mediaPath.value_or(QString());
    // A kind without a received folder never has a copy of ours. Whether the file exists is not
    // asked in this function, since a lost copy must pass it too.
    if (folder.isEmpty() || path.isEmpty() || !Uuid::isValid(message.id))
        return false;
    const QFileInfo file(path);
    // A link with the right name could lead to a file outside the folder, and a relative path
    // would depend on the working directory, so neither counts as our copy.
    if (!file.isAbsolute() || file.isSymLink() || !OwnedFiles::isNamedForMessage(file.fileName(), message.id))
        return false;
    return sameFolder(file.absolutePath(), QDir(yorv::platform::AppFolders::documentsDir()).filePath(folder));
}

} // namespace

bool AttachmentFile::isDownloadedCopy(const Message& message)
{
    return isOurCopyPath(message) && QFileInfo(*message.mediaPath).isFile();
}

bool AttachmentFile::isLostCopy(const Message& message)
{
    return isOurCopyPath(message) && !QFileInfo::exists(*message.mediaPath);
}

QString AttachmentFile::remoteAddress(const Message& message)
{
    const QString path = message.mediaPath.value_or(QString());
    if (isWebAddress(path))
        return path;
    const QString kept = message.encryptedMediaPath.value_or(QString());
    return isWebAddress(kept) ? kept : QString();
}

QString AttachmentFile::shownDownloadStatus(const Message& message)
{
    if (isRefusedAddress(message, false))
        return QStringLiteral("failed");
    if (isLostCopy(message))
        return remoteAddress(message).isEmpty() ? QStringLiteral("failed") : QStringLiteral("downloading");
    return message.downloadStatus.value_or(QString());
}

QString AttachmentFile::localFile(const Message& message, bool isOwn)
{
    const QString path = message.mediaPath.value_or(QString());
    if (path.isEmpty() || isWebAddress(path))
        return {};
    if (isOwn)
        return path;
    return isDownloadedCopy(message) ? path : QString();
}

bool AttachmentFile::isRefusedAddress(const Message& message, bool isOwn)
{
    const QString path = message.mediaPath.value_or(QString());
    // An empty path is not refused, as there is no address to judge. A lost copy is not refused
    // either, because isOurCopyPath does not ask for the file.
    return !isOwn && !path.isEmpty() && !isWebAddress(path) && !isOurCopyPath(message);
}

QString AttachmentFile::unavailableReason(const std::optional<QString>& address, bool encrypted, bool hasMetadata)
{
    // The first obstacle found is the one reported: an unencrypted object without metadata gives
    // "not encrypted", and the metadata is not looked at.
    if (!address || address->isEmpty())
        return QStringLiteral("The attachment is missing");
    if (!isWebAddress(*address))
        return QStringLiteral("The attachment's address is not a web address");
    if (!encrypted)
        return QStringLiteral("The attachment is not encrypted");
    if (!hasMetadata)
        return QStringLiteral("The attachment has no encryption metadata");
    return {};
}

bool AttachmentFile::isTemporaryCopy(const QString& path)
{
    const QFileInfo file(path);
    if (path.isEmpty() || !file.isAbsolute() || !file.isFile() || file.isSymLink())
        return false;
    // Only files directly in the temporary folder count; one in a subfolder of it does not.
    return sameFolder(file.absolutePath(), yorv::platform::AppFolders::temporaryDir());
}

QString AttachmentFile::keepForSending(const QString& path, const QString& kind, const QString& messageId)
{
    const QString folderName = sentFolder(kind);
    if (folderName.isEmpty() || !Uuid::isValid(messageId) || !isTemporaryCopy(path))
        return path;
    const QString folder = yorv::platform::AppFolders::subfolder(folderName);
    const QString suffix = QFileInfo(path).suffix();
    // For an image with the suffix jpg the name is image_, the message id and .jpg; without a
    // suffix the dot is left out as well.
    const QString target = QDir(folder).filePath(kind + QLatin1Char('_') + messageId
                                                 + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix));
    // QFile::rename does not overwrite: an existing target makes it fail, and the caller gets the
    // old path back. After a success the old path is gone, so the caller has to go on with the
    // returned one.
    if (QFile::rename(path, target))
        return target;
    Logger::warning(QStringLiteral("⚠️ Could not keep the copy of ") + messageId + QStringLiteral(" with its message"));
    return path;
}
