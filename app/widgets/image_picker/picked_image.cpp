/*
 * Turns a chosen image into a fitted JPEG in the temporary folder, working on a pool thread and
 * handing the result back through a coroutine. Both entry points share fitNow(). preparePick()
 * also decodes a preview and gives the file to an object that deletes it, while
 * fitIntoTemporaryFile() returns a bare path and leaves the file to its caller.
 */
#include "widgets/image_picker/picked_image.h"

#include "utils/image_file_loader.h"

#include "platform/app_folders.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <QtConcurrent/QtConcurrentRun>

namespace {

struct PreparedFile {
    QString path;
    QImage preview;
    QString error;
};

// The worker's step of every pick: fits and writes the copy. The file is
// made by QTemporaryFile: a fresh name, and readable by its owner only.
FittedCopy fitNow(const QString& chosenFile, int maxSide, int quality, QByteArray* jpegBytes)
{
    const EncodedImage jpeg = ImageFileLoader::fittedJpegNow(chosenFile, maxSide, quality);
    if (!jpeg.ok())
        return {{}, jpeg.error};
    QTemporaryFile file(QDir(yorv::platform::AppFolders::temporaryDir()).filePath(QStringLiteral("picked_XXXXXX.jpg")));
    // Otherwise the file would vanish when this local object is destroyed, before the returned
    // path could be used. The failure branch therefore has to remove it itself.
    file.setAutoRemove(false);
    if (!file.open() || file.write(jpeg.bytes) != jpeg.bytes.size() || !file.flush()) {
        // Read before remove(), which resets the error.
        const QString reason = file.errorString();
        file.remove();
        return {{}, QStringLiteral("The picture could not be stored: ") + reason};
    }
    file.close();
    if (jpegBytes)
        *jpegBytes = jpeg.bytes;
    return {file.fileName(), {}};
}

PreparedFile prepareNow(const QString& chosenFile, int maxSide, int quality, int previewSide)
{
    QByteArray jpeg;
    const FittedCopy copy = fitNow(chosenFile, maxSide, quality, &jpeg);
    if (!copy.ok())
        return {{}, {}, copy.error};
    // Decoded from the bytes just written, so the preview shows the fitted copy and the file need
    // not be read again.
    const LoadedImage preview = ImageFileLoader::loadBytesNow(jpeg, previewSide);
    return {copy.path, preview.image, {}};
}

} // namespace

PickedImage::PickedImage(QString path, QImage preview) : m_path(std::move(path)), m_preview(std::move(preview)) {}

PickedImage::~PickedImage()
{
    QFile::remove(m_path);
}

QCoro::Task<FittedCopy> fitIntoTemporaryFile(QString chosenFile, int maxSide, int quality)
{
    QFuture<FittedCopy> work = QtConcurrent::run(&fitNow, chosenFile, maxSide, quality, nullptr);
    co_return co_await work;
}

QCoro::Task<PreparedPick> preparePick(QString chosenFile, int maxSide, int quality, int previewSide)
{
    QFuture<PreparedFile> work = QtConcurrent::run(&prepareNow, chosenFile, maxSide, quality, previewSide);
    PreparedFile prepared = co_await work;
    if (!prepared.error.isEmpty())
        co_return PreparedPick{nullptr, prepared.error};
    co_return PreparedPick{std::make_shared<PickedImage>(prepared.path, prepared.preview), {}};
}
