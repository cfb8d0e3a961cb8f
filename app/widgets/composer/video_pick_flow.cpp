/*
 * Carries one video from its path to a preview, or to a message saying why there is none. run
 * drives the whole flow as a coroutine: it checks the size, awaits the playability check, awaits
 * compressForPreview for larger files and hands the outcome to a hook. compressForPreview holds
 * the wait dialog open around the compression service and lets choosePreview decide between output
 * and original. The composer may be destroyed at any suspension, so it travels as a QPointer and
 * is tested again before each hook is called.
 */
#include "widgets/composer/video_pick_flow.h"

#include "platform/platform_registry.h"
#include "platform/video_tools.h"
#include "services/media/attachment_file.h"
#include "services/media/video_compression_service.h"
#include "services/media/video_message_service.h"
#include "utils/logger.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoroFuture>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

using yorv::platform::VideoTools;

namespace {

// Binary megabytes as a fraction: 1572864 bytes give 1.5. The divisor is cast to double, since
// whole-number division would turn every file below 1 MB into 0.
double megabytesOf(qint64 bytes)
{
    return bytes / double(VideoPickFlow::kMegabyte);
}

QString mb(double value, int decimals = 2)
{
    return QString::number(value, 'f', decimals);
}

// The wait shown while a video is compressed: neither a click outside nor
// Escape nor the window's close button ends it.
class CompressionDialog final : public QDialog {
public:
    explicit CompressionDialog(QWidget* parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("video_compression_dialog"));
        setAccessibleName(tr("Compressing video..."));
        setWindowTitle(tr("Compressing video..."));
        // CustomizeWindowHint drops the default title bar buttons, so the title remains without a
        // close button; closeEvent still covers a close request from the window system.
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        setModal(true);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(24, 20, 24, 20);
        m_progress = new QProgressBar(this);
        // A range of 0 to 0 makes QProgressBar show a busy animation, which stays until the first
        // fraction arrives.
        m_progress->setRange(0, 0);
        m_progress->setTextVisible(false);
        m_progress->setAccessibleName(tr("Compression progress"));
        auto* title = new QLabel(tr("Compressing video..."), this);
        title->setAlignment(Qt::AlignCenter);
        auto* hint = new QLabel(tr("This may take a moment"), this);
        hint->setAlignment(Qt::AlignCenter);
        hint->setStyleSheet(QStringLiteral("color: grey; font-size: 12px;"));
        column->addWidget(m_progress);
        column->addWidget(title);
        column->addWidget(hint);
    }

    // Setting the range to 0 to 100 ends the busy animation. The fraction is cut to a whole
    // percent and clamped, so 0.426 shows 42 and 1.2 shows 100.
    void setFraction(double fraction)
    {
        m_progress->setRange(0, 100);
        m_progress->setValue(qBound(0, int(fraction * 100), 100));
    }

    // The one way out of the dialog. The flag goes up before accept, so that from here on reject
    // and closeEvent pass through to QDialog instead of holding the window open.
    void finish()
    {
        m_done = true;
        accept();
    }

protected:
    void reject() override
    {
        // Escape reaches a QDialog as reject, so swallowing it here keeps the wait on screen until
        // finish has run.
        if (m_done)
            QDialog::reject();
    }
    void closeEvent(QCloseEvent* event) override
    {
        if (m_done)
            QDialog::closeEvent(event);
        else
            event->ignore();
    }

private:
    QProgressBar* m_progress = nullptr;
    bool m_done = false;
};

} // namespace

VideoPreviewChoice VideoPickFlow::choosePreview(const QString& sourcePath, double sourceSizeMb,
                                                const std::optional<VideoCompressionResult>& result, bool shared)
{
    const QString prefix = shared ? QStringLiteral("SHARED ") : QString();
    // No result means the compression gave nothing to compare, so both sizes stay empty and the
    // original is used.
    if (!result) {
        Logger::warning(QStringLiteral("⚠️ %1VIDEO COMPRESSION FAILED: Using original video").arg(prefix));
        return {sourcePath, std::nullopt, std::nullopt};
    }
    const QFileInfo output(result->outputPath);
    // A missing output counts as 0 MB, which would look smaller than any source; the exists test
    // in the next condition is what sends that case to the original.
    const double outputSizeMb = megabytesOf(output.exists() ? output.size() : 0);
    if (!output.exists() || outputSizeMb >= sourceSizeMb) {
        Logger::warning(QStringLiteral("⚠️ %1COMPRESSION MADE VIDEO BIGGER: %2 MB → %3 MB - Using ORIGINAL instead")
                            .arg(prefix, mb(sourceSizeMb), mb(outputSizeMb)));
        // An output of equal size also ends here. Both sizes are the source's, because the file
        // that goes on is the source itself.
        return {sourcePath, sourceSizeMb, sourceSizeMb};
    }
    // The reduction is the share saved: 5 MB down to 2 MB gives (1 - 0.4) * 100, logged as 60.0%.
    Logger::info(QStringLiteral("✅ %1VIDEO COMPRESSED: %2 MB → %3 MB (%4% reduction)")
                     .arg(prefix, mb(sourceSizeMb), mb(outputSizeMb),
                          mb((1.0 - outputSizeMb / sourceSizeMb) * 100.0, 1)));
    return {result->outputPath, sourceSizeMb, outputSizeMb};
}

QCoro::Task<std::optional<QString>> VideoPickFlow::unreadableVideoReason(QString path)
{
    QCoro::Task<std::optional<QString>> check = unplayableVideoReason(path);
    co_return co_await std::move(check);
}

// Path and pointer are taken by value because a coroutine outlives the call that started it;
// references could dangle after the first suspension. The returned choice may name a temporary
// output, and deleting that is then up to the caller.
QCoro::Task<VideoPreviewChoice> VideoPickFlow::compressForPreview(QPointer<QWidget> composer, QString path,
                                                                  double sizeMb, bool shared)
{
    Logger::info(QStringLiteral("🔄 VIDEO COMPRESSION: %1%2 MB > 1 MB, starting compression...")
                     .arg(shared ? QStringLiteral("Shared video ") : QStringLiteral("File size "), mb(sizeMb)));
    // A QPointer, because the dialog is a child of the composer's window and can be destroyed with
    // it during the await. With no composer there is no dialog, and the compression runs unseen.
    QPointer<CompressionDialog> dialog;
    if (composer) {
        dialog = new CompressionDialog(composer->window());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
    }
    // The work stops when the composer goes; the dialog then goes with it.
    auto cancelled = std::make_shared<std::atomic_bool>(false);
    // The connection has no receiver object, so the lambda owns a share of the flag and touches
    // nothing else that could be gone.
    QObject* watch = composer ? static_cast<QObject*>(composer.data()) : nullptr;
    QMetaObject::Connection stop;
    if (watch)
        stop = QObject::connect(watch, &QObject::destroyed, [cancelled] { cancelled->store(true); });
    // The callback may come from a worker thread, while widgets belong to the GUI thread. Invoking
    // through qApp moves the update there, and the dialog is tested at that moment rather than
    // when the fraction was reported.
    auto progress = [dialog](double fraction) {
        QMetaObject::invokeMethod(qApp, [dialog, fraction] {
            if (dialog)
                dialog->setFraction(fraction);
        });
    };
    QCoro::Task<std::optional<VideoCompressionResult>> compression =
        VideoCompressionService::compressVideo(path, sizeMb, progress, cancelled);
    const std::optional<VideoCompressionResult> result = co_await std::move(compression);
    // The flag has no more use once the work has ended, so a later end of the composer no longer
    // triggers the lambda. With no composer the connection is empty and this does nothing.
    QObject::disconnect(stop);
    if (dialog)
        dialog->finish();
    // Runs before the clean-up below, which compares the chosen path with the output's to tell
    // whether the output was dropped.
    VideoPreviewChoice choice = choosePreview(path, sizeMb, result, shared);
    // An output not used (no smaller than the source) is not left behind.
    if (result && result->outputPath != choice.path && AttachmentFile::isTemporaryCopy(result->outputPath))
        QFile::remove(result->outputPath);
    co_return choice;
}

// Every early end either calls a hook or stays silent when the composer is gone. A hook left empty
// is skipped, so callers may set only those they need.
QCoro::Task<void> VideoPickFlow::run(QPointer<QWidget> composer, QString path, bool shared, Hooks hooks)
{
    try {
        const QFileInfo file(path);
        // The throw is caught at the end of this same function, so an unreadable file gives the
        // general failure notice instead of a dialog.
        if (!file.isFile() || !file.isReadable())
            throw std::runtime_error("the file cannot be read");
        const double sizeMb = megabytesOf(file.size());
        Logger::info(QStringLiteral("%1 Size = %2 MB")
                         .arg(shared ? QStringLiteral("📹 SHARED VIDEO:") : QStringLiteral("📹 VIDEO PICKED:"), mb(sizeMb)));
        // The limit itself is allowed: 104857600 bytes pass and one byte more is refused. This
        // comes before the playability check, so an oversized file is never examined further.
        if (file.size() > kVideoLimit) {
            Logger::warning(QStringLiteral("❌ %1VIDEO TOO LARGE: %2 MB exceeds 100 MB limit")
                                .arg(shared ? QStringLiteral("SHARED ") : QString(), mb(sizeMb)));
            if (composer && hooks.showDialog)
                hooks.showDialog(QStringLiteral("Video Too Large"),
                                 QStringLiteral("The %1 video (%2 MB) exceeds the maximum size of 100 MB.\n\n"
                                                "Please select a shorter or lower quality video.")
                                     .arg(shared ? QStringLiteral("shared") : QStringLiteral("selected"), mb(sizeMb, 1)));
            co_return;
        }
        QCoro::Task<std::optional<QString>> check = unreadableVideoReason(path);
        if (const std::optional<QString> reason = co_await std::move(check)) {
            Logger::warning(QStringLiteral("❌ NOT A PLAYABLE VIDEO: ") + *reason);
            // Both texts go into a single arg call, which fills the places in one pass, so a file
            // name that itself contains %2 is left as it is.
            if (composer && hooks.showDialog)
                hooks.showDialog(QStringLiteral("Video Not Supported"),
                                 QStringLiteral("\"%1\" cannot be read as a video (%2).\n\nPlease select another video.")
                                     .arg(file.fileName(), *reason));
            co_return;
        }
        // Without compression the preview gets the source path and no sizes.
        VideoPreviewChoice choice{path, std::nullopt, std::nullopt};
        // A file of exactly 1048576 bytes is not compressed; one byte more is.
        if (file.size() > kCompressionThreshold) {
            QCoro::Task<VideoPreviewChoice> compression = compressForPreview(composer, path, sizeMb, shared);
            choice = co_await std::move(compression);
        } else {
            Logger::info(QStringLiteral("✅ %1VIDEO SIZE OK: %2 MB < 1 MB, no compression needed")
                             .arg(shared ? QStringLiteral("SHARED ") : QString(), mb(sizeMb)));
        }
        // After openPreview this function no longer removes the file, so a compressed temporary
        // passes to the receiver. The path comparison below keeps the user's own video from being
        // deleted when nobody takes the choice.
        if (composer && hooks.openPreview)
            hooks.openPreview(choice);
        else if (choice.path != path && AttachmentFile::isTemporaryCopy(choice.path))
            QFile::remove(choice.path); // the composer went while it compressed
    } catch (const std::exception& error) {
        // The user sees only the general notice; the cause goes to the log.
        const QString text = QString::fromUtf8(error.what());
        if (shared) {
            Logger::error(QStringLiteral("❌ ERROR HANDLING SHARED VIDEO: ") + text);
        } else {
            Logger::error(QStringLiteral("❌ ERROR PICKING VIDEO: ") + text);
            Logger::debug(QStringLiteral("Error picking video: ") + text);
        }
        if (composer && hooks.notice)
            hooks.notice(shared ? QStringLiteral("Failed to process shared video. Please try again.")
                                : QStringLiteral("Failed to select video. Please try again."));
    }
}
