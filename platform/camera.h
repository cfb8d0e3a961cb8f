#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <memory>

namespace yorv::platform {

// One use of the camera: a photo or a video, taken on the thread that made
// it. The picture it sees arrives as frames while it runs; the finished file
// arrives once through captured(), or why not through failed(). The camera
// is open only between start() and stop() (or the capture's end).
class CameraCapture : public QObject {
    Q_OBJECT

public:
    enum class Mode { Photo, Video };

    using QObject::QObject;
    ~CameraCapture() override = default;

    // Opens the first listed camera and starts its picture. Throws
    // PlatformError when there is none or it cannot be opened.
    virtual void start() = 0;
    // Photo: takes one picture as a JPEG file at the path. Video: starts
    // recording an MP4 file at the path, until stopRecording().
    virtual void capture(const QString& path) = 0;
    // Video: ends the recording; captured() follows once the file is whole.
    virtual void stopRecording() = 0;
    virtual bool isRecording() const = 0;
    // Closes the camera; a recording under way is dropped with its file.
    virtual void stop() = 0;

signals:
    void frame(const QImage& picture);
    void recordingChanged(bool recording);
    void captured(const QString& path);
    void failed(const QString& reason);
};

// The system's cameras, as its media framework lists them.
class Camera {
public:
    static constexpr const char* kServiceName = "camera";
    virtual ~Camera() = default;

    // Whether the system lists at least one camera now.
    virtual bool hasCamera() const = 0;
    // A capture of that kind, made on the calling thread.
    virtual std::unique_ptr<CameraCapture> createCapture(CameraCapture::Mode mode) = 0;
};

} // namespace yorv::platform
