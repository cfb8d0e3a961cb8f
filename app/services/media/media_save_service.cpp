#include "services/media/media_save_service.h"

#include "platform/app_folders.h"
#include "platform/file_privacy.h"
#include "platform/file_replacement.h"
#include "platform/permissions.h"
#include "platform/platform_registry.h"
#include "platform/temporary_files.h"
#include "utils/image_file_loader.h"
#include "utils/logger.h"
#include "utils/safe_file_name.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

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

constexpr const char* kStorageDenied = "Storage permission denied";

void stamp(const QString& path, const QDateTime& time, const QString& warning)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.setFileTime(time, QFileDevice::FileModificationTime))
        Logger::warning(warning + file.errorString());
}

bool copyBytes(QFile& in, QFile& out)
{
    QByteArray chunk;
    while (!in.atEnd()) {
        chunk = in.read(1 << 20);
        if (chunk.isEmpty() || out.write(chunk) != chunk.size())
            return false;
    }
    return out.flush();
}

// Writes through a name of its own in `folder`, so a failed write leaves no
// half file under the final name and no file of another program is touched.
// The file gets the mode the user's files usually have, not the private one
// of ours. The partial file's path.
QString writePartial(const QString& folder, const std::function<bool(QFile&)>& write)
{
    // A file of its own, made here (never another program's download in
    // progress); its name starts with a dot.
    QTemporaryFile partial(QDir(folder).filePath(QStringLiteral(".yorv-XXXXXX.part")));
    partial.setAutoRemove(false);
    if (!partial.open())
        fail("Could not write the file");
    // Ours while it is open: a sweep at start (of this or another data
    // folder's messenger) leaves it alone.
    yorv::platform::TemporaryFiles::markOwned(partial.handle());
    // Synced before it takes its name: a saved file outlasts a power cut,
    // and a disk that could not take the data says so now.
    const bool written = write(partial) && yorv::platform::syncFileData(partial);
    partial.close();
    if (!written) {
        partial.remove();
        fail("Could not write the file");
    }
    if (!yorv::platform::FilePrivacy::giveUsualMode(partial.fileName()))
        Logger::warning(QStringLiteral("⚠️ Could not give the saved file its usual permissions: ") + partial.fileName());
    return partial.fileName();
}

// The written file takes the place of one of that name in one step.
void landReplacing(const QString& partial, const QString& target)
{
    if (!yorv::platform::replaceFile(partial, target)) {
        QFile::remove(partial);
        fail("Could not write the file");
    }
}

// The written file under the first name `nextName` gives that is still free
// when it lands; a name another save took meanwhile is never replaced. The path.
QString landUnderFreeName(const QString& partial, const QString& folder, const std::function<QString()>& nextName)
{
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

QString copyUnderFreeName(const QString& source, const QString& folder, const std::function<QString()>& nextName)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        fail("Could not read the file");
    const QString partial = writePartial(folder, [&in](QFile& out) { return copyBytes(in, out); });
    return landUnderFreeName(partial, folder, nextName);
}

} // namespace

QString MediaSaveService::imageFileName(const QDateTime& createdAt)
{
    return QStringLiteral("yorv_image_") + createdAt.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"))
           + QStringLiteral(".jpg");
}

QByteArray MediaSaveService::readImage(const QString& source, PictureOrigin origin)
{
    QFile file(source);
    if (source.isEmpty() || !QFileInfo(source).isFile() || !file.open(QIODevice::ReadOnly))
        fail("Image not found");
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        fail("Image not found");
    // A peer's file is saved only as a picture we would show.
    if (origin == PictureOrigin::Peer) {
        const QString problem = ImageFileLoader::peerPictureProblem(bytes.left(ImageFileLoader::kSignatureBytes));
        if (!problem.isEmpty())
            throw std::runtime_error(problem.toStdString());
    }
    return bytes;
}

QString MediaSaveService::saveImage(const QByteArray& bytes, const QDateTime& createdAt)
{
    const QString folder = downloadsFolder("Could not access downloads directory");
    const QString name = imageFileName(createdAt);
    const QString target = QDir(folder).filePath(name);
    landReplacing(writePartial(folder, [&bytes](QFile& out) { return out.write(bytes) == bytes.size() && out.flush(); }),
                  target);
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

QCoro::Task<void> MediaSaveService::requireStoragePermission()
{
    using yorv::platform::Permissions;
    const auto permissions = yorv::platform::PlatformRegistry::instance().get<Permissions>();
    if (!permissions)
        fail(kStorageDenied);
    const Permissions::Status status = co_await permissions->request(Permissions::Permission::storage);
    if (status != Permissions::Status::granted) {
        Logger::info(QStringLiteral("🔒 Storage permission answered: ") + Permissions::nameOf(status));
        fail(kStorageDenied);
    }
}
