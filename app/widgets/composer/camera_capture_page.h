#pragma once

#include "platform/camera.h"

#include <QDialog>
#include <QImage>

#include <memory>

class QLabel;
class QPushButton;

// A small page over the window that takes a photo or a video with the
// camera: the camera's picture, the shutter (Take Photo, or Start and Stop
// Recording) and Cancel. The finished file goes out through captured() and
// the page closes; a camera that fails says why and leaves only Cancel.
class CameraCapturePage final : public QDialog {
    Q_OBJECT

public:
    using Mode = yorv::platform::CameraCapture::Mode;

    CameraCapturePage(Mode mode, std::unique_ptr<yorv::platform::CameraCapture> capture, QWidget* parent);
    ~CameraCapturePage() override;

    Mode mode() const { return m_mode; }
    // The line under the picture: what is going on, or why it failed.
    QString statusText() const;
    bool hasPicture() const { return !m_picture.isNull(); }

signals:
    void captured(const QString& path);

private:
    class Viewfinder;

    void onShutter();
    void onRecordingChanged(bool recording);
    void onCaptured(const QString& path);
    void onFailed(const QString& reason);
    void refreshShutter();

    Mode m_mode;
    std::unique_ptr<yorv::platform::CameraCapture> m_capture;
    QImage m_picture;
    Viewfinder* m_viewfinder = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_shutter = nullptr;
    QPushButton* m_cancel = nullptr;
    bool m_recording = false;
    bool m_busy = false;
    bool m_failed = false;
    QString m_path;
};
