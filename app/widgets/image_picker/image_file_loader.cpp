/*
 * Loads images under limits on file size, pixel size and decoder memory, and makes square JPEGs
 * from them. The functions ending in Now do the work and block; load, loadBytes and squareJpeg run
 * them on the thread pool and await the future, so the caller's thread stays free. Files and byte
 * arrays meet in readGuarded, which checks the dimensions before it decodes. Failures come back as
 * a text in the result.
 */
#include "widgets/image_picker/image_file_loader.h"

#include <QBuffer>
#include <QCoroFuture>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

namespace {

QString megabytes(qint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

} // namespace

namespace {

// A shortSide of 0 or less keeps the full size, and a smaller image is never enlarged.
LoadedImage readGuarded(QImageReader& reader, int shortSide)
{
    // The format is taken from the content, so a wrong file extension does not matter.
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    // This setting is static in Qt: it applies to every QImageReader in the process, not just this
    // one.
    reader.setAllocationLimit(ImageFileLoader::kAllocationLimitMb);
    // Asks for the size without decoding the pixels, so an oversized image is refused before
    // memory is spent on it. A format that cannot tell its size in advance is refused too.
    const QSize size = reader.size();
    if (!reader.canRead() || !size.isValid() || size.isEmpty())
        return {{}, QStringLiteral("The file is not an image that can be read")};
    if (size.width() > ImageFileLoader::kMaxSide || size.height() > ImageFileLoader::kMaxSide)
        return {{}, QStringLiteral("The image is larger than %1 by %1 pixels").arg(ImageFileLoader::kMaxSide)};
    const int shorter = qMin(size.width(), size.height());
    if (shortSide > 0 && shorter > shortSide) {
        const double scale = static_cast<double>(shortSide) / shorter;
        // Rounding up keeps the longer side from losing a fraction: 4001 by 3000 with shortSide
        // 600 has scale 0.2 and becomes 801 by 600. The floor of 1 guards very narrow images.
        reader.setScaledSize(QSize(qMax(1, static_cast<int>(std::ceil(size.width() * scale))),
                                   qMax(1, static_cast<int>(std::ceil(size.height() * scale)))));
    }
    QImage image = reader.read();
    if (image.isNull())
        return {{}, QStringLiteral("The file is not an image that can be read")};
    return {std::move(image), {}};
}

} // namespace

LoadedImage ImageFileLoader::loadNow(const QString& path, int shortSide)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return {{}, QStringLiteral("The image file could not be found")};
    // Checked before a reader opens the file; a file of exactly the limit passes.
    if (info.size() > kMaxFileBytes)
        return {{}, QStringLiteral("The image file is larger than ") + megabytes(kMaxFileBytes)};
    QImageReader reader(path);
    return readGuarded(reader, shortSide);
}

LoadedImage ImageFileLoader::loadBytesNow(const QByteArray& bytes, int shortSide)
{
    if (bytes.size() > kMaxFileBytes)
        return {{}, QStringLiteral("The image is larger than ") + megabytes(kMaxFileBytes)};
    // Declared before the reader, which holds a pointer to it, so that it is destroyed after the
    // reader.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readGuarded(reader, shortSide);
}

QCoro::Task<LoadedImage> ImageFileLoader::loadBytes(QByteArray bytes, int shortSide)
{
    QFuture<LoadedImage> work = QtConcurrent::run(&ImageFileLoader::loadBytesNow, bytes, shortSide);
    LoadedImage loaded = co_await work;
    co_return loaded;
}

QCoro::Task<LoadedImage> ImageFileLoader::load(QString path, int shortSide)
{
    // The future is a named local: g++ 12 mishandles temporaries in co_await.
    QFuture<LoadedImage> work = QtConcurrent::run(&ImageFileLoader::loadNow, path, shortSide);
    LoadedImage loaded = co_await work;
    co_return loaded;
}

// An 800 by 600 image gives a square of 600 at (100, 0). An odd remainder is halved downwards,
// which puts the square half a pixel off centre.
QRect ImageFileLoader::centredSquare(const QSize& size)
{
    const int side = qMin(size.width(), size.height());
    return {(size.width() - side) / 2, (size.height() - side) / 2, side, side};
}

EncodedImage ImageFileLoader::squareJpegNow(const QString& path, int side, int quality)
{
    EncodedImage out;
    const LoadedImage loaded = loadNow(path);
    if (!loaded.ok()) {
        out.error = loaded.error;
        return out;
    }
    // Lets the caller tell an image that could not be loaded from one that loaded but failed to
    // encode.
    out.decoded = true;
    // Cropping first makes the picture square, so ignoring the aspect ratio distorts nothing.
    // Images smaller than side are enlarged. RGB888 has no alpha channel, and neither has JPEG.
    const QImage square = loaded.image.copy(centredSquare(loaded.image.size()))
                              .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                              .convertToFormat(QImage::Format_RGB888);
    QBuffer buffer(&out.bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(square)) {
        // A failed write may have left part of a file in the buffer, so it is dropped and only the
        // error goes back.
        out.bytes.clear();
        out.error = QStringLiteral("JPEG encoding failed: ") + writer.errorString();
    }
    return out;
}

QCoro::Task<EncodedImage> ImageFileLoader::squareJpeg(QString path, int side, int quality)
{
    QFuture<EncodedImage> work = QtConcurrent::run(&ImageFileLoader::squareJpegNow, path, side, quality);
    EncodedImage encoded = co_await work;
    co_return encoded;
}
