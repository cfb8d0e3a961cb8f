/*
 * Takes a picture, video or document from a tile, a file dialog, the camera or a share to its
 * preview, and from there to the composer's send handlers. A tile closes its sheet and then opens
 * a sub-sheet, a dialog or the capture page; the resulting path goes to the handler for its kind,
 * which checks it and opens the preview. Dialogs and image fitting are coroutines that can outlast
 * the picker, so they hold a QPointer and test it after each wait. Temporary copies are tracked
 * along the way and removed unless they are sent.
 */
#include "widgets/composer/attachment_picker.h"

#include "services/media/attachment_file.h"
#include "widgets/composer/camera_capture_page.h"
#include "theme/app_theme.h"
#include "utils/logger.h"
#include "widgets/image_picker/picked_image.h"
#include "widgets/message_bubble/document_types.h"
#include "platform/file_selection.h"
#include "platform/platform_registry.h"
#include "utils/unhandled_errors.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>
#include <utility>

namespace {

constexpr int kTileSide = 88;
constexpr int kTileIcon = 32;

// The tile of an attachment sheet: a rounded square filled with the theme's
// container colour (a little stronger under the pointer or the keyboard), the
// symbol centred in its upper part and the label under it.
class SheetTileButton final : public QToolButton {
public:
    SheetTileButton(LineIcon icon, QString note, QWidget* parent)
        : QToolButton(parent), m_icon(icon), m_note(std::move(note))
    {
        // The side is fixed because paintEvent places the symbol, label and note at offsets worked
        // out for an 88 pixel square.
        setFixedSize(kTileSide, kTileSide);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        // Has the tile repainted when the pointer enters or leaves; the fill depends on
        // underMouse.
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppColorScheme colors = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Inset by one pixel, because the 2 pixel focus outline is centred on the edge of the box
        // and its outer half would otherwise be cut off.
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        const bool lifted = isEnabled() && (underMouse() || isDown());
        painter.setPen(hasFocus() ? QPen(colors.onSurface, 2) : Qt::NoPen);
        painter.setBrush(lifted ? colors.surfaceContainerHighest : colors.surfaceContainer);
        painter.drawRoundedRect(box, 16, 16);
        // A tile that cannot work is drawn faint, its note under its label.
        const QColor ink = isEnabled() ? colors.onSurface : colors.outline;
        // The symbol moves up to make room for a note. Without one it spans 14 to 46 and the label
        // 50 to 68; with one the symbol spans 8 to 40, the label 44 to 62 and the note 62 to 76,
        // still inside the 88 pixel tile.
        const int top = m_note.isEmpty() ? 14 : 8;
        const QRectF symbol((width() - kTileIcon) / 2.0, top, kTileIcon, kTileIcon);
        paintLineIcon(painter, m_icon, symbol, ink);
        QFont font = this->font();
        font.setPixelSize(13);
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(QRectF(0, symbol.bottom() + 4, width(), 18), Qt::AlignHCenter | Qt::AlignTop, text());
        if (!m_note.isEmpty()) {
            font.setPixelSize(10);
            painter.setFont(font);
            painter.drawText(QRectF(2, symbol.bottom() + 22, width() - 4, 14), Qt::AlignHCenter | Qt::AlignTop, m_note);
        }
    }

private:
    LineIcon m_icon;
    QString m_note;
};

// For messages and log lines; the limits compare bytes. Dividing by a double keeps the fraction,
// so 1572864 bytes with one decimal give "1.5".
QString megabytes(qint64 bytes, int decimals)
{
    return QString::number(bytes / double(AttachmentPicker::kMegabyte), 'f', decimals);
}

} // namespace

// The composer is also the QObject parent, so it deletes the picker with itself. m_composer is a
// QPointer, and the flows test it before they use the composer.
AttachmentPicker::AttachmentPicker(QWidget* composer, Handlers handlers)
    : QObject(composer), m_composer(composer), m_handlers(std::move(handlers))
{
}

AttachmentPicker::~AttachmentPicker()
{
    closeSheet();
}

void AttachmentPicker::makeSheet(const QString& title, const QList<SheetTile>& tiles)
{
    // One sheet at a time: a sub-sheet replaces the sheet before it.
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
    // A stretch before the first tile and one after each, so three tiles share the free width in
    // four equal parts.
    row->addStretch(1);
    for (const SheetTile& tile : tiles) {
        row->addWidget(sheetTile(sheet, tile));
        row->addStretch(1);
    }
    // The sheet is compared because its signal may come after another sheet has taken its place;
    // clearing m_sheet then would leave the newer one out of closeSheet's reach.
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
    // An untitled sheet hides the heading, and the stretch after it still pushes the close button
    // to the right edge.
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

// A rounded square in the theme's container colour: its drawn symbol over its
// label, named by the label.
QToolButton* AttachmentPicker::sheetTile(ModalSheet* sheet, const SheetTile& option)
{
    auto* tile = new SheetTileButton(option.icon, option.note, sheet->panel());
    tile->setText(option.label);
    tile->setAccessibleName(option.label);
    if (!option.note.isEmpty()) {
        tile->setAccessibleDescription(option.note);
        tile->setToolTip(option.note);
    }
    tile->setEnabled(option.enabled);
    // run is copied into the connection, since option refers to a list that is gone by the time of
    // the click. The sheet closes first because run may open the next one, which closeSheet would
    // then dismiss instead.
    connect(tile, &QToolButton::clicked, this, [this, run = option.run] {
        closeSheet();
        run();
    });
    return tile;
}

void AttachmentPicker::closeSheet()
{
    // m_sheet is emptied before dismiss, so the dismissed handler finds nothing to clear and a
    // second call does nothing.
    if (ModalSheet* sheet = std::exchange(m_sheet, nullptr))
        sheet->dismiss();
}

// The sub-sheets are built inside the tiles' actions, at the click and not with the first sheet.
// That is what makes cameraTile look for a camera at the moment its tile is about to be shown.
void AttachmentPicker::showSheet()
{
    makeSheet(QString(), {
        {LineIcon::Camera, QStringLiteral("Photo"), [this] {
             makeSheet(QStringLiteral("Select Photo"),
                       {cameraTile(LineIcon::Camera, QStringLiteral("Camera"), CameraService::Mode::Photo),
                        {LineIcon::Photo, QStringLiteral("Gallery"), [this] { pickImage(); }}});
         }},
        {LineIcon::VideoCamera, QStringLiteral("Video"), [this] {
             makeSheet(QStringLiteral("Select Video"),
                       {cameraTile(LineIcon::VideoCamera, QStringLiteral("Record"), CameraService::Mode::Video),
                        {LineIcon::Film, QStringLiteral("Gallery"), [this] { pickVideo(); }}});
         }},
        {LineIcon::PaperClip, QStringLiteral("Document"), [this] { pickDocument(); }},
    });
}

AttachmentPicker::SheetTile AttachmentPicker::cameraTile(LineIcon icon, const QString& label, CameraService::Mode mode)
{
    // Asked when the sheet opens, so a camera plugged in since counts.
    if (!CameraService::hasCamera())
        return {icon, label, {}, QStringLiteral("No camera found"), false};
    // The disabled tile above has an empty run, which a click would fail to call; it relies on
    // enabled being false. This one gets a real action.
    return {icon, label, [this, mode] { takeWithCamera(mode); }};
}

void AttachmentPicker::takeWithCamera(CameraService::Mode mode)
{
    if (!m_composer)
        return;
    const bool photo = mode == CameraService::Mode::Photo;
    std::unique_ptr<yorv::platform::CameraCapture> capture;
    // Opening the camera can throw. The failure ends here as a log line and a notice, before any
    // page is created.
    try {
        capture = CameraService::createCapture(mode);
    } catch (const std::exception& error) {
        failWith(photo ? QStringLiteral("Error picking image: ") : QStringLiteral("Error picking video: "),
                 QString::fromUtf8(error.what()),
                 photo ? QStringLiteral("Failed to select image. Please try again.")
                       : QStringLiteral("Failed to select video. Please try again."));
        return;
    }
    auto* page = new CameraCapturePage(mode, std::move(capture), m_composer->window());
    // A photo goes straight to the fitting step, with removal of its source switched on, and not
    // through handleImage, which would keep the source. A video takes the same path as one picked
    // from disk.
    connect(page, &CameraCapturePage::captured, this, [this, photo](const QString& path) {
        // The camera's file is ours: the same way as a picked file, then gone.
        if (photo)
            fitPickedImage(QPointer<AttachmentPicker>(this), path, true);
        else
            handleVideo(path, false);
    });
    page->open();
}

// Starts the dialog and returns without waiting for the choice; the result arrives later through
// chosen. The dialog is offered the pictures folder as its starting place for all three kinds,
// documents included.
void AttachmentPicker::chooseFile(FileDialog dialog, const QString& title, const QString& filter,
                                  PickFailure failure, std::function<void(QString)> chosen)
{
    if (!m_composer)
        return;
    yorv::platform::FileChoice choice{title, QStandardPaths::writableLocation(QStandardPaths::PicturesLocation), filter,
                                      QStringLiteral("attachment_file_dialog")};
    UnhandledErrors::launch(runFileDialog(QPointer<AttachmentPicker>(this), dialog, std::move(choice),
                                          std::move(failure), std::move(chosen)));
}

// Static, with its parameters taken by value, so that they live in the coroutine's frame while the
// dialog is open. A reference to a caller's string would be dead after the first co_await, and a
// member coroutine would hold a bare this.
QCoro::Task<void> AttachmentPicker::runFileDialog(QPointer<AttachmentPicker> self, FileDialog dialog,
                                                  yorv::platform::FileChoice choice, PickFailure failure,
                                                  std::function<void(QString)> chosen)
{
    auto& registry = yorv::platform::PlatformRegistry::instance();
    const auto selection = registry.get<yorv::platform::FileSelection>();
    const auto picker = registry.get<yorv::platform::FilePicker>();
    // Just the service for the requested dialog has to be registered: a missing FilePicker does
    // not stop a picture from being chosen.
    const bool available = dialog == FileDialog::anyFile ? picker != nullptr : selection != nullptr;
    // A missing service is reported to the user, while a composer that has gone ends the flow
    // silently.
    if (!available || !self->m_composer) {
        if (!available)
            self->failWith(failure.line, QStringLiteral("no file dialog on this system"), failure.text);
        co_return;
    }
    QWidget* parent = self->m_composer->window();
    std::optional<QString> path;
    if (dialog == FileDialog::anyFile)
        path = co_await picker->pickFile(parent, std::move(choice));
    else
        path = co_await selection->openFile(parent, std::move(choice));
    // The callbacks given by the pick methods capture a bare this, so self must be tested before
    // chosen is called. Without a path nothing follows and nothing is said.
    if (self && path)
        chosen(*path);
}

void AttachmentPicker::pickImage()
{
    chooseFile(FileDialog::selection, QStringLiteral("Select Photo"),
               QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp);;All files (*)"),
               {QStringLiteral("Error picking image: "), QStringLiteral("Failed to select image. Please try again.")},
               [this](const QString& path) { handleImage(path, false); });
}

void AttachmentPicker::pickVideo()
{
    // The "❌" at the start of the failure line makes failWith log it as an error; the picture and
    // document flows begin without it and log at debug level.
    chooseFile(FileDialog::selection, QStringLiteral("Select Video"),
               QStringLiteral("Videos (*.mp4 *.mov *.m4v *.webm *.mkv *.avi)"),
               {QStringLiteral("❌ ERROR PICKING VIDEO: "), QStringLiteral("Failed to select video. Please try again.")},
               [this](const QString& path) { handleVideo(path, false); });
}

void AttachmentPicker::pickDocument()
{
    chooseFile(FileDialog::anyFile, QStringLiteral("Select Document"), QString(),
               {QStringLiteral("Error picking document: "), QStringLiteral("Failed to select document. Please try again.")},
               [this](const QString& path) {
                   // The type is taken from the file name, not from the content.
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
    // open returns at once, so the calling flow is not held up until the user answers; the box
    // deletes itself on closing.
    box->open();
}

// Asked when a file comes in and again when a preview sends, since the file can vanish while the
// preview is open. A folder fails too, because isFile is tested as well as isReadable.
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
    // An unreadable shared picture gets its own message here and returns before stillReadable
    // could add a second notice. A readable folder passes this test and is stopped by the next
    // one.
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
    fitPickedImage(QPointer<AttachmentPicker>(this), path, false);
}

// The path is a value because the caller's string may be gone when the fitting ends. The order
// after the wait matters: the source is removed first, whether or not the fitting worked, then the
// picker is tested, and after that its members are used.
QCoro::Task<void> AttachmentPicker::fitPickedImage(QPointer<AttachmentPicker> self, QString path, bool removeSource)
{
    // A copy of our own, so the picked file is never changed or removed.
    QCoro::Task<FittedCopy> fitting = fitIntoTemporaryFile(path, kPickedImageSide, kPickedImageQuality);
    const FittedCopy copy = co_await std::move(fitting);
    if (removeSource)
        QFile::remove(path);
    // With the picker gone nobody can preview the copy or remove it later, so it is removed here.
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
    // Not shared, but owned: from here previewImage is responsible for removing the copy.
    self->previewImage(copy.path, false, true);
}

// Each early return removes an owned copy first, and a preview that opens passes that duty to
// removeWhenClosedUnsent. A new return path has to do the same, or the copy stays on disk.
void AttachmentPicker::previewImage(const QString& path, bool shared, bool ownedCopy)
{
    const qint64 size = QFileInfo(path).size();
    Logger::info(QStringLiteral("%1 Size = %2 MB")
                     .arg(shared ? QStringLiteral("📤 SHARED IMAGE:") : QStringLiteral("📷 IMAGE PICKED:"), megabytes(size, 2)));
    // Exactly 10485760 bytes still pass. A file of 12582912 bytes is refused, logged as "12.00"
    // and shown to the user as "12.0".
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
    // The callback runs when the user sends, perhaps after the picker has gone, hence the
    // QPointer. The path it receives is the one the preview hands back, and that one is checked
    // again before sending.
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

// Needs a preview whose send button is a QPushButton named "preview_send" and already exists.
// Without it sent stays false, and the file is removed on closing even if it was sent. The flag is
// shared because both connections need it and outlive this call.
void AttachmentPicker::removeWhenClosedUnsent(QWidget* preview, const QString& path)
{
    // The message keeps a copy that is sent; one closed unsent goes.
    auto sent = std::make_shared<bool>(false);
    if (auto* send = preview->findChild<QPushButton*>(QStringLiteral("preview_send")))
        connect(send, &QPushButton::clicked, preview, [sent] { *sent = true; });
    // Tied to the preview and not to the picker, so the copy is still removed when the picker goes
    // first.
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
    // The hooks may be called after this method has returned, so they hold a QPointer and test it
    // instead of capturing this.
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
        // Path and ownership are read before choice is moved into the preview handler; afterwards
        // its path could be empty. A video that is not a temporary copy is left on disk in either
        // case.
        const bool ownedCopy = AttachmentFile::isTemporaryCopy(path);
        QWidget* preview = nullptr;
        if (self && self->m_composer && self->m_handlers.previews.video)
            preview = self->m_handlers.previews.video(self->m_composer, std::move(choice), [self](QString chosen) {
                if (self && self->stillReadable(chosen) && self->m_handlers.sendVideo)
                    self->m_handlers.sendVideo(chosen);
            });
        // A preview that opened removes the copy when it closes unsent. If none opened, because
        // the picker, the composer or the handler is missing, the copy is removed at once.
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
    // A picked file that cannot be read gets the picking message. A shared one skips this and is
    // reported by stillReadable, so one bad file gives one notice.
    if (!shared && !(QFileInfo(path).isFile() && QFileInfo(path).isReadable())) {
        failWith(QStringLiteral("Error picking document: "), QStringLiteral("the file cannot be read: ") + path,
                 QStringLiteral("Failed to select document. Please try again."));
        return;
    }
    if (!stillReadable(path))
        return;
    const qint64 size = QFileInfo(path).size();
    // The size line in the log and the 10 MB limit apply to picked documents; a shared one goes on
    // to the preview at any size, which is passed along.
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
    // The preview gets the user's own file, not a copy, so nothing is removed afterwards. What is
    // sent is the path, name and type the preview hands back, which need not be those given to it.
    m_handlers.previews.document(
        m_composer, path, fileName, mimeType, size,
        [self = QPointer<AttachmentPicker>(this)](QString chosen, QString name, QString mime) {
            if (self && self->stillReadable(chosen) && self->m_handlers.sendDocument)
                self->m_handlers.sendDocument(chosen, name, mime);
        });
}
