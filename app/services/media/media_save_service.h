#pragma once

#include "utils/image_file_loader.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QString>

// Copies of received or sent attachments in the user's Downloads folder.
// Failures throw std::runtime_error with the user-facing reason. Everything
// here is safe off the interface thread.
class MediaSaveService {
public:
    MediaSaveService() = delete;

    // Asks the platform's permissions for the storage permission, on the
    // interface thread; anything but granted (or no permissions service)
    // throws "Storage permission denied".
    static QCoro::Task<void> requireStoragePermission();

    // "yorv_image_" + the time as yyyy-MM-dd_HH-mm-ss + ".jpg"; the time's
    // own fields are used, without conversion.
    static QString imageFileName(const QDateTime& createdAt);
    // All bytes of a picture to save; "Image not found" when it cannot be read.
    static QByteArray readImage(const QString& source, PictureOrigin origin = PictureOrigin::Own);
    // The bytes unchanged under imageFileName, replacing a file of that name;
    // its modification time is the message's. The name written.
    static QString saveImage(const QByteArray& bytes, const QDateTime& createdAt);
    // The first free name: a taken "report.pdf" becomes "report_1.pdf",
    // then "report_1_2.pdf", each candidate building on the one before.
    static QString freeName(const QString& folder, const QString& name);
    // The document copied under its own (safe) name made free; the name.
    static QString saveDocument(const QString& source, const QString& displayName, const QDateTime& timestamp);

    // "yorv_video_" + the message id (made safe) + "_" + the epoch
    // milliseconds + the video's extension with its dot (none without one).
    static QString videoFileName(const QString& messageId, qint64 epochMs, const QString& videoPath);
    // The video copied into Downloads under videoFileName at the current
    // time; a name already taken moves on by a millisecond, so no earlier
    // save is ever replaced. The full path written.
    static QString saveVideo(const QString& source, const QString& messageId);
};
