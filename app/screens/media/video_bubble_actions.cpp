/*
 * Starts playback of a video message once its file is on disk. A message still being sent is
 * ignored, an empty path or one that is not a file gives a short notice, and otherwise
 * videoPlayRequested is emitted before the player opens.
 */
#include "screens/media/media_bubble_actions.h"

#include "utils/failure_text.h"
#include "utils/logger.h"
#include "widgets/message_bubble/media_bubble_parts.h"
#include "widgets/message_bubble/video_message_bubble.h"

#include <QFileInfo>

void MediaBubbleActions::playVideo(const Message& message)
{
    try {
        if (VideoMessageBubble::isSendingState(message))
            return;
        const bool own = isOwn(message);
        // Chooses the log text only; pathToPlay decides the path for own and received messages
        // alike.
        const bool local = own && media_bubble::isLocalFile(message, true);
        const QString path = VideoMessageBubble::pathToPlay(message, own);
        Logger::info((local ? QStringLiteral("🎬 SENDER: Using local video path directly: ")
                            : QStringLiteral("🎬 RECEIVER: Checked cached video path: "))
                     + path);
        if (path.isEmpty() || !QFileInfo(path).isFile()) {
            emit notice({QStringLiteral("Video is downloading in background..."), SnackNotice::Tone::Plain, 2000, {}, {}});
            return;
        }
        emit videoPlayRequested(path, message.id);
        openVideoPlayer(path, message.id);
    } catch (...) {
        const QString failure = failureText(std::current_exception());
        Logger::error(QStringLiteral("❌ Video action failed: ") + failure);
        // The failure is logged in either case, but the notice needs m_host to be set.
        if (m_host)
            emit notice({QStringLiteral("Failed to open video: ") + failure, SnackNotice::Tone::Error, 3000, {}, {}});
    }
}
