/*
 * Shows one picture full size on a black page and saves a copy of it on request. The constructor
 * builds the bar and the image view and loads the picture; the download button starts
 * saveImageToGallery, which opens a wait dialog and hands over to the coroutine runSave. That one
 * asks for the storage permission, reads and then writes the picture on the file workers, and
 * comes back through finishSave, which ends the wait and shows the outcome. m_saving stays set for
 * that whole span, so a page runs one save at a time.
 */
#include "screens/media/full_image_view.h"

#include "screens/chat/chat_snack_bar.h"
#include "services/media/media_save_service.h"
#include "utils/attempt.h"
#include "utils/failure_text.h"
#include "utils/file_workers.h"
#include "utils/logger.h"
#include "widgets/dark_page_button.h"
#include "widgets/waiting_dialog.h"
#include "widgets/zoomable_image_view.h"

#include <QCoroFuture>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>


FullImageView::FullImageView(QWidget* context, QString imagePath, QString caption, QDateTime createdAt,
                             PictureOrigin origin)
    : OverlayPage(context), m_path(std::move(imagePath)), m_createdAt(std::move(createdAt)), m_origin(origin)
{
    setObjectName(QStringLiteral("full_image_view"));
    setAccessibleName(QStringLiteral("Full image"));
    // The local variable hides the palette() method, so its own initialiser needs this->.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, Qt::white);
    setPalette(palette);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 6, 8, 6);
    QToolButton* back = dark_page::barButton(MediaIcon::Back, QStringLiteral("Back"), this);
    connect(back, &QToolButton::clicked, this, &QWidget::close);
    auto* title = new QLabel(caption, this);
    title->setObjectName(QStringLiteral("full_image_title"));
    title->setStyleSheet(QStringLiteral("color: white; font-size: 16px;"));
    QToolButton* save = dark_page::barButton(MediaIcon::Download, QStringLiteral("Save image"), this);
    connect(save, &QToolButton::clicked, this, &FullImageView::saveImageToGallery);
    bar->addWidget(back);
    bar->addWidget(title, 1);
    bar->addWidget(save);

    m_image = new ZoomableImageView(this);
    // The look is set before load(), so that it is already in place if loading fails at once.
    m_image->setNotFoundLook(ZoomableImageView::NotFoundLook::plain);
    m_image->load(m_path, m_origin);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(bar);
    layout->addWidget(m_image, 1);
    m_snackBar = new ChatSnackBar(this);
}

QString FullImageView::noticeText() const
{
    return m_snackBar->isVisible() ? m_snackBar->text() : QString();
}

void FullImageView::saveImageToGallery()
{
    if (m_saving)
        return;
    m_saving = true;
    auto* dialog = new WaitingDialog(this);
    dialog->setObjectName(QStringLiteral("saving_image_dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    m_savingDialog = dialog;
    dialog->open();
    // The coroutine starts at once and goes on after the Task is dropped. It gets copies and a
    // guarded pointer, because the page may be closed before it ends.
    QCoro::Task<void> saving = runSave(QPointer<FullImageView>(this), m_path, m_createdAt, m_origin);
    Q_UNUSED(saving);
}

QCoro::Task<void> FullImageView::runSave(QPointer<FullImageView> self, QString path, QDateTime createdAt,
                                          PictureOrigin origin)
{
    QString refused;
    try {
        co_await MediaSaveService::requireStoragePermission();
    } catch (...) {
        refused = failureText(std::current_exception());
    }
    if (!refused.isEmpty()) {
        Logger::error(QStringLiteral("❌ Error saving image to gallery: ") + refused);
        if (self)
            self->finishSave(false, QStringLiteral("Failed to save image to gallery"));
        co_return;
    }
    // The page may be gone after any co_await here, so self is tested again before it is used.
    if (!self)
        co_return;
    // The lambda holds plain values and no pointer to the page: it runs on a worker thread, where
    // widgets must not be touched.
    QFuture<Attempt<QByteArray>> reading = QtConcurrent::run(&fileWorkers(), [path, origin] {
        return attempt([&] { return MediaSaveService::readImage(path, origin); });
    });
    const Attempt<QByteArray> read = co_await reading;
    if (read.failed) {
        Logger::error(QStringLiteral("❌ Error saving image to gallery: ") + read.error);
        if (self)
            self->finishSave(false, QStringLiteral("Failed to save image to gallery"));
        co_return;
    }
    // A page closed meanwhile saves nothing.
    if (!self)
        co_return;
    QFuture<Attempt<QString>> writing = QtConcurrent::run(&fileWorkers(), [bytes = read.value, createdAt] {
        return attempt([&] { return MediaSaveService::saveImage(bytes, createdAt); });
    });
    // From here on, closing the page no longer stops the save: the file is still written and a
    // failure still logged, and just the notice is dropped.
    const Attempt<QString> written = co_await writing;
    if (written.failed)
        Logger::error(QStringLiteral("❌ Error saving to downloads: ") + written.error);
    if (!self)
        co_return;
    if (!written.failed)
        self->finishSave(true, QStringLiteral("Image saved to Downloads/") + written.value);
    else
        self->finishSave(false, QStringLiteral("Failed to save image"));
}

// m_saving is cleared before saveFinished goes out, so a slot connected to it can start the next
// save straight away. The dialog deletes itself on close; its QPointer is then null and finish()
// is skipped.
void FullImageView::finishSave(bool ok, const QString& text)
{
    m_saving = false;
    if (m_savingDialog)
        m_savingDialog->finish();
    m_savingDialog = nullptr;
    m_snackBar->showNotice(
        {text, ok ? SnackNotice::Tone::Success : SnackNotice::Tone::Error, ok ? 3000 : 2000, {}, {}});
    emit saveFinished(ok);
}
