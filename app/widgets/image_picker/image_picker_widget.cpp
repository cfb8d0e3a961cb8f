/*
 * Shows a round picture field and runs the picks behind it. A click or key opens the sheet, the
 * sheet's choice starts a coroutine that fetches a path, and the file is prepared before the field
 * takes it over. Loads, prepared picks and removals all raise m_loadGeneration, and a coroutine
 * that resumes to find another number drops its result, so the latest one wins. The widget may be
 * deleted during a wait, so its coroutines check a QPointer before they touch members again. The
 * owner hears of picks and removals through the callback, while the decode of the initial image
 * only emits pictureChanged.
 */
#include "widgets/image_picker/image_picker_widget.h"

#include "platform/file_selection.h"
#include "platform/platform_registry.h"
#include "services/media/camera_service.h"
#include "utils/image_file_loader.h"
#include "widgets/composer/camera_capture_page.h"
#include "widgets/image_picker/image_picker_sheet.h"
#include "widgets/image_picker/line_icons.h"
#include "widgets/image_picker/message_bar.h"

#include <QCoroSignal>
#include <QFile>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>

#include <stdexcept>

namespace {

constexpr std::chrono::milliseconds kFailureShown{4000};
const QColor kErrorColour = kErrorRed;

// Pictures only: every format the image codec reads (a file named like a
// picture that is none is still refused once it is read).
QString pictureFilter()
{
    // With the formats "jpg" and "png" the result is "Images (*.jpg *.png)", the form in which
    // Qt's file dialogs take a name and its patterns.
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        patterns.append(QStringLiteral("*.") + QString::fromLatin1(format));
    return QStringLiteral("Images (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

} // namespace


ImagePickerWidget::ImagePickerWidget(SelectionCallback onImageSelected, std::optional<QString> initialImage, int size,
                                     QWidget* parent)
    : QWidget(parent)
    , m_onImageSelected(std::move(onImageSelected))
    , m_pick(&ImagePickerWidget::platformPick)
    , m_size(size)
    , m_file(std::move(initialImage))
{
    setObjectName(QStringLiteral("image_picker"));
    setFixedSize(size, size);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    refreshAccessibility();
    // The task is not awaited: the decode goes on from the event loop after the constructor has
    // returned. Until then m_file is set while m_image is still null, so the placeholder shows.
    if (m_file)
        loadShown(*m_file);
}

namespace {

// The camera's page, as the composer opens it: its photo, or none when the
// page closes without one. Throws when the camera cannot be used at all.
QCoro::Task<std::optional<QString>> takePhoto(QWidget* parent)
{
    using Mode = yorv::platform::CameraCapture::Mode;
    std::unique_ptr<yorv::platform::CameraCapture> capture = CameraService::createCapture(Mode::Photo);
    if (!capture)
        throw std::runtime_error("No camera found");
    // The carrier lives in this coroutine's frame and is the receiver of both connections, so they
    // end with the pick. After a photo, the page's later destruction finds nobody left to answer.
    auto carrier = std::make_unique<PickedFileCarrier>();
    PickedFileCarrier* answer = carrier.get();
    auto* page = new CameraCapturePage(Mode::Photo, std::move(capture), parent);
    // Queued: the page finishes closing before the pick goes on.
    QObject::connect(page, &CameraCapturePage::captured, answer, &PickedFileCarrier::done, Qt::QueuedConnection);
    // Closing without a photo is noticed only through the page's destruction, which becomes an
    // empty answer. Without this connection the wait below would not end in that case.
    QObject::connect(
        page, &QObject::destroyed, answer, [answer] { emit answer->done(QString()); }, Qt::QueuedConnection);
    page->open();
    const std::optional<QString> path = co_await qCoro(answer, &PickedFileCarrier::done);
    if (!path || path->isEmpty())
        co_return std::nullopt;
    co_return *path;
}

} // namespace

// An exception thrown here surfaces at the co_await in pickImage, which shows its text. A
// cancelled pick is no failure: it returns no path and leaves the field unchanged.
QCoro::Task<std::optional<QString>> ImagePickerWidget::platformPick(QWidget* parent, ImageSource source)
{
    if (source == ImageSource::Camera) {
        QCoro::Task<std::optional<QString>> taking = takePhoto(parent);
        co_return co_await std::move(taking);
    }
    const auto selection = yorv::platform::PlatformRegistry::instance().get<yorv::platform::FileSelection>();
    if (!selection)
        throw std::runtime_error("No file dialog is available on this computer");
    yorv::platform::FileChoice choice{QStringLiteral("Choose from Gallery"),
                                      QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                                      pictureFilter(), QStringLiteral("image_file_dialog")};
    std::optional<QString> path = co_await selection->openFile(parent, std::move(choice));
    co_return path;
}

int ImagePickerWidget::decodeSide() const
{
    // The side in device pixels, rounded up so that the decoded picture is not short of a pixel: a
    // field of 160 at a ratio of 1.5 needs 240, one of 33 at 1.25 needs 42 (41.25).
    return qCeil(m_size * devicePixelRatioF());
}

void ImagePickerWidget::openSheet()
{
    if (m_sheet)
        return;
    // Removal is offered for any shown file, even one that did not decode, since m_file and not
    // m_image decides.
    m_sheet = new ImagePickerSheet(window(), m_file.has_value());
    // The field is small: the sheet spans the window, and goes with the field's screen.
    m_sheet->setOwner(this, ModalSheet::OwnerPlacement::AcrossWindow);
    // A closed sheet is gone for this field even before it is deleted.
    connect(m_sheet, &ImagePickerSheet::dismissed, this, [this] { m_sheet = nullptr; });
    connect(m_sheet, &ImagePickerSheet::chosen, this, [this](ImagePickerSheet::Choice choice) {
        // Cleared before the choice is carried out, so the field can open a new sheet while a pick
        // is still waiting.
        m_sheet = nullptr;
        switch (choice) {
        case ImagePickerSheet::Choice::TakePhoto: pickImage(ImageSource::Camera); break;
        case ImagePickerSheet::Choice::ChooseFromGallery: pickImage(ImageSource::Gallery); break;
        case ImagePickerSheet::Choice::RemovePhoto: removePhoto(); break;
        }
    });
    m_sheet->show();
    m_sheet->raise();
    m_sheet->setFocus();
}

QCoro::Task<void> ImagePickerWidget::pickImage(ImageSource source)
{
    QPointer<ImagePickerWidget> self(this);
    // A copy in the coroutine's frame: it outlives the wait even when setPickFunction replaces the
    // member or the widget is deleted, which matters for a lambda coroutine that uses its captures
    // after resuming.
    const PickFunction pick = m_pick;
    QWidget* parent = window();
    std::optional<QString> path;
    // The error is only noted in the handler and reported further down, once it is known that the
    // widget still exists.
    QString failure;
    try {
        path = co_await pick(parent, source);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        reportFailure(failure);
        co_return;
    }
    if (!path)
        co_return;
    // Only a file that decodes within the limits is taken, as a fitted copy.
    const int side = decodeSide();
    // Taken only now that there is a path, so a cancelled dialog does not disturb a load under
    // way. If this pick gets 5 and a later one 6, this one finds 6 after its wait and gives up.
    const quint64 generation = ++m_loadGeneration;
    const PreparedPick prepared = co_await preparePick(*path, kPickMaxSide, kPickQuality, side);
    // The camera's file is ours: only its fitted copy is kept.
    if (source == ImageSource::Camera)
        QFile::remove(*path);
    // Comes after the removal above, so the camera's file goes even when the field is gone or a
    // newer load has taken over.
    if (!self || generation != m_loadGeneration)
        co_return;
    // A refused file leaves m_file, m_picked and m_image as they were.
    if (!prepared.ok()) {
        reportFailure(prepared.error);
        co_return;
    }
    m_loading = false;
    // Replaces this widget's share in the former pick. The path and the preview below are read
    // from the new one.
    m_picked = prepared.image;
    m_file = m_picked->path();
    m_image = m_picked->preview();
    refreshAccessibility();
    update();
    // Listeners are told last, when file, picture and description already agree.
    emit pictureChanged();
    if (m_onImageSelected)
        m_onImageSelected(m_file);
}

void ImagePickerWidget::removePhoto()
{
    // Makes a decode or preparation under way drop its result, which would otherwise bring a
    // picture back after the removal. A pick still waiting for its path takes its number later and
    // is not affected.
    ++m_loadGeneration;
    m_loading = false;
    m_file.reset();
    m_picked.reset();
    m_image = QImage();
    refreshAccessibility();
    update();
    emit pictureChanged();
    if (m_onImageSelected)
        m_onImageSelected(std::nullopt);
}

// Decodes the file that m_file already names, so only the picture changes and the selection
// callback is not called. The path is taken by value because the coroutine needs it beyond the
// caller's expression.
QCoro::Task<void> ImagePickerWidget::loadShown(QString path)
{
    QPointer<ImagePickerWidget> self(this);
    const quint64 generation = ++m_loadGeneration;
    const int side = decodeSide();
    m_loading = true;
    const LoadedImage loaded = co_await ImageFileLoader::load(path, side);
    if (!self || generation != m_loadGeneration)
        co_return;
    m_loading = false;
    // A file that does not decode keeps its place; the placeholder shows.
    m_image = loaded.image;
    refreshAccessibility();
    update();
    emit pictureChanged();
}

void ImagePickerWidget::reportFailure(const QString& error)
{
    MessageBar::post(this, QStringLiteral("Failed to select image: ") + error, kErrorColour, kFailureShown);
}

void ImagePickerWidget::refreshAccessibility()
{
    setAccessibleName(QStringLiteral("Profile picture"));
    // Follows the decoded picture, not the file, so it has to be refreshed after each change of
    // m_image. A file that does not decode is described as "Add photo", matching the placeholder.
    setAccessibleDescription(m_image.isNull() ? QStringLiteral("Add photo")
                                              : QStringLiteral("A picture is chosen. Activate to change or remove it."));
}

void ImagePickerWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // One pixel in from the edge, because the focus ring is 2 wide and half of it falls outside
    // the circle.
    const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath clip;
    clip.addEllipse(circle);
    const QColor muted = palette().color(QPalette::Mid);
    if (!m_image.isNull()) {
        // Scaled to cover the circle, centred, then cut to it.
        const QSizeF source = m_image.size();
        // The larger ratio covers the circle and the smaller would leave gaps. In a field of 160
        // the circle is 158 wide: a 320 × 160 picture gets 0.9875, is drawn 316 × 158 and loses 79
        // on the left and on the right.
        const qreal scale = qMax(circle.width() / source.width(), circle.height() / source.height());
        const QSizeF drawn = source * scale;
        const QRectF target(circle.center().x() - drawn.width() / 2, circle.center().y() - drawn.height() / 2,
                            drawn.width(), drawn.height());
        painter.setClipPath(clip);
        painter.drawImage(target, m_image);
        // The ring is drawn on the circle's edge, and the clip would cut off its outer half.
        painter.setClipping(false);
    } else {
        painter.fillPath(clip, palette().color(QPalette::AlternateBase));
        // Icon and caption are placed as a group around the centre. At a size of 160 the icon is
        // 44.8 high and spans 41.92 to 86.72, and the caption's box starts at 93.12.
        const qreal iconSide = m_size * 0.28;
        const QRectF iconBox(circle.center().x() - iconSide / 2, circle.center().y() - iconSide * 0.85, iconSide,
                             iconSide);
        paintLineIcon(painter, LineIcon::Camera, iconBox, muted);
        painter.setPen(muted);
        const QRectF textBox(circle.left(), iconBox.bottom() + m_size * 0.04, circle.width(), m_size * 0.15);
        painter.drawText(textBox, Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Add photo"));
    }
    painter.setPen(QPen(hasFocus() ? palette().color(QPalette::WindowText) : muted, hasFocus() ? 2.0 : 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(circle);
}

void ImagePickerWidget::mouseReleaseEvent(QMouseEvent* event)
{
    // A press that is dragged off the field and released outside opens nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        openSheet();
}

void ImagePickerWidget::keyPressEvent(QKeyEvent* event)
{
    // Return and Enter are separate keys in Qt, the second being the one on the keypad.
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        openSheet();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ImagePickerWidget::focusInEvent(QFocusEvent* event)
{
    // The ring's colour and width depend on the focus, so both focus events ask for a repaint.
    update();
    QWidget::focusInEvent(event);
}

void ImagePickerWidget::focusOutEvent(QFocusEvent* event)
{
    update();
    QWidget::focusOutEvent(event);
}
