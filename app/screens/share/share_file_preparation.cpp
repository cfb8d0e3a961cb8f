/*
 * Classifies a shared file, words the message for one that is too big, describes a document and
 * re-encodes a picture as a smaller JPEG. The functions keep no state between calls. For a
 * picture, compressImage hands compressImageNow to a worker thread, which decodes, scales and
 * writes into the file newPrivateCopy opens; the outcome comes back as a value and is logged by
 * the coroutine. A successful copy stays on disk, and deleting it is up to the caller.
 */
#include "screens/share/share_file_preparation.h"

#include "platform/app_folders.h"
#include "utils/logger.h"
#include "utils/safe_file_name.h"

#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QTemporaryFile>
#include <QtConcurrent/QtConcurrentRun>

namespace {

QString twoDecimals(double value) { return QString::number(value, 'f', 2); }

std::optional<QString> mimeTypeOf(const QString& filePath)
{
    // Matching by extension looks at the name alone, so the file is not opened. The default type
    // means nothing matched and counts as unknown.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(filePath, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault())
        return std::nullopt;
    return type.name();
}

} // namespace

QString ShareFilePreparation::fileKind(const std::optional<QString>& mimeType, const QString& filePath)
{
    const QString type = mimeType.value_or(mimeTypeOf(filePath).value_or(QString()));
    if (type.startsWith(QLatin1String("image/")))
        return QStringLiteral("image");
    if (type.startsWith(QLatin1String("video/")))
        return QStringLiteral("video");
    return QStringLiteral("document");
}

int ShareFilePreparation::limitMegabytes(const QString& kind) { return kind == QLatin1String("video") ? 30 : 10; }

QString ShareFilePreparation::tooLargeText(const QString& kind, qint64 bytes)
{
    QString opening = QStringLiteral("Document size is ");
    QString closing = QStringLiteral("Please select a smaller file.");
    if (kind == QLatin1String("image")) {
        opening = QStringLiteral("Image size is ");
        closing = QStringLiteral("Please select a smaller image.");
    } else if (kind == QLatin1String("video")) {
        opening = QStringLiteral("Video size is ");
        closing = QStringLiteral("Please select a smaller video.");
    }
    // For an image of 11010048 bytes this reads "Image size is 10.5 MB. Maximum allowed size is 10
    // MB.", then a blank line and the closing sentence.
    return opening + QString::number(megabytes(bytes), 'f', 1) + QStringLiteral(" MB. Maximum allowed size is ")
           + QString::number(limitMegabytes(kind)) + QStringLiteral(" MB.\n\n") + closing;
}

QVariantMap ShareFilePreparation::sharedDocument(const QString& filePath, const std::optional<QString>& mimeType)
{
    const QFileInfo info(filePath);
    if (!info.isFile() || !info.isReadable())
        throw std::runtime_error(QStringLiteral("Cannot read file: %1").arg(filePath).toStdString());
    const int slash = filePath.lastIndexOf(u'/');
    // Without a slash lastIndexOf gives -1 and the whole path serves as the file name.
    return QVariantMap{
        {QStringLiteral("path"), filePath},
        {QStringLiteral("fileName"), slash < 0 ? filePath : filePath.mid(slash + 1)},
        {QStringLiteral("mimeType"), mimeType.value_or(mimeTypeOf(filePath).value_or(QStringLiteral("application/octet-stream")))},
        {QStringLiteral("fileSize"), info.size()},
    };
}

ShareFilePreparation::Compressed ShareFilePreparation::compressImageNow(const QString& sourcePath)
{
    Compressed result;
    QImageReader reader(sourcePath);
    // The bytes decide the format, so a PNG named .jpg still decodes.
    reader.setDecideFormatFromContent(true);
    const QSize announced = reader.size();
    // The size comes from the header, before pixel memory is taken. Widening to qint64 before
    // multiplying matters: 100000 x 100000 would overflow an int. A 12000 x 9000 picture, 108
    // million pixels, is refused; a format that announces no size goes on to the decoder.
    if (announced.isValid() && qint64(announced.width()) * announced.height() > kMaxDecodedPixels) {
        result.error = QStringLiteral("the picture is too large to decode");
        return result;
    }
    QImage image = reader.read();
    if (image.isNull()) {
        result.undecodable = true;
        return result;
    }
    result.originalSize = image.size();
    // Scaling one side keeps the proportions: 4000 x 3000 becomes 1280 x 960. A square takes the
    // height branch with the same result, and a picture already within the bound is not enlarged.
    if (image.width() > kMaxImageSide || image.height() > kMaxImageSide) {
        image = image.width() > image.height() ? image.scaledToWidth(kMaxImageSide, Qt::SmoothTransformation)
                                               : image.scaledToHeight(kMaxImageSide, Qt::SmoothTransformation);
    }
    result.size = image.size();
    const std::unique_ptr<QTemporaryFile> file = newPrivateCopy(sourcePath);
    if (!file) {
        result.error = QStringLiteral("cannot make a file in ") + yorv::platform::AppFolders::temporaryDir();
        return result;
    }
    QImageWriter writer(file.get(), "jpeg");
    writer.setQuality(kJpegQuality);
    // JPEG has no alpha channel, hence the conversion. The flush belongs to the check because a
    // full disk may show only when buffered bytes are written out.
    if (!writer.write(image.convertToFormat(QImage::Format_RGB32)) || !file->flush()) {
        result.error = QStringLiteral("cannot write ") + file->fileName();
        // Auto-removal is off for this file, so a half-written copy has to be deleted by hand.
        file->remove();
        return result;
    }
    result.path = file->fileName();
    return result;
}

std::unique_ptr<QTemporaryFile> ShareFilePreparation::newPrivateCopy(const QString& sourcePath)
{
    QString name = SafeFileName::baseName(QFileInfo(sourcePath).fileName());
    if (name.isEmpty())
        name = QStringLiteral("image");
    auto file = std::make_unique<QTemporaryFile>(
        QDir(yorv::platform::AppFolders::temporaryDir()).filePath(QStringLiteral("compressed_XXXXXX_") + name));
    // It stays for the message it becomes; a temporary file is made 0600.
    file->setAutoRemove(false);
    if (!file->open())
        return nullptr;
    return file;
}

QCoro::Task<std::optional<QString>> ShareFilePreparation::compressImage(QString sourcePath)
{
    Logger::info(QStringLiteral("🔄 SHARE: Compressing image..."));
    // The worker gets its own copy of the path, so it does not depend on this coroutine's frame.
    // The logging below runs after the await, not in the worker.
    QFuture<Compressed> working = QtConcurrent::run([sourcePath] { return compressImageNow(sourcePath); });
    const Compressed outcome = co_await working;
    if (outcome.undecodable) {
        Logger::error(QStringLiteral("❌ SHARE: Failed to decode image"));
        co_return std::nullopt;
    }
    if (!outcome.path) {
        Logger::error(QStringLiteral("❌ SHARE: Compression error: ") + outcome.error);
        co_return std::nullopt;
    }
    const auto dimensions = [](QSize size) { return QStringLiteral("%1x%2").arg(size.width()).arg(size.height()); };
    Logger::info(QStringLiteral("📐 SHARE: Original dimensions: ") + dimensions(outcome.originalSize));
    if (outcome.size != outcome.originalSize)
        Logger::info(QStringLiteral("📐 SHARE: Resized to: ") + dimensions(outcome.size));
    Logger::info(QStringLiteral("✅ SHARE: Compressed %1 MB → %2 MB")
                     .arg(twoDecimals(megabytes(QFileInfo(sourcePath).size())),
                          twoDecimals(megabytes(QFileInfo(*outcome.path).size()))));
    co_return outcome.path;
}
