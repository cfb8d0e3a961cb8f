#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QString>

// A decoded picture, or why there is none.
struct LoadedImage {
    QImage image;
    QString error;

    bool ok() const { return !image.isNull(); }
};

// A picture encoded again, or why not: `decoded` tells whether the failure
// came after decoding.
struct EncodedImage {
    QByteArray bytes;
    QString error;
    bool decoded = false;

    bool ok() const { return !bytes.isEmpty(); }
};

// Whose bytes a picture holds. A peer's are decoded only as a format that
// draws nothing but its own pixels (JPEG, PNG, GIF, WebP, BMP), chosen by
// their leading bytes and forced on the reader: never one that can pull in
// other files (SVG and the like), whatever the file's name or the plugins
// installed. The user's own keep every format the reader knows.
enum class PictureOrigin { Own, Peer };

// Decodes picture files off the interface thread, with QImageReader under
// fixed limits, so a huge or hostile file cannot take the memory or the
// interface.
class ImageFileLoader {
public:
    static constexpr qint64 kMaxFileBytes = 20 * 1048576;
    static constexpr int kMaxSide = 8000;
    static constexpr int kAllocationLimitMb = 256;

    ImageFileLoader() = delete;

    // The picture turned upright; when shortSide > 0 it is decoded no larger
    // than needed to cover a square of that side.
    static QCoro::Task<LoadedImage> load(QString path, int shortSide = 0,
                                         PictureOrigin origin = PictureOrigin::Own);
    // The same on the calling thread (the worker's step).
    static LoadedImage loadNow(const QString& path, int shortSide = 0, PictureOrigin origin = PictureOrigin::Own);
    // The same for bytes already in memory (a downloaded picture).
    static QCoro::Task<LoadedImage> loadBytes(QByteArray bytes, int shortSide = 0,
                                              PictureOrigin origin = PictureOrigin::Own);
    static LoadedImage loadBytesNow(const QByteArray& bytes, int shortSide = 0,
                                    PictureOrigin origin = PictureOrigin::Own);

    // The reader's name of the format a peer's picture may be decoded as,
    // from its leading bytes; empty for anything else.
    static QByteArray peerFormat(const QByteArray& leadingBytes);
    // Why a peer's picture is not one we decode, from its first bytes (at
    // least kSignatureBytes of them) or its file; empty when it is.
    static constexpr int kSignatureBytes = 12;
    static QString peerPictureProblem(const QByteArray& leadingBytes);
    static QString peerFileProblem(const QString& path);
    // The largest centred square scaled to side × side, as JPEG; nothing when it
    // cannot be decoded or encoded.
    static QCoro::Task<EncodedImage> squareJpeg(QString path, int side, int quality);
    static EncodedImage squareJpegNow(const QString& path, int side, int quality);
    // The picture turned upright and scaled down, keeping its ratio, to fit a
    // square of maxSide (never enlarged), as JPEG over white: what a picker
    // hands on. Encoding again also drops the file's metadata (places, devices).
    static EncodedImage fittedJpegNow(const QString& path, int maxSide, int quality);
    // The largest centred square of the picture: left and top rounded down.
    static QRect centredSquare(const QSize& size);
};
