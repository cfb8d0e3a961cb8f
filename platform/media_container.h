#pragma once

#include <QByteArray>
#include <QString>

namespace yorv::platform {

// What a local media file is, read from its first bytes and never from its
// name. Only the containers the messenger sends are told apart; anything
// else (a playlist, an edit list, a cue sheet, text, a picture) is unknown.
enum class MediaContainer {
    unknown,
    isoMedia,  // MPEG-4 and QuickTime: .m4a, .mp4, .m4v, .mov
    matroska,  // .mkv, .webm
    avi,
};

MediaContainer mediaContainerOf(const QByteArray& head);
// Reads the head of the file; unknown when it is not a readable regular file.
MediaContainer mediaContainerOfFile(const QString& path);

// A voice note as we send it: AAC in an MPEG-4 audio file.
bool isVoiceNoteFile(const QString& path);
// A video as the composer sends it: MPEG-4 or QuickTime, Matroska or WebM, AVI.
bool isSentVideoFile(const QString& path);

} // namespace yorv::platform
