#pragma once

#include "database/tables/messages.h"
#include "services/media/media_folder_service.h"
#include "utils/keyed_shared_run.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <optional>

// A video's picture size. Two sizes are equal when width and height are;
// the ratio is carried along but not compared.
struct VideoDimensions {
    int width = 0;
    int height = 0;
    double aspectRatio = 0.0;

    static VideoDimensions of(int width, int height);

    bool operator==(const VideoDimensions& other) const { return width == other.width && height == other.height; }
    QJsonObject toJson() const;
    QString toString() const;
};

size_t qHash(const VideoDimensions& dimensions, size_t seed = 0);

// The one request to the platform's thumbnail service, with the fixed
// options: JPEG, at most 320 pixels wide, the frame at 1 s, quality 85.
// Answers the generated file (named by us, inside `outputFolder`), or none
// when there is no service, no path or the video cannot be read.
QCoro::Task<std::optional<QString>> createThumbnailFile(QString outputFolder, QString videoPath);

// Why a file cannot be played as a video ("it has no picture", or what the
// decoder said), or none when it can. Without video tools on the host
// nothing can tell, and the answer is none. Runs off the interface thread.
QCoro::Task<std::optional<QString>> unplayableVideoReason(QString path);

// The length of a video in milliseconds, or none when the file does not
// say or cannot be read (or no video tools exist). Off the interface thread.
QCoro::Task<std::optional<qint64>> measureVideoDurationMs(QString path);

// One for the process: local path, thumbnail and size of a video being sent.
class VideoMessageService : public MediaFolderService {
public:
    static constexpr const char* kFolderName = "video_messages";
    static VideoMessageService& instance();

    // A local path that exists, or none. An "http" address has not been
    // downloaded yet and answers none. File-system failures are passed on.
    QCoro::Task<std::optional<QString>> getLocalVideoMessagePath(QString mediaAddress, QString messageId);
    // "thumbnail_<id>.jpg" in "video_messages", stored with the message.
    // One is made per message at a time; a second caller meanwhile gets
    // the first one's answer.
    QCoro::Task<std::optional<QString>> getVideoThumbnailPath(QString messageId, QString mediaAddress);
    // The measured size of the local video, as shown (a turned phone video
    // is tall); 1920 x 1080 when it cannot be measured.
    QCoro::Task<std::optional<VideoDimensions>> getVideoDimensions(QString messageId, QString mediaAddress);

    // Makes sure "video_messages" exists; a failure is only logged, and the
    // thumbnails of sent videos are then left out.
    QCoro::Task<void> initialize();

private:
    VideoMessageService();
    static QCoro::Task<std::optional<QString>> makeSentThumbnail(QString folder, QString videoPath, QString messageId);

    QSet<QString> m_resolvingIds;
    KeyedSharedRun<std::optional<QString>> m_thumbnailRuns;
    bool m_initialized = false;
};

// Thumbnails of received videos: "thumb_<id>.jpg" in "video_thumbnails".
class MediaUploadService {
public:
    MediaUploadService() = delete;
    static constexpr const char* kThumbnailFolder = "video_thumbnails";

    // The thumbnail already there, or one made now. The download's
    // completion and the bubble's look-up both ask: one is made per message
    // at a time for the whole process, a second caller gets the first one's
    // answer, and the file is replaced in one step, never missing between.
    static QCoro::Task<std::optional<QString>> generateThumbnailForReceivedVideo(QString videoPath,
                                                                                 QString messageId);
    // Where a received video's thumbnail lives, made or not.
    static QString thumbnailPathFor(const QString& messageId);
    // The video file a received message can play now, or empty: the copy its
    // download decrypted when that file exists; for a row that still holds
    // the remote address, a copy already in "cached_videos" (the download's
    // own name first). Never a file a sender's address names.
    static QString localVideoPath(const Message& message);

private:
    static QCoro::Task<std::optional<QString>> makeReceivedThumbnail(QString videoPath, QString messageId);
};
