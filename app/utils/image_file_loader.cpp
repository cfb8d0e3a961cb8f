/*
 * Turns a picture file or byte array into a QImage under fixed limits, and encodes pictures again
 * as JPEG. Files and bytes both end in one guarded read, which checks the stated size before
 * decoding pixels; a peer's picture first has the reader tied to the format its leading bytes
 * show. The coroutine versions run their blocking counterparts through QtConcurrent and await the
 * result. Failures travel as text beside a null image or empty bytes.
 */
#include "utils/image_file_loader.h"

#include <QBuffer>
#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

namespace {

QString megabytes(qint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

} // namespace

namespace {

// How a guarded read scales: its short side down to cover a square, or its
// long side down to fit in one.
enum class Scale { Cover, Fit };

// For 4000 × 3000 and side 300, Cover takes the short side as reference (factor 0.1) and gives 400
// × 300; Fit takes the long side (factor 0.075) and gives 300 × 225. A side of 0, or a picture
// already small enough, leaves the size as it is, so nothing is enlarged.
QSize scaledSize(const QSize& size, int side, Scale scale)
{
    const int reference = scale == Scale::Cover ? qMin(size.width(), size.height()) : qMax(size.width(), size.height());
    if (side <= 0 || reference <= side)
        return size;
    const double factor = static_cast<double>(side) / reference;
    const auto dimension = [&](int length) {
        const double scaled = length * factor;
        // Rounding up keeps a Cover result from falling a pixel short of the square. The minimum
        // of 1 matters for thin pictures: 8000 × 2 fitted to 300 would otherwise get a height of
        // 0.
        return qMax(1, static_cast<int>(scale == Scale::Cover ? std::ceil(scaled) : std::lround(scaled)));
    };
    return {dimension(size.width()), dimension(size.height())};
}

constexpr int kSignatureBytes = ImageFileLoader::kSignatureBytes;

// The reader bound to the one format the bytes say, with every other
// plugin out of reach; false when they say none we take from a peer.
bool forcePeerFormat(QImageReader& reader, const QByteArray& leadingBytes)
{
    const QByteArray format = ImageFileLoader::peerFormat(leadingBytes);
    if (format.isEmpty())
        return false;
    // Detection goes off before the format is named, and readGuarded looks at this same switch so
    // as not to turn content detection on again.
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    reader.setFormat(format);
    return true;
}

LoadedImage readGuarded(QImageReader& reader, int side, Scale scale = Scale::Cover)
{
    // For a reader that still detects formats, the content decides and not the file's extension.
    if (reader.autoDetectImageFormat())
        reader.setDecideFormatFromContent(true);
    // The size below is the one before turning. That does no harm to the scaling, which depends on
    // the shorter or longer side and not on which of them is the width.
    reader.setAutoTransform(true);
    reader.setAllocationLimit(ImageFileLoader::kAllocationLimitMb);
    const QSize size = reader.size();
    // A format that cannot tell its size without decoding is refused here too, since the limit
    // below could not be checked.
    if (!reader.canRead() || !size.isValid() || size.isEmpty())
        return {{}, QStringLiteral("The file is not an image that can be read")};
    if (size.width() > ImageFileLoader::kMaxSide || size.height() > ImageFileLoader::kMaxSide)
        return {{}, QStringLiteral("The image is larger than %1 by %1 pixels").arg(ImageFileLoader::kMaxSide)};
    // Set before read(), so that a decoder able to scale while decoding never builds the full
    // picture.
    const QSize target = scaledSize(size, side, scale);
    if (target != size)
        reader.setScaledSize(target);
    QImage image = reader.read();
    if (image.isNull())
        return {{}, QStringLiteral("The file is not an image that can be read")};
    return {std::move(image), {}};
}

} // namespace

namespace {

LoadedImage loadFileGuarded(const QString& path, int side, Scale scale, PictureOrigin origin = PictureOrigin::Own)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return {{}, QStringLiteral("The image file could not be found")};
    if (info.size() > ImageFileLoader::kMaxFileBytes)
        return {{}, QStringLiteral("The image file is larger than ") + megabytes(ImageFileLoader::kMaxFileBytes)};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {{}, QStringLiteral("The image file could not be read")};
    QImageReader reader(&file);
    // Peeking leaves the file at its start, where the reader has to begin.
    if (origin == PictureOrigin::Peer && !forcePeerFormat(reader, file.peek(kSignatureBytes)))
        return {{}, ImageFileLoader::peerPictureProblem(file.peek(kSignatureBytes))};
    return readGuarded(reader, side, scale);
}

// Takes a picture that is already decoded, so `decoded` is true even when writing fails; callers
// that fail earlier return false there.
EncodedImage encodeJpeg(const QImage& image, int quality)
{
    EncodedImage out;
    out.decoded = true;
    QBuffer buffer(&out.bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image)) {
        // A failed write may leave part of a JPEG behind, and ok() looks only at whether there are
        // bytes.
        out.bytes.clear();
        out.error = QStringLiteral("JPEG encoding failed: ") + writer.errorString();
    }
    return out;
}

// JPEG has no transparency: see-through parts become white, not black.
QImage overWhite(const QImage& image)
{
    if (!image.hasAlphaChannel())
        return image.convertToFormat(QImage::Format_RGB888);
    QImage flat(image.size(), QImage::Format_RGB888);
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    // Painting has to end before the image is handed on, as the painter would still be active on
    // it.
    painter.end();
    return flat;
}

} // namespace

LoadedImage ImageFileLoader::loadNow(const QString& path, int shortSide, PictureOrigin origin)
{
    return loadFileGuarded(path, shortSide, Scale::Cover, origin);
}

LoadedImage ImageFileLoader::loadBytesNow(const QByteArray& bytes, int shortSide, PictureOrigin origin)
{
    if (bytes.size() > kMaxFileBytes)
        return {{}, QStringLiteral("The image is larger than ") + megabytes(kMaxFileBytes)};
    // Declared before the reader, so it outlives the reader that holds a pointer to it.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (origin == PictureOrigin::Peer && !forcePeerFormat(reader, bytes.left(kSignatureBytes)))
        return {{}, peerPictureProblem(bytes.left(kSignatureBytes))};
    return readGuarded(reader, shortSide);
}

QCoro::Task<LoadedImage> ImageFileLoader::loadBytes(QByteArray bytes, int shortSide, PictureOrigin origin)
{
    // The arguments are copied into the task, so the worker does not depend on the coroutine's own
    // parameters.
    QFuture<LoadedImage> work = QtConcurrent::run(&ImageFileLoader::loadBytesNow, bytes, shortSide, origin);
    LoadedImage loaded = co_await work;
    co_return loaded;
}

QCoro::Task<LoadedImage> ImageFileLoader::load(QString path, int shortSide, PictureOrigin origin)
{
    // The future is a named local: g++ 12 mishandles temporaries in co_await.
    QFuture<LoadedImage> work = QtConcurrent::run(&ImageFileLoader::loadNow, path, shortSide, origin);
    LoadedImage loaded = co_await work;
    co_return loaded;
}

QByteArray ImageFileLoader::peerFormat(const QByteArray& leadingBytes)
{
    // Checks the length first, so short input simply does not match. Lengths are given explicitly
    // and the comparison is of raw bytes.
    const auto startsWith = [&](const char* signature, int length, int at = 0) {
        return leadingBytes.size() >= at + length && leadingBytes.mid(at, length) == QByteArray(signature, length);
    };
    if (startsWith("\xFF\xD8\xFF", 3))
        return QByteArrayLiteral("jpeg");
    if (startsWith("\x89PNG\r\n\x1A\n", 8))
        return QByteArrayLiteral("png");
    if (startsWith("GIF87a", 6) || startsWith("GIF89a", 6))
        return QByteArrayLiteral("gif");
    // RIFF is a container for other kinds of data as well, so the type at bytes 8 to 11 must match
    // too. This is the check that needs all 12 signature bytes.
    if (startsWith("RIFF", 4) && startsWith("WEBP", 4, 8))
        return QByteArrayLiteral("webp");
    if (startsWith("BM", 2))
        return QByteArrayLiteral("bmp");
    return {};
}

QString ImageFileLoader::peerPictureProblem(const QByteArray& leadingBytes)
{
    if (leadingBytes.isEmpty())
        return QStringLiteral("The picture is empty");
    return peerFormat(leadingBytes).isEmpty() ? QStringLiteral("The picture is not a JPEG, PNG, GIF, WebP or BMP image")
                                              : QString();
}

// Reads only the signature, so an empty answer does not promise that the rest of the file decodes.
QString ImageFileLoader::peerFileProblem(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("The image file could not be read");
    return peerPictureProblem(file.read(kSignatureBytes));
}

// For 101 × 50 the side is 50, the left edge 51 / 2 = 25 and the top 0.
QRect ImageFileLoader::centredSquare(const QSize& size)
{
    const int side = qMin(size.width(), size.height());
    return {(size.width() - side) / 2, (size.height() - side) / 2, side, side};
}

EncodedImage ImageFileLoader::squareJpegNow(const QString& path, int side, int quality)
{
    // Loaded at full size and cropped before scaling. Unlike fittedJpegNow, this enlarges a
    // picture smaller than the side, so the result is always side × side.
    const LoadedImage loaded = loadNow(path);
    if (!loaded.ok())
        return {{}, loaded.error, false};
    const QImage square = loaded.image.copy(centredSquare(loaded.image.size()))
                              .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return encodeJpeg(overWhite(square), quality);
}

EncodedImage ImageFileLoader::fittedJpegNow(const QString& path, int maxSide, int quality)
{
    const LoadedImage loaded = loadFileGuarded(path, maxSide, Scale::Fit);
    if (!loaded.ok())
        return {{}, loaded.error, false};
    // Some decoders ignore the scaled size: make sure of the bound here.
    QImage image = loaded.image;
    if (image.width() > maxSide || image.height() > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return encodeJpeg(overWhite(image), quality);
}

QCoro::Task<EncodedImage> ImageFileLoader::squareJpeg(QString path, int side, int quality)
{
    QFuture<EncodedImage> work = QtConcurrent::run(&ImageFileLoader::squareJpegNow, path, side, quality);
    EncodedImage encoded = co_await work;
    co_return encoded;
}
