/*
 * Runs a modal camera dialog in which the capture object's signals drive everything the user sees.
 * Frames replace the stored picture and repaint the viewfinder, while a shutter press asks for a
 * capture into a fresh path. A finished file leaves through the signal and closes the page; a
 * failure is final and leaves just the way out. Recording, busy and failed flags are shared by the
 * handlers, and each handler that changes one refreshes the shutter afterwards.
 */
#include "widgets/composer/camera_capture_page.h"

#include "services/media/camera_service.h"
#include "theme/button_style.h"
#include "utils/logger.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace {

constexpr int kViewWidth = 480;
constexpr int kViewHeight = 360;

} // namespace

// The camera's latest picture, fitted inside on black.
class CameraCapturePage::Viewfinder final : public QWidget {
public:
    // The page is kept as a plain pointer and its picture is read at paint time, so a new frame
    // needs no hand-over, just an update().
    explicit Viewfinder(const CameraCapturePage* page, QWidget* parent) : QWidget(parent), m_page(page)
    {
        setMinimumSize(kViewWidth / 2, kViewHeight / 2);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setAccessibleName(QStringLiteral("Camera picture"));
    }
    QSize sizeHint() const override { return {kViewWidth, kViewHeight}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        const QImage& picture = m_page->m_picture;
        if (picture.isNull())
            return;
        // The picture is scaled up or down to touch two edges and then centred. A 640x480 picture
        // in a 480x400 widget becomes 480x360, with 20 black pixels above and below.
        const QSize fitted = picture.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, picture);
    }

private:
    const CameraCapturePage* m_page;
};

CameraCapturePage::CameraCapturePage(Mode mode, std::unique_ptr<yorv::platform::CameraCapture> capture,
                                     QWidget* parent)
    : QDialog(parent), m_mode(mode), m_capture(std::move(capture))
{
    const QString title = mode == Mode::Photo ? QStringLiteral("Take Photo") : QStringLiteral("Record Video");
    setObjectName(QStringLiteral("camera_capture_page"));
    setWindowTitle(title);
    setAccessibleName(title);
    // Closing by accept() or reject() also deletes the page, so it has to be made with new and not
    // used after it closes.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    auto* heading = new QLabel(title, this);
    QFont font = heading->font();
    font.setPixelSize(18);
    font.setBold(true);
    heading->setFont(font);
    column->addWidget(heading);
    m_viewfinder = new Viewfinder(this, this);
    column->addWidget(m_viewfinder, 1);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("camera_status"));
    // Failure reasons come from elsewhere, so they are shown literally; otherwise a label guesses
    // whether its text is markup.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    column->addWidget(m_status);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("camera_cancel"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    styleAsTextButton(m_cancel);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_shutter = new QPushButton(this);
    m_shutter->setObjectName(QStringLiteral("camera_shutter"));
    m_shutter->setDefault(true);
    connect(m_shutter, &QPushButton::clicked, this, &CameraCapturePage::onShutter);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_shutter);
    column->addLayout(buttons);

    // The signals are connected before start(), so a frame or failure sent during that call is not
    // lost. The widgets the handlers touch have been built by this point.
    if (m_capture) {
        connect(m_capture.get(), &yorv::platform::CameraCapture::frame, this, [this](const QImage& picture) {
            m_picture = picture;
            m_viewfinder->update();
        });
        connect(m_capture.get(), &yorv::platform::CameraCapture::recordingChanged, this,
                &CameraCapturePage::onRecordingChanged);
        connect(m_capture.get(), &yorv::platform::CameraCapture::captured, this, &CameraCapturePage::onCaptured);
        connect(m_capture.get(), &yorv::platform::CameraCapture::failed, this, &CameraCapturePage::onFailed);
        // An exception from start() takes the same path as a failed signal: the page still opens,
        // with the reason shown and the shutter off.
        try {
            m_capture->start();
        } catch (const std::exception& error) {
            onFailed(QString::fromUtf8(error.what()));
        }
    } else {
        onFailed(QStringLiteral("No camera found"));
    }
    refreshShutter();
}

CameraCapturePage::~CameraCapturePage()
{
    if (m_capture) {
        // Disconnecting comes first, so nothing emitted during stop() can call into a page that is
        // being destroyed.
        m_capture->disconnect(this);
        m_capture->stop();
    }
}

QString CameraCapturePage::statusText() const
{
    return m_status->text();
}

void CameraCapturePage::onShutter()
{
    if (m_failed || !m_capture)
        return;
    // In video mode the second press ends the recording. The busy flag is set before
    // stopRecording(), so a handler that runs within that call can clear it again.
    if (m_mode == Mode::Video && m_recording) {
        m_busy = true;
        m_status->setText(QStringLiteral("Finishing the video..."));
        m_capture->stopRecording();
        refreshShutter();
        return;
    }
    // The path is remembered so that onFailed() can remove a partly written file.
    m_path = CameraService::newCapturePath(m_mode);
    // Until the photo is in, or the recording has begun.
    m_busy = true;
    try {
        m_capture->capture(m_path);
    } catch (const std::exception& error) {
        onFailed(QString::fromUtf8(error.what()));
        return;
    }
    if (m_mode == Mode::Photo)
        m_status->setText(QStringLiteral("Taking the photo..."));
    refreshShutter();
}

void CameraCapturePage::onRecordingChanged(bool recording)
{
    m_recording = recording;
    // Only the start of a recording clears the busy flag. When it ends the flag is left alone,
    // because the file may still be being finished; onCaptured() or onFailed() clears it then.
    if (recording) {
        m_busy = false;
        m_status->setText(QStringLiteral("Recording..."));
    }
    refreshShutter();
}

void CameraCapturePage::onCaptured(const QString& path)
{
    m_busy = false;
    // From here on the file belongs to whoever receives the signal. A late failure reaching
    // onFailed() would delete it, so the capture is cut off before the path goes out.
    m_capture->disconnect(this);
    // The preview opens once the file is ready, after this page has gone.
    emit captured(path);
    accept();
}

// Nothing resets the failed flag, so the shutter stays off for the rest of the page's life. The
// log line gets the prefix and the user sees the reason alone: "Error picking video: No camera
// found" against "No camera found".
void CameraCapturePage::onFailed(const QString& reason)
{
    const QString line = m_mode == Mode::Photo ? QStringLiteral("Error picking image: ")
                                               : QStringLiteral("Error picking video: ");
    Logger::debug(line + reason);
    m_failed = true;
    m_busy = false;
    if (!m_path.isEmpty())
        QFile::remove(m_path);
    m_status->setText(reason);
    refreshShutter();
}

// The shutter's text and enabled state are derived from the flags here alone. A running recording
// reads "Stop Recording" and is enabled; once pressed, the text stays until the recording ends,
// but the busy flag disables it.
void CameraCapturePage::refreshShutter()
{
    QString text = QStringLiteral("Take Photo");
    if (m_mode == Mode::Video)
        text = m_recording ? QStringLiteral("Stop Recording") : QStringLiteral("Start Recording");
    m_shutter->setText(text);
    m_shutter->setAccessibleName(text);
    m_shutter->setEnabled(!m_failed && !m_busy);
}
