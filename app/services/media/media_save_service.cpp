#include "services/media/media_save_service.h"

#include "platform/app_folders.h"
#include "platform/file_privacy.h"
#include "platform/file_replacement.h"
#include "utils/logger.h"
#include "utils/safe_file_name.h"
#include "utils/uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const char* text)
{
    throw std::runtime_error(text);
}

// The user's own folder: one made here gets the user's usual mode, not
// the private one of our own files.
QString downloadsFolder(const char* failure)
{
    const QString folder = yorv::platform::AppFolders::downloadsDir();
    if (folder.isEmpty() || !yorv::platform::FilePrivacy::makeUsualFolder(folder))
        fail(failure);
    return folder;
}

void stamp(const QString& path, const QDateTime& time, const QString& warning)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.setFileTime(time, QFileDevice::FileModificationTime))
        Logger::warning(warning + file.errorString());
}

// A copy of `source` under a name of its own in `folder`, so a failed copy
// leaves no half file under the final name and two saves never write into
// one partial file. The copy gets the mode the user's files usually have,
// not the private one of our copy (which QFile::copy would take over).
QString partialCopy(const QString& source, const QString& folder)
{
    const QString partial = QDir(folder).filePath(QStringLiteral(".yorv_") + Uuid::generateV4() + QStringLiteral(".part"));
    if (!QFile::copy(source, partial)) {
        QFile::remove(partial);
        fail("Could not write the file");
    }
    if (!yorv::platform::FilePrivacy::giveUsualMode(partial))
        Logger::warning(QStringLiteral("⚠️ Could not give the saved file its usual permissions: ") + partial);
    return partial;
}

// The copy takes the place of a file of that name in one step.
void copyReplacing(const QString& source, const QString& target)
{
    const QString partial = partialCopy(source, QFileInfo(target).absolutePath());
    if (!yorv::platform::replaceFile(partial, target)) {
        QFile::remove(partial);
        fail("Could not write the file");
    }
}

// The copy under the first name `nextName` gives that is still free when it
// lands; a name another save took meanwhile is never replaced. The path.
QString copyUnderFreeName(const QString& source, const QString& folder, const std::function<QString()>& nextName)
{
    const QString partial = partialCopy(source, folder);
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const QString target = QDir(folder).filePath(nextName());
        const yorv::platform::FileMove move = yorv::platform::moveWithoutReplacing(partial, target);
        if (move == yorv::platform::FileMove::moved)
            return target;
        if (move == yorv::platform::FileMove::failed)
            break;
    }
    QFile::remove(partial);
    fail("Could not write the file");
}

} // namespace

QString MediaSaveService::imageFileName(const QDateTime& createdAt)
{
    return QStringLiteral("yorv_image_") + createdAt.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"))
           + QStringLiteral(".jpg");
}

QString MediaSaveService::saveImage(const QString& source, const QDateTime& createdAt)
{
    if (!QFileInfo(source).isFile())
        fail("Image not found");
    const QString folder = downloadsFolder("Could not access downloads directory");
    const QString name = imageFileName(createdAt);
    const QString target = QDir(folder).filePath(name);
    copyReplacing(source, target);
    stamp(target, createdAt, QStringLiteral("⚠️ Could not set image file modification date: "));
    return name;
}

QString MediaSaveService::freeName(const QString& folder, const QString& name)
{
    QString candidate = name;
    int counter = 1;
    const QDir dir(folder);
    while (dir.exists(candidate)) {
        const qsizetype dot = candidate.lastIndexOf(QLatin1Char('.'));
        const QString base = dot > 0 ? candidate.left(dot) : candidate;
        const QString extension = dot > 0 ? candidate.mid(dot) : QString();
        candidate = base + QLatin1Char('_') + QString::number(counter++) + extension;
    }
    return candidate;
}

QString MediaSaveService::saveDocument(const QString& source, const QString& displayName, const QDateTime& timestamp)
{
    if (!QFileInfo(source).isFile())
        fail("Source file not found");
    const QString folder = downloadsFolder("Could not access downloads directory");
    QString safe = SafeFileName::baseName(displayName);
    if (safe.isEmpty())
        safe = QStringLiteral("Document");
    const QString target = copyUnderFreeName(source, folder, [&] { return freeName(folder, safe); });
    stamp(target, timestamp, QStringLiteral("⚠️ Could not set file modification date: "));
    return QFileInfo(target).fileName();
}

QString MediaSaveService::videoFileName(const QString& messageId, qint64 epochMs, const QString& videoPath)
{
    // The id comes from the sender: it must not reach outside the folder.
    QString id = messageId;
    id.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    id = SafeFileName::baseName(id);
    const QString suffix = SafeFileName::baseName(QFileInfo(videoPath).suffix());
    return QStringLiteral("yorv_video_") + id + QLatin1Char('_') + QString::number(epochMs)
           + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
}

QString MediaSaveService::saveVideo(const QString& source, const QString& messageId)
{
    if (!QFileInfo(source).isFile())
        fail("Video file not found");
    const QString folder = downloadsFolder("Downloads directory not found");
    const QDir dir(folder);
    qint64 epochMs = QDateTime::currentMSecsSinceEpoch() - 1;
    return copyUnderFreeName(source, folder, [&] {
        QString name;
        do
            name = videoFileName(messageId, ++epochMs, source);
        while (dir.exists(name));
        return name;
    });
}
