#include "widgets/composer/attachment_picker.h"

#include "services/media/attachment_file.h"
#include "utils/logger.h"
#include "widgets/image_picker/picked_image.h"
#include "widgets/message_bubble/document_types.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace {

QString megabytes(qint64 bytes, int decimals)
{
    return QString::number(bytes / double(AttachmentPicker::kMegabyte), 'f', decimals);
}

} // namespace

AttachmentPicker::AttachmentPicker(QWidget* composer, Handlers handlers)
    : QObject(composer), m_composer(composer), m_handlers(std::move(handlers))
{
}

AttachmentPicker::~AttachmentPicker()
{
    closeSheet();
}

void AttachmentPicker::makeSheet(const QString& title, const QList<std::pair<QString, std::function<void()>>>& tiles)
{
    closeSheet();
    if (!m_composer)
        return;
    auto* sheet = new ModalSheet(m_composer, QStringLiteral("attachment_sheet"), ModalSheet::Placement::Bottom,
                                 kSheetMaxWidth);
    const QString name = title.isEmpty() ? QStringLiteral("Attachment options") : title;
    sheet->setAccessibleName(name);
    sheet->panel()->setAccessibleName(name);
    // Goes with the composer: hidden for another conversation, or destroyed.
    sheet->setOwner(m_composer);
    auto* column = new QVBoxLayout(sheet->panel());
    column->setContentsMargins(12, 8, 8, 16);
    column->setSpacing(8);
    column->addLayout(sheetHeader(sheet, title));
    // The tiles evenly spaced across the sheet.
    auto* row = new QHBoxLayout;
    column->addLayout(row);
    row->addStretch(1);
    for (const auto& [label, run] : tiles) {
        row->addWidget(sheetTile(sheet, label, run));
        row->addStretch(1);
    }
    connect(sheet, &ModalSheet::dismissed, this, [this, sheet] {
        if (m_sheet == sheet)
            m_sheet = nullptr;
    });
    m_sheet = sheet;
    sheet->present();
}

QLayout* AttachmentPicker::sheetHeader(ModalSheet* sheet, const QString& title)
{
    auto* header = new QHBoxLayout;
    auto* heading = new QLabel(title, sheet->panel());
    heading->setObjectName(QStringLiteral("attachment_sheet_title"));
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    heading->setContentsMargins(4, 0, 0, 0);
    heading->setVisible(!title.isEmpty());
    header->addWidget(heading);
    header->addStretch(1);
    auto* close = new QToolButton(sheet->panel());
    close->setText(QStringLiteral("✕"));
    close->setAccessibleName(QStringLiteral("Close attachment options"));
    close->setAutoRaise(true);
    close->setStyleSheet(QStringLiteral("QToolButton { color: palette(window-text); background: transparent;"
                                        " border: none; font-size: 16px; padding: 4px 8px; }"));
    connect(close, &QToolButton::clicked, this, &AttachmentPicker::closeSheet);
    header->addWidget(close, 0, Qt::AlignTop);
    return header;
}

// A square tile of its symbol over its label ("📷\nPhoto"), named by the label.
QToolButton* AttachmentPicker::sheetTile(ModalSheet* sheet, const QString& label, std::function<void()> run)
{
    auto* tile = new QToolButton(sheet->panel());
    const qsizetype split = label.indexOf(QLatin1Char('\n'));
    tile->setText(label);
    tile->setAccessibleName(split >= 0 ? label.mid(split + 1) : label);
    tile->setMinimumSize(84, 84);
    tile->setToolButtonStyle(Qt::ToolButtonTextOnly);
    connect(tile, &QToolButton::clicked, this, [this, run = std::move(run)] {
        closeSheet();
        run();
    });
    return tile;
}

void AttachmentPicker::closeSheet()
{
    if (ModalSheet* sheet = std::exchange(m_sheet, nullptr))
        sheet->dismiss();
}

void AttachmentPicker::showSheet()
{
    makeSheet(QString(), {
        {QStringLiteral("📷\nPhoto"), [this] {
             makeSheet(QStringLiteral("Select Photo"), {{QStringLiteral("📸\nCamera"), [this] {
                                 // A desktop offers no camera to take a photo with.
                                 Logger::info(QStringLiteral("Error picking image: no camera on this device"));
                                 if (m_handlers.notice)
                                     m_handlers.notice(QStringLiteral("Failed to select image. Please try again."));
                             }},
                            {QStringLiteral("🖼\nGallery"), [this] { pickImage(); }}});
         }},
        {QStringLiteral("🎬\nVideo"), [this] {
             makeSheet(QStringLiteral("Select Video"), {{QStringLiteral("🎥\nRecord"), [this] {
                                 Logger::info(QStringLiteral("Error picking video: no camera on this device"));
                                 if (m_handlers.notice)
                                     m_handlers.notice(QStringLiteral("Failed to select video. Please try again."));
                             }},
                            {QStringLiteral("🎞\nGallery"), [this] { pickVideo(); }}});
         }},
        {QStringLiteral("📄\nDocument"), [this] { pickDocument(); }},
    });
}

// Not modal with a loop of its own, so the running program stays drivable.
void AttachmentPicker::chooseFile(const QString& title, const QString& filter, std::function<void(QString)> chosen)
{
    if (!m_composer)
        return;
    auto* dialog = new QFileDialog(m_composer->window(), title,
                                   QStandardPaths::writableLocation(QStandardPaths::PicturesLocation), filter);
    dialog->setObjectName(QStringLiteral("attachment_file_dialog"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [chosen](const QString& path) {
        if (!path.isEmpty())
            chosen(path);
    });
    dialog->open();
}

void AttachmentPicker::pickImage()
{
    chooseFile(QStringLiteral("Select Photo"),
               QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp);;All files (*)"),
               [this](const QString& path) { handleImage(path, false); });
}

void AttachmentPicker::pickVideo()
{
    chooseFile(QStringLiteral("Select Video"), QStringLiteral("Videos (*.mp4 *.mov *.m4v *.webm *.mkv *.avi)"),
               [this](const QString& path) { handleVideo(path, false); });
}

void AttachmentPicker::pickDocument()
{
    chooseFile(QStringLiteral("Select Document"), QString(), [this](const QString& path) {
        const QString name = QFileInfo(path).fileName();
        handleDocument(path, name, document_types::mimeForFileName(name), false);
    });
}

void AttachmentPicker::tooLarge(const QString& title, const QString& body)
{
    if (!m_composer)
        return;
    auto* box = new QMessageBox(QMessageBox::Warning, title, body, QMessageBox::Ok, m_composer->window());
    box->setObjectName(QStringLiteral("attachment_too_large"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

bool AttachmentPicker::stillReadable(const QString& path)
{
    const QFileInfo file(path);
    if (file.isFile() && file.isReadable())
        return true;
    Logger::warning(QStringLiteral("⚠️ Picked file is no longer readable: ") + path);
    if (m_handlers.notice)
        m_handlers.notice(QStringLiteral("The file \"%1\" can no longer be read, so nothing was sent.").arg(file.fileName()));
    return false;
}

void AttachmentPicker::failWith(const QString& line, const QString& reason, const QString& text)
{
    if (line.startsWith(QStringLiteral("❌")))
        Logger::error(line + reason);
    else
        Logger::debug(line + reason);
    if (m_handlers.notice)
        m_handlers.notice(text);
}

void AttachmentPicker::handleImage(const QString& path, bool shared)
{
    if (shared && !QFileInfo(path).isReadable()) {
        failWith(QStringLiteral("❌ Error handling shared image: "), QStringLiteral("the file cannot be read: ") + path,
                 QStringLiteral("Failed to process shared image. Please try again."));
        return;
    }
    if (!stillReadable(path))
        return;
    if (shared) {
        // A shared picture arrives as our re-encoded copy, which is ours to
        // remove when it is not sent.
        previewImage(path, true, AttachmentFile::isTemporaryCopy(path));
        return;
    }
    fitPickedImage(QPointer<AttachmentPicker>(this), path);
}

QCoro::Task<void> AttachmentPicker::fitPickedImage(QPointer<AttachmentPicker> self, QString path)
{
    // A copy of our own, so the picked file is never changed or removed.
    QCoro::Task<FittedCopy> fitting = fitIntoTemporaryFile(path, kPickedImageSide, kPickedImageQuality);
    const FittedCopy copy = co_await std::move(fitting);
    if (!self) {
        QFile::remove(copy.path);
        co_return;
    }
    if (!copy.ok()) {
        Logger::debug(QStringLiteral("Error picking image: ") + copy.error);
        if (self->m_handlers.notice)
            self->m_handlers.notice(QStringLiteral("Failed to select image. Please try again."));
        co_return;
    }
    emit self->pickedImageFitted(copy.path);
    self->previewImage(copy.path, false, true);
}

void AttachmentPicker::previewImage(const QString& path, bool shared, bool ownedCopy)
{
    const qint64 size = QFileInfo(path).size();
    Logger::info(QStringLiteral("%1 Size = %2 MB")
                     .arg(shared ? QStringLiteral("📤 SHARED IMAGE:") : QStringLiteral("📷 IMAGE PICKED:"), megabytes(size, 2)));
    if (size > kImageLimit) {
        if (ownedCopy)
            QFile::remove(path);
        Logger::warning(QStringLiteral("%1 %2 MB exceeds 10 MB limit")
                            .arg(shared ? QStringLiteral("❌ SHARED IMAGE TOO LARGE:") : QStringLiteral("❌ IMAGE TOO LARGE:"),
                                 megabytes(size, 2)));
        tooLarge(QStringLiteral("Image Too Large"),
                 QStringLiteral("The %1 image (%2 MB) exceeds the maximum size of 10 MB.\n\n%3")
                     .arg(shared ? QStringLiteral("shared") : QStringLiteral("selected"), megabytes(size, 1),
                          shared ? QStringLiteral("Please select a smaller image.")
                                 : QStringLiteral("Please select a smaller image or use the camera to take a new photo.")));
        return;
    }
    if (!m_composer) {
        if (ownedCopy)
            QFile::remove(path);
        return;
    }
    if (!shared)
        m_composer->setFocus(); // the text field gives its focus up
    QWidget* preview = m_handlers.previews.image
        ? m_handlers.previews.image(m_composer, path, [self = QPointer<AttachmentPicker>(this)](QString chosen) {
              if (self && self->stillReadable(chosen) && self->m_handlers.sendImage)
                  self->m_handlers.sendImage(chosen);
          })
        : nullptr;
    if (!preview) {
        if (ownedCopy)
            QFile::remove(path);
        return;
    }
    if (ownedCopy)
        removeWhenClosedUnsent(preview, path);
}

void AttachmentPicker::removeWhenClosedUnsent(QWidget* preview, const QString& path)
{
    // The message keeps a copy that is sent; one closed unsent goes.
    auto sent = std::make_shared<bool>(false);
    if (auto* send = preview->findChild<QPushButton*>(QStringLiteral("preview_send")))
        connect(send, &QPushButton::clicked, preview, [sent] { *sent = true; });
    connect(preview, &QObject::destroyed, [path, sent] {
        if (!*sent)
            QFile::remove(path);
    });
}

void AttachmentPicker::handleVideo(const QString& path, bool shared)
{
    if (!stillReadable(path))
        return;
    if (m_composer && !shared)
        m_composer->setFocus(); // the text field gives its focus up
    const QPointer<AttachmentPicker> self(this);
    VideoPickFlow::Hooks hooks;
    hooks.showDialog = [self](QString title, QString body) {
        if (self)
            self->tooLarge(title, body);
    };
    hooks.notice = [self](QString text) {
        if (self && self->m_handlers.notice)
            self->m_handlers.notice(text);
    };
    hooks.openPreview = [self](VideoPreviewChoice choice) {
        // A compressed copy is ours: it goes unless it is sent.
        const QString path = choice.path;
        const bool ownedCopy = AttachmentFile::isTemporaryCopy(path);
        QWidget* preview = nullptr;
        if (self && self->m_composer && self->m_handlers.previews.video)
            preview = self->m_handlers.previews.video(self->m_composer, std::move(choice), [self](QString chosen) {
                if (self && self->stillReadable(chosen) && self->m_handlers.sendVideo)
                    self->m_handlers.sendVideo(chosen);
            });
        if (ownedCopy && preview && self)
            self->removeWhenClosedUnsent(preview, path);
        else if (ownedCopy && !preview)
            QFile::remove(path);
    };
    VideoPickFlow::run(m_composer, path, shared, std::move(hooks));
}

void AttachmentPicker::handleDocument(const QString& path, const QString& fileName, const QString& mimeType,
                                      bool shared)
{
    if (!shared && !(QFileInfo(path).isFile() && QFileInfo(path).isReadable())) {
        failWith(QStringLiteral("Error picking document: "), QStringLiteral("the file cannot be read: ") + path,
                 QStringLiteral("Failed to select document. Please try again."));
        return;
    }
    if (!stillReadable(path))
        return;
    const qint64 size = QFileInfo(path).size();
    if (!shared) {
        Logger::info(QStringLiteral("📄 DOCUMENT PICKED: Size = %1 MB").arg(megabytes(size, 2)));
        if (size > kDocumentLimit) {
            Logger::warning(QStringLiteral("❌ DOCUMENT TOO LARGE: %1 MB exceeds 10 MB limit").arg(megabytes(size, 2)));
            tooLarge(QStringLiteral("Document Too Large"),
                     QStringLiteral("The selected document (%1 MB) exceeds the maximum size of 10 MB.\n\n"
                                    "Please select a smaller file.")
                         .arg(megabytes(size, 1)));
            return;
        }
    }
    if (!m_composer || !m_handlers.previews.document)
        return;
    m_handlers.previews.document(
        m_composer, path, fileName, mimeType, size,
        [self = QPointer<AttachmentPicker>(this)](QString chosen, QString name, QString mime) {
            if (self && self->stillReadable(chosen) && self->m_handlers.sendDocument)
                self->m_handlers.sendDocument(chosen, name, mime);
        });
}
