/*
 * Runs the camera for one photo or one video and shows its frames while it is open. start()
 * connects the camera to an image capture or a recorder, depending on the mode; capture() then
 * names the file, and the outcome arrives later from Qt's signals. These paths lead to finish() or
 * fail(), which stop the camera and emit captured or failed. The shared flag m_done closes the
 * object after its first outcome or after stop(), so at most one result is reported and a new
 * picture needs a new capture object.
 */
#include "plugins/camera/qt_camera.h"

#include "platform/image_file.h"
#include "platform/platform_error.h"

#include <QAudioInput>
#include <QCamera>
#include <QFile>
#include <QFileInfo>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include <utility>

namespace yorv::plugins {

namespace {

using platform::CameraCapture;

class QtCameraCapture final : public CameraCapture {
public:
    explicit QtCameraCapture(Mode mode) : m_mode(mode)
    {
        m_session.setVideoSink(&m_sink);
        connect(&m_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
            // A frame that cannot be turned into an image gives a null picture, which is not
            // passed on.
            const QImage picture = frame.toImage();
            if (!picture.isNull())
                emit this->frame(picture);
        });
    }

    // Members are destroyed in reverse order, so the recorder, inputs and camera would go before
    // m_session. They are detached here while all of them still exist.
    ~QtCameraCapture() override
    {
        stop();
        m_session.setRecorder(nullptr);
        m_session.setImageCapture(nullptr);
        m_session.setAudioInput(nullptr);
        m_session.setCamera(nullptr);
        m_session.setVideoSink(nullptr);
    }

    void start() override
    {
        const QList<QCameraDevice> devices = QMediaDevices::videoInputs();
        // Thrown rather than emitted as failed, since nothing has been set up yet. With several
        // cameras the first one listed is used.
        if (devices.isEmpty())
            throw platform::PlatformError("No camera found");
        m_camera = std::make_unique<QCamera>(devices.first());
        connect(m_camera.get(), &QCamera::errorOccurred, this, [this](QCamera::Error, const QString& text) {
            fail(text.isEmpty() ? QStringLiteral("The camera stopped working") : text);
        });
        m_session.setCamera(m_camera.get());
        if (m_mode == Mode::Photo) {
            m_imageCapture = std::make_unique<QImageCapture>();
            m_session.setImageCapture(m_imageCapture.get());
            connect(m_imageCapture.get(), &QImageCapture::imageAvailable, this,
                    [this](int, const QVideoFrame& frame) { savePhoto(frame.toImage()); });
            connect(m_imageCapture.get(), &QImageCapture::errorOccurred, this,
                    [this](int, QImageCapture::Error, const QString& text) { fail(text); });
            // Serves a capture() that came before the camera was ready: its path waits in
            // m_pendingPhoto and the picture is taken here.
            connect(m_imageCapture.get(), &QImageCapture::readyForCaptureChanged, this, [this](bool ready) {
                if (ready && !m_pendingPhoto.isEmpty())
                    m_imageCapture->capture();
            });
        } else {
            m_audio = std::make_unique<QAudioInput>();
            m_session.setAudioInput(m_audio.get());
            m_recorder = std::make_unique<QMediaRecorder>();
            m_session.setRecorder(m_recorder.get());
            QMediaFormat format(QMediaFormat::MPEG4);
            format.setVideoCodec(QMediaFormat::VideoCodec::H264);
            format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
            m_recorder->setMediaFormat(format);
            connect(m_recorder.get(), &QMediaRecorder::errorOccurred, this,
                    [this](QMediaRecorder::Error, const QString& text) { fail(text); });
            connect(m_recorder.get(), &QMediaRecorder::recorderStateChanged, this,
                    [this](QMediaRecorder::RecorderState state) { onRecorderState(state); });
        }
        // Started last, so that errors and readiness changes during start-up find their handlers
        // connected.
        m_camera->start();
    }

    void capture(const QString& path) override
    {
        if (!m_camera)
            throw platform::PlatformError("The camera is not open");
        if (m_mode == Mode::Photo) {
            // Stored before the readiness check, because savePhoto() drops a picture that has no
            // path waiting. If the camera is not ready, the call returns and the photo follows
            // later.
            m_pendingPhoto = path;
            if (m_imageCapture->isReadyForCapture())
                m_imageCapture->capture();
            return;
        }
        // Must be set for the result to count: onRecorderState() ignores a stop while this is
        // empty.
        m_videoPath = path;
        m_recorder->setOutputLocation(QUrl::fromLocalFile(path));
        m_recorder->record();
    }

    // Ends the video and keeps it: the recorder's change to stopped leads through
    // onRecorderState() to captured. To drop the video instead, stop() is used.
    void stopRecording() override
    {
        if (m_recorder && m_recorder->recorderState() != QMediaRecorder::StoppedState)
            m_recorder->stop();
    }

    // A paused recorder counts as not recording.
    bool isRecording() const override
    {
        return m_recorder && m_recorder->recorderState() == QMediaRecorder::RecordingState;
    }

    void stop() override
    {
        // Set before the recorder is stopped, so that its change to stopped is not reported as a
        // captured video. The file is removed only when a recording was still running; a video
        // already delivered stays.
        m_done = true;
        if (m_recorder && m_recorder->recorderState() != QMediaRecorder::StoppedState) {
            m_recorder->stop();
            if (!m_videoPath.isEmpty())
                QFile::remove(m_videoPath);
        }
        if (m_camera)
            m_camera->stop();
    }

private:
    void savePhoto(const QImage& picture)
    {
        if (m_done || m_pendingPhoto.isEmpty())
            return;
        // Taking the path out leaves the member empty, so a second image for the same request is
        // ignored.
        const QString path = std::exchange(m_pendingPhoto, QString());
        // Whole or not at all: a photo cut by a full disk is never sent.
        try {
            platform::writeImageFile(picture, path, "JPEG", 92);
        } catch (const platform::PlatformError& error) {
            fail(QStringLiteral("The photo could not be saved: ") + QString::fromUtf8(error.what()));
            return;
        }
        finish(path);
    }

    void onRecorderState(QMediaRecorder::RecorderState state)
    {
        // Sent on each state change, even after m_done, so that the user interface also learns of
        // a recording ended by stop().
        emit recordingChanged(state == QMediaRecorder::RecordingState);
        if (state != QMediaRecorder::StoppedState || m_done || m_videoPath.isEmpty())
            return;
        // The recorder may have written to another name than the one requested, so its own answer
        // wins if it is a local file.
        const QString written = m_recorder->actualLocation().isLocalFile() ? m_recorder->actualLocation().toLocalFile()
                                                                           : m_videoPath;
        // An empty file is no video, whatever the recorder said.
        if (QFileInfo(written).size() <= 0) {
            QFile::remove(written);
            fail(QStringLiteral("The recording came out empty"));
            return;
        }
        finish(written);
    }

    void finish(const QString& path)
    {
        // Set before the camera stops, so that an error raised while closing cannot follow a good
        // result with failed.
        m_done = true;
        if (m_camera)
            m_camera->stop();
        emit captured(path);
    }

    // Only the first failure is reported; later ones, and those after a result or stop(), are
    // swallowed by m_done.
    void fail(const QString& reason)
    {
        if (m_done)
            return;
        m_done = true;
        if (m_camera)
            m_camera->stop();
        emit failed(reason.isEmpty() ? QStringLiteral("The camera failed") : reason);
    }

    Mode m_mode;
    bool m_done = false;
    QMediaCaptureSession m_session;
    QVideoSink m_sink;
    std::unique_ptr<QCamera> m_camera;
    std::unique_ptr<QImageCapture> m_imageCapture;
    std::unique_ptr<QAudioInput> m_audio;
    std::unique_ptr<QMediaRecorder> m_recorder;
    QString m_pendingPhoto;
    QString m_videoPath;
};

} // namespace

bool QtCamera::hasCamera() const
{
    return !QMediaDevices::videoInputs().isEmpty();
}

// Only builds the object; no camera is opened until start().
std::unique_ptr<platform::CameraCapture> QtCamera::createCapture(platform::CameraCapture::Mode mode)
{
    return std::make_unique<QtCameraCapture>(mode);
}

std::shared_ptr<platform::Camera> createSystemCamera()
{
    return std::make_shared<QtCamera>();
}

} // namespace yorv::plugins
