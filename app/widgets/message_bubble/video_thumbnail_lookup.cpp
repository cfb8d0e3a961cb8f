/*
 * Answers which thumbnail belongs to a received video without making the painting bubble wait.
 * thumbnailFor() returns a known path at once, or starts a coroutine and returns an empty one.
 * When the job ends, the callback from make() moves the message from m_running to m_found or
 * m_failed and emits ready(). No lock guards these tables.
 */
#include "widgets/message_bubble/video_thumbnail_lookup.h"

#include "services/media/video_message_service.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>

#include <functional>

namespace {

// Parameters are taken by value because the coroutine goes on after its caller has returned. A
// null result and an exception both end in done(); otherwise the message would stay in m_running
// and never be tried again.
QCoro::Task<void> lookUp(QPointer<VideoThumbnailLookup> self, QString messageId, QString videoPath,
                         std::function<void(VideoThumbnailLookup&, std::optional<QString>)> done)
{
    std::optional<QString> made;
    try {
        QCoro::Task<std::optional<QString>> job =
            MediaUploadService::generateThumbnailForReceivedVideo(videoPath, messageId);
        made = co_await std::move(job);
        if (!made)
            Logger::info(QStringLiteral("Failed to generate thumbnail for ") + messageId
                         + QStringLiteral(": no picture could be read from the video"));
    } catch (const std::exception& error) {
        Logger::info(QStringLiteral("Failed to generate thumbnail for ") + messageId + QStringLiteral(": ")
                     + QString::fromUtf8(error.what()));
    }
    if (self)
        done(*self, made);
}

QString attemptKey(const QString& messageId, const QString& videoPath)
{
    const QFileInfo file(videoPath);
    // Size and modification time make a rewritten file a new attempt. The line breaks keep
    // neighbouring numbers apart: 1 and 23 differ from 12 and 3.
    return messageId + QLatin1Char('\n') + videoPath + QLatin1Char('\n') + QString::number(file.size())
           + QLatin1Char('\n') + QString::number(file.lastModified().toMSecsSinceEpoch());
}

} // namespace

VideoThumbnailLookup& VideoThumbnailLookup::instance()
{
    static VideoThumbnailLookup lookup;
    return lookup;
}

QString VideoThumbnailLookup::thumbnailFor(const Message& message)
{
    const QString& messageId = message.id;
    // The id becomes part of a file name, so anything but a UUID is refused first.
    if (!Uuid::isValid(messageId))
        return {};
    const auto found = m_found.constFind(messageId);
    if (found != m_found.constEnd())
        return *found;
    const QString named = MediaUploadService::thumbnailPathFor(messageId);
    if (QFileInfo(named).isFile()) {
        m_found.insert(messageId, named);
        return named;
    }
    if (m_running.contains(messageId))
        return {};
    const QString video = MediaUploadService::localVideoPath(message);
    if (video.isEmpty() || m_failed.contains(attemptKey(messageId, video)))
        return {};
    make(messageId, video);
    return {};
}

void VideoThumbnailLookup::make(const QString& messageId, const QString& videoPath)
{
    // Marked before the start, since a QCoro task runs at once and may finish before lookUp()
    // returns.
    m_running.insert(messageId);
    const QString key = attemptKey(messageId, videoPath);
    lookUp(QPointer<VideoThumbnailLookup>(this), messageId, videoPath,
           [messageId, key](VideoThumbnailLookup& self, std::optional<QString> made) {
               // The tables are settled before ready(), so a repaint it causes finds the answer.
               self.m_running.remove(messageId);
               if (made)
                   self.m_found.insert(messageId, *made);
               else
                   self.m_failed.insert(key);
               emit self.ready(messageId);
           });
}
