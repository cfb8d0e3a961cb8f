/*
 * Turns a message row into the values a voice bubble shows, and decides from them which control is
 * offered, where a seek lands and which note plays next. fromMessage() gathers the row first; the
 * status rules then read only that data, checking sending before upload and upload before
 * download. No function here changes its input, so callers can ask again whenever the row or the
 * playback changes.
 */
#include "widgets/voice/voice_bubble_rules.h"

#include "database/message_order.h"
#include "services/media/attachment_file.h"
#include "services/media/voice_message_manager.h"
#include "utils/logger.h"
#include "widgets/message_bubble/message_bubble.h"

#include <QFileInfo>
#include <QObject>
#include <QStringList>

#include <algorithm>
#include <cmath>

VoiceBubbleData VoiceBubbleData::fromMessage(const Message& message, bool isMe)
{
    VoiceBubbleData data;
    data.messageId = message.id;
    data.mediaPath = AttachmentFile::localFile(message, isMe);
    // Through the bubble's cache: parsed once per message, the default bars
    // when the row has none or they cannot be read.
    data.waveform = MessageBubble::getCachedWaveform(message);
    data.mediaDuration = message.mediaDuration;
    data.isMe = isMe;
    data.status = message.status;
    data.timeText = MessageBubble::formatTime(message.createdAt);
    // Only a starting value: a received row that has a status gets it replaced below, and
    // otherwise a refused address turns it into failed.
    data.downloadStatus = message.downloadStatus;
    // A sender's address that names no download of ours is a failed one; a
    // lost copy downloads again.
    if (!isMe && message.downloadStatus)
        data.downloadStatus = AttachmentFile::shownDownloadStatus(message);
    else if (AttachmentFile::isRefusedAddress(message, isMe))
        data.downloadStatus = QStringLiteral("failed");
    data.downloadProgress = message.downloadProgress;
    data.uploadStatus = message.uploadStatus;
    data.uploadProgress = message.uploadProgress;
    data.conversationId = message.conversationId;
    return data;
}

namespace VoiceBubbleRules {

// For an own note the upload status outranks the row: a failed upload with the id "temp_1" is not
// sending, which lets controlFor() offer a retry. A completed or unknown upload value falls
// through to the row status and then to the id's prefix.
bool _isSendingState(const VoiceBubbleData& data)
{
    if (data.isMe && data.uploadStatus) {
        const QString& upload = *data.uploadStatus;
        if (upload == QLatin1String("cancelled") || upload == QLatin1String("failed"))
            return false;
        if (upload == QLatin1String("pending") || upload == QLatin1String("uploading"))
            return true;
    }
    static const QStringList sending{QStringLiteral("pending"), QStringLiteral("encrypting"),
                                     QStringLiteral("uploading"), QStringLiteral("inserting"),
                                     QStringLiteral("sending")};
    if (sending.contains(data.status))
        return true;
    return data.messageId.startsWith(QLatin1String("temp_"));
}

VoiceControl controlFor(const VoiceBubbleData& data, bool playing)
{
    const VoiceControl playOrPause = playing ? VoiceControl::Pause : VoiceControl::Play;
    if (_isSendingState(data))
        return VoiceControl::UploadRing;
    // Pending and uploading have already returned the ring above, so only the remaining values
    // arrive here.
    if (data.isMe && data.uploadStatus) {
        const QString& upload = *data.uploadStatus;
        if (upload == QLatin1String("failed") || upload == QLatin1String("cancelled"))
            return VoiceControl::RetrySend;
        if (upload == QLatin1String("completed"))
            return playOrPause;
        return VoiceControl::Play;
    }
    if (!data.isMe && data.downloadStatus) {
        const QString& download = *data.downloadStatus;
        if (download == QLatin1String("downloading") || download == QLatin1String("pending"))
            return VoiceControl::DownloadRing;
        if (download == QLatin1String("failed") || download == QLatin1String("cancelled"))
            return VoiceControl::RetryDownload;
        if (download == QLatin1String("completed"))
            return playOrPause;
        return VoiceControl::Play;
    }
    // Reached by an own note without an upload status or a received one without a download status.
    return playOrPause;
}

bool ringSpins(const VoiceBubbleData& data, VoiceControl control)
{
    // Missing progress counts as 0, so the ring turns until a fraction above 0 is recorded.
    return control == VoiceControl::DownloadRing && data.downloadProgress.value_or(0.0) <= 0.0;
}

QString controlName(VoiceControl control)
{
    switch (control) {
    case VoiceControl::UploadRing: return QObject::tr("Cancel upload");
    case VoiceControl::RetrySend: return QObject::tr("Retry sending");
    case VoiceControl::DownloadRing: return QObject::tr("Cancel download");
    case VoiceControl::RetryDownload: return QObject::tr("Retry download");
    case VoiceControl::Play: return QObject::tr("Play voice message");
    case VoiceControl::Pause: return QObject::tr("Pause voice message");
    }
    // Only a value outside the enumeration gets here; without a default case the compiler can warn
    // about an unnamed control.
    return {};
}

QString _getDurationText(std::optional<qint64> mediaDurationMs)
{
    if (!mediaDurationMs || *mediaDurationMs <= 0)
        return QStringLiteral("?:??");
    // Minutes are not wrapped into hours: 3723000 ms reads 62:03, and 999 ms reads 0:00.
    const qint64 seconds = *mediaDurationMs / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString speedText(double speed)
{
    // One decimal is forced for a listed speed, so 2 reads 2.0×, where the plain conversion below
    // would give 2×.
    for (const double allowed : VoiceMessageManager::allowedSpeeds())
        if (speed == allowed)
            return QString::number(allowed, 'f', 1) + QStringLiteral("×");
    return QString::number(speed) + QStringLiteral("×");
}

std::optional<qint64> seekTarget(const AudioPlaybackState& state, const QString& messageId, double fraction)
{
    // A NaN would pass through std::clamp unchanged and has no defined rounding, so it is refused
    // before the arithmetic.
    if (!state.isAbout(messageId) || state.duration.count() <= 0 || !std::isfinite(fraction))
        return std::nullopt;
    return std::llround(static_cast<double>(state.duration.count()) * std::clamp(fraction, 0.0, 1.0));
}

QString localFile(const Message& message, bool isOwn)
{
    const QString path = AttachmentFile::localFile(message, isOwn);
    // Text with "://" is an address rather than a path, and isFile() also turns down a directory.
    return !path.isEmpty() && !path.contains(QLatin1String("://")) && QFileInfo(path).isFile() ? path : QString();
}

std::optional<QString> nextVoiceAfter(const QList<Message>& stored, const QString& finishedId,
                                      const QString& currentUserId)
{
    QList<Message> sorted = stored;
    // The swapped arguments reverse the order, putting the newest first, so the next newer message
    // stands directly in front of a given one.
    std::sort(sorted.begin(), sorted.end(), [](const Message& a, const Message& b) { return MessageOrder::lessThan(b, a); });
    const auto found = std::find_if(sorted.cbegin(), sorted.cend(), [&](const Message& m) { return m.id == finishedId; });
    if (found == sorted.cend()) {
        Logger::info(QStringLiteral("🎵 CHAT SCREEN: Current message not found in list"));
        return std::nullopt;
    }
    // The finished note is the newest; returning here also keeps the step back to found - 1 inside
    // the list.
    if (found == sorted.cbegin()) {
        Logger::info(QStringLiteral("🎵 CHAT SCREEN: No more messages above current voice"));
        return std::nullopt;
    }
    const Message& candidate = *(found - 1);
    const bool own = MessageBubble::isOwn(candidate, currentUserId);
    // Only this one neighbour is examined: with voice A, then text B, then voice C, the run ends
    // after A.
    if (candidate.type == QLatin1String("voice") && !localFile(candidate, own).isEmpty()) {
        Logger::info(QStringLiteral("🎵 CHAT SCREEN: Found next voice message: ") + candidate.id);
        return candidate.id;
    }
    Logger::info(QStringLiteral("🎵 CHAT SCREEN: Next message is not a voice (type: ") + candidate.type
                 + QStringLiteral("), stopping auto-play"));
    return std::nullopt;
}

} // namespace VoiceBubbleRules
