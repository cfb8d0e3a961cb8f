/*
 * Answers questions about video messages: where the local file is, whether it can be shown, its
 * length and size, and which still picture stands for it. VideoMessageService keeps the thumbnails
 * of sent videos in its own folder, MediaUploadService those of received videos under the
 * documents folder. Both have createThumbnailFile() write under a random name and then move the
 * picture to a name built from the message id, so a half-written picture does not appear under the
 * final name. The video tools run on worker threads, and their failures become empty or default
 * answers.
 */
#include "services/media/video_message_service.h"

#include "platform/app_folders.h"
#include "platform/file_replacement.h"
#include "platform/platform_error.h"
#include "platform/platform_registry.h"
#include "platform/video_tools.h"
#include "services/media/attachment_file.h"
#include "services/store/database_service.h"
#include "utils/keyed_shared_run.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <exception>

using namespace std::chrono_literals;

namespace {

using yorv::platform::VideoTools;

struct ThumbnailOutcome {
    bool made = false;
    QString error;
};

// Puts `made` in the place of `target` in one step, so a reader never
// finds the thumbnail gone; false when that fails (then `made` is removed,
// so no stray file is left).
bool moveInto(const QString& made, const QString& target)
{
    if (yorv::platform::replaceFile(made, target))
        return true;
    QFile::remove(made);
    return false;
}

// The received videos' thumbnails being made, by message id: the download's
// completion and the bubble's look-up both ask, and the second takes the
// first one's answer.
KeyedSharedRun<std::optional<QString>>& receivedThumbnailRuns()
{
    static KeyedSharedRun<std::optional<QString>> runs;
    return runs;
}

QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

VideoDimensions VideoDimensions::of(int width, int height)
{
    // 1280x720 gives a ratio of about 1.78; a height of 0 gives 0.0 instead of a division by zero.
    return {width, height, height > 0 ? double(width) / double(height) : 0.0};
}

QJsonObject VideoDimensions::toJson() const
{
    // The ratio is not written: of() derives it again from the two numbers.
    return {{QStringLiteral("width"), width}, {QStringLiteral("height"), height}};
}

QString VideoDimensions::toString() const
{
    return QStringLiteral("VideoDimensions(%1x%2, ratio: %3)").arg(width).arg(height).arg(aspectRatio, 0, 'f', 2);
}

size_t qHash(const VideoDimensions& dimensions, size_t seed)
{
    return qHashMulti(seed, dimensions.width, dimensions.height);
}

// Makes a JPEG of at most 320 pixels in width from the picture at one second. An empty path,
// absent tools and a failed call all give none, and only the last is logged. The folder is not
// created here, and the caller has to move the file to its final name.
QCoro::Task<std::optional<QString>> createThumbnailFile(QString outputFolder, QString videoPath)
{
    if (videoPath.isEmpty())
        co_return std::nullopt;
    const std::shared_ptr<VideoTools> tools = yorv::platform::PlatformRegistry::instance().get<VideoTools>();
    if (!tools)
        co_return std::nullopt;
    // A fresh UUID for each call keeps two runs in one folder from writing to the same file.
    const QString target = QDir(outputFolder).filePath(QStringLiteral("generated_%1.jpg").arg(Uuid::generateV4()));
    // The job goes into a local first: a capturing closure that is a
    // temporary of the co_await expression is destroyed twice by g++ 12.
    auto job = QtConcurrent::run([tools, videoPath, target] {
        try {
            tools->createThumbnail(videoPath, target, {.maxWidth = 320, .atMs = 1000, .jpegQuality = 85});
            return ThumbnailOutcome{true, {}};
        } catch (const std::exception& error) {
            return ThumbnailOutcome{false, errorText(error)};
        }
    });
    const ThumbnailOutcome outcome = co_await job;
    if (!outcome.made) {
        Logger::warning(QStringLiteral("⚠️ VIDEO THUMBNAIL: No thumbnail for ") + videoPath + QStringLiteral(": ")
                        + outcome.error);
        co_return std::nullopt;
    }
    co_return target;
}

// Probes the file and gives the reason it cannot be shown; none means that no objection was found.
// That is also the answer without video tools, so a platform that cannot check does not turn
// videos away.
QCoro::Task<std::optional<QString>> unplayableVideoReason(QString path)
{
    const std::shared_ptr<VideoTools> tools = yorv::platform::PlatformRegistry::instance().get<VideoTools>();
    if (!tools)
        co_return std::nullopt;
    auto job = QtConcurrent::run([tools, path]() -> std::optional<QString> {
        try {
            const yorv::platform::VideoInfo info = tools->probe(path);
            // A probe that succeeds but finds no positive width and height also counts as a
            // reason.
            if (info.width <= 0 || info.height <= 0)
                return QStringLiteral("it has no picture");
            return std::nullopt;
        } catch (const std::exception& error) {
            return QString::fromUtf8(error.what());
        }
    });
    co_return co_await job;
}

QCoro::Task<std::optional<qint64>> measureVideoDurationMs(QString path)
{
    const std::shared_ptr<VideoTools> tools = yorv::platform::PlatformRegistry::instance().get<VideoTools>();
    if (!tools)
        co_return std::nullopt;
    auto job = QtConcurrent::run([tools, path]() -> std::optional<qint64> {
        try {
            const qint64 length = tools->probe(path).durationMs;
            // A length of 0 or less counts as unknown, so a caller that gets a value can rely on
            // it being positive.
            return length > 0 ? std::optional<qint64>(length) : std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    co_return co_await job;
}

VideoMessageService::VideoMessageService()
    : MediaFolderService(QString::fromLatin1(kFolderName), QStringLiteral("VIDEO SERVICE"))
{
}

VideoMessageService& VideoMessageService::instance()
{
    static VideoMessageService service;
    return service;
}

QCoro::Task<void> VideoMessageService::initialize()
{
    co_await MediaFolderService::initialize();
    // Read from the disk after the base class has run: while the folder is not there,
    // getVideoThumbnailPath() gives none.
    m_initialized = QFileInfo(folderPath()).isDir();
}

QCoro::Task<std::optional<QString>> VideoMessageService::getLocalVideoMessagePath(QString mediaAddress,
                                                                                    QString messageId)
{
    while (m_resolvingIds.contains(messageId))
        co_await QCoro::sleepFor(100ms);
    m_resolvingIds.insert(messageId);
    const auto release = qScopeGuard([this, messageId] { m_resolvingIds.remove(messageId); });

    if (mediaAddress.isEmpty())
        co_return std::nullopt;
    // An address that still begins with http has no local copy to offer: nothing is fetched here,
    // and the caller gets none.
    if (mediaAddress.startsWith(QLatin1String("http"))) {
        Logger::error(QStringLiteral("❌ VIDEO SERVICE: Video not downloaded yet for ") + messageId);
        co_return std::nullopt;
    }
    // isFile() turns away folders as well as paths whose file is gone.
    co_return QFileInfo(mediaAddress).isFile() ? std::optional<QString>(mediaAddress) : std::nullopt;
}

QCoro::Task<std::optional<QString>> VideoMessageService::getVideoThumbnailPath(QString messageId, QString mediaAddress)
{
    const std::optional<QString> local = co_await getLocalVideoMessagePath(mediaAddress, messageId);
    // The id becomes part of the thumbnail's name, so it must be a UUID, and the flag tells that
    // the folder to write to was found.
    if (!local || !m_initialized || !Uuid::isValid(messageId))
        co_return std::nullopt;
    const QString folder = folderPath();
    const QString video = *local;
    // The run goes into a local first: a capturing closure that is a
    // temporary of the co_await expression is destroyed twice by g++ 12.
    QCoro::Task<std::optional<QString>> run =
        m_thumbnailRuns.run(messageId, [folder, video, messageId] { return makeSentThumbnail(folder, video, messageId); });
    co_return co_await std::move(run);
}

// Makes the thumbnail of one sent video, gives it its final name and records that path with the
// message. Failures are not thrown to the caller but end in none.
QCoro::Task<std::optional<QString>> VideoMessageService::makeSentThumbnail(QString folder, QString videoPath,
                                                                           QString messageId)
{
    try {
        const std::optional<QString> made = co_await createThumbnailFile(folder, videoPath);
        if (!made || !QFileInfo::exists(*made))
            co_return std::nullopt;
        const QString named = QDir(folder).filePath(QStringLiteral("thumbnail_") + messageId + QStringLiteral(".jpg"));
        // The throw leads to the handler at the end, which logs it and gives none; moveInto() has
        // removed the made file by then.
        if (!moveInto(*made, named))
            throw std::runtime_error("Cannot rename the thumbnail");
        // This inner try keeps a failed store apart from a failed thumbnail: the picture is
        // already in place, so its path is returned all the same.
        try {
            co_await DatabaseService::instance().updateMessageVideoThumbnailPath(messageId, named);
        } catch (const std::exception& error) {
            Logger::error(QStringLiteral("❌ VIDEO SERVICE: Failed to store thumbnail path: "), errorText(error));
        }
        co_return named;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ VIDEO SERVICE: Thumbnail generation failed: "), errorText(error));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<VideoDimensions>> VideoMessageService::getVideoDimensions(QString messageId,
                                                                                    QString mediaAddress)
{
    const std::optional<QString> local = co_await getLocalVideoMessagePath(mediaAddress, messageId);
    if (!local)
        co_return std::nullopt;
    // 1920 by 1080 is the answer when the file is there but cannot be measured; only an absent
    // local file gives none.
    const VideoDimensions fallback = VideoDimensions::of(1920, 1080);
    const std::shared_ptr<VideoTools> tools = yorv::platform::PlatformRegistry::instance().get<VideoTools>();
    if (!tools)
        co_return fallback;
    const QString path = *local;
    auto job = QtConcurrent::run([tools, path]() -> std::optional<VideoDimensions> {
        try {
            const yorv::platform::VideoInfo info = tools->probe(path);
            return VideoDimensions::of(info.width, info.height);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    const std::optional<VideoDimensions> measured = co_await job;
    co_return measured.value_or(fallback);
}

QString MediaUploadService::thumbnailPathFor(const QString& messageId)
{
    return QDir(yorv::platform::AppFolders::documentsDir())
        .filePath(QString::fromLatin1(kThumbnailFolder) + QStringLiteral("/thumb_") + messageId + QStringLiteral(".jpg"));
}

// Finds the file of a received video on this device, or gives an empty string. A local path counts
// only for a downloaded copy that still exists; a web address leads to a search by message id in
// the folder of received videos.
QString MediaUploadService::localVideoPath(const Message& message)
{
    const QString path = message.mediaPath.value_or(QString());
    const QString& messageId = message.id;
    if (path.isEmpty())
        return {};
    if (!AttachmentFile::isWebAddress(path)) {
        // Only the copy our download made: a sender's path names no file here.
        return AttachmentFile::isDownloadedCopy(message) && QFileInfo(path).isFile() ? path : QString();
    }
    // The id names a file: only a well-formed one does.
    if (!Uuid::isValid(messageId))
        return {};
    const QDir folder(QDir(yorv::platform::AppFolders::documentsDir()).filePath(AttachmentFile::receivedFolder(QStringLiteral("video"))));
    // Tried in this order, and the first existing file wins: for an id X, video_X.mp4, then X.mp4,
    // X.mov, X.avi and X.webm.
    QStringList names{QStringLiteral("video_") + messageId + QStringLiteral(".mp4")};
    for (const char* extension : {".mp4", ".mov", ".avi", ".webm"})
        names.append(messageId + QLatin1String(extension));
    for (const QString& name : std::as_const(names)) {
        const QString candidate = folder.filePath(name);
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return {};
}

// Runs are keyed by the message id alone, so a request that joins a run gets the picture made from
// the first caller's video path.
QCoro::Task<std::optional<QString>> MediaUploadService::generateThumbnailForReceivedVideo(QString videoPath,
                                                                                          QString messageId)
{
    // The id names a file: only a well-formed one does.
    if (!Uuid::isValid(messageId))
        co_return std::nullopt;
    // Into a local first, for the reason told at createThumbnailFile.
    QCoro::Task<std::optional<QString>> run = receivedThumbnailRuns().run(
        messageId, [videoPath, messageId] { return makeReceivedThumbnail(videoPath, messageId); });
    co_return co_await std::move(run);
}

QCoro::Task<std::optional<QString>> MediaUploadService::makeReceivedThumbnail(QString videoPath, QString messageId)
{
    try {
        const QString folder = QDir(yorv::platform::AppFolders::documentsDir()).filePath(QString::fromLatin1(kThumbnailFolder));
        // mkpath() also succeeds when the folder exists, so this can run before each thumbnail.
        if (!QDir().mkpath(folder))
            throw std::runtime_error("Cannot create the thumbnail folder");
        const QString named = thumbnailPathFor(messageId);
        // A picture from an earlier run is reused without opening the video, so this answers even
        // when the video is gone.
        if (QFileInfo::exists(named))
            co_return named;
        const std::optional<QString> made = co_await createThumbnailFile(folder, videoPath);
        // The order matters: `made` is read only once it is known to be set, and moved only if its
        // file is there. A failed move gives none without a log line here.
        if (made && QFileInfo::exists(*made) && moveInto(*made, named))
            co_return named;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ VIDEO THUMBNAIL: Received video thumbnail failed: "), errorText(error));
    }
    co_return std::nullopt;
}
