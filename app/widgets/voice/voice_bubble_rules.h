#pragma once

#include "database/tables/messages.h"
#include "providers/audio_playback.h"

#include <QList>
#include <QString>

#include <optional>

// What a voice bubble shows of its message row.
struct VoiceBubbleData {
    QString messageId;
    QString mediaPath; // the file it plays from; empty when there is none here
    QList<double> waveform;
    std::optional<qint64> mediaDuration;
    bool isMe = false;
    QString status;
    QString timeText;
    std::optional<QString> downloadStatus;
    std::optional<double> downloadProgress;
    std::optional<QString> uploadStatus;
    double uploadProgress = 0;
    QString conversationId;

    static VoiceBubbleData fromMessage(const Message& message, bool isMe);
};

// What the round control of a voice bubble offers.
enum class VoiceControl { UploadRing, RetrySend, DownloadRing, RetryDownload, Play, Pause };

// The rules of the voice bubble, in one place for the list's painted bubble,
// the conversation's auto-play and the actions a tap starts.
namespace VoiceBubbleRules {

bool _isSendingState(const VoiceBubbleData& data);
VoiceControl controlFor(const VoiceBubbleData& data, bool playing);
// A received note still downloading with nothing arrived yet: its ring turns.
bool ringSpins(const VoiceBubbleData& data, VoiceControl control);
// What a screen reader calls the control.
QString controlName(VoiceControl control);
// "1:05"; "?:??" without a length above 0.
QString _getDurationText(std::optional<qint64> mediaDurationMs);
// "1.0×" for the allowed speeds, the number and "×" for any other.
QString speedText(double speed);
// Where a seek to the fraction (clamped to 0..1) of the note lands, to the
// nearest millisecond; none unless the playback state is about this note
// and knows its length.
std::optional<qint64> seekTarget(const AudioPlaybackState& state, const QString& messageId, double fraction);

// The file a voice note plays from, or empty: an own note's recording, a
// received note's downloaded copy, and only while that file is there.
QString localFile(const Message& message, bool isOwn);
// The note that plays after the finished one: the next newer stored message
// in the order the conversation shows, when it is a voice note with its
// file here. Anything else, or nothing newer, ends the run.
std::optional<QString> nextVoiceAfter(const QList<Message>& stored, const QString& finishedId,
                                      const QString& currentUserId);

} // namespace VoiceBubbleRules
