#pragma once

#include <QCoroTask>
#include <QTemporaryFile>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

// The checks and the re-encoding a shared file goes through before it is
// handed to a conversation.
class ShareFilePreparation {
public:
    ShareFilePreparation() = delete;

    static constexpr double kBytesPerMegabyte = 1048576.0;
    static constexpr int kMaxImageSide = 1280;
    static constexpr int kJpegQuality = 80;
    // Larger pictures are refused before they are decoded.
    static constexpr qint64 kMaxDecodedPixels = 100'000'000;

    // "image", "video" or "document", from the given MIME type or else the
    // file name's.
    static QString fileKind(const std::optional<QString>& mimeType, const QString& filePath);
    // 10 MB for images and documents, 30 MB for videos.
    static int limitMegabytes(const QString& kind);
    static double megabytes(qint64 bytes) { return double(bytes) / kBytesPerMegabyte; }
    static bool isTooLarge(const QString& kind, qint64 bytes) { return megabytes(bytes) > limitMegabytes(kind); }

    // The two paragraphs of the size dialog.
    static QString tooLargeText(const QString& kind, qint64 bytes);

    // {"path", "fileName", "mimeType", "fileSize"}; the size is read here
    // (throws when the file cannot be read).
    static QVariantMap sharedDocument(const QString& filePath, const std::optional<QString>& mimeType);

    // Decodes the picture, scales its longer side down to 1280, encodes it
    // as JPEG (quality 80) into a new private file of the application's own
    // temporary folder, named "compressed_", a unique part and the source's
    // name. Off the interface thread; none when it fails.
    static QCoro::Task<std::optional<QString>> compressImage(QString sourcePath);
    // The same work, synchronous (the worker's part).
    struct Compressed {
        std::optional<QString> path;
        QSize originalSize;
        QSize size;
        bool undecodable = false;
        QString error;
    };
    static Compressed compressImageNow(const QString& sourcePath);
    // The copy's file, open for writing: unique, readable by this user only,
    // kept when closed; null when none can be made.
    static std::unique_ptr<QTemporaryFile> newPrivateCopy(const QString& sourcePath);
};
