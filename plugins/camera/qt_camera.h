#pragma once

#include "platform/camera.h"

#include <memory>

namespace yorv::plugins {

// The system's cameras through Qt Multimedia: listed by QMediaDevices, a
// photo through QImageCapture, a video (with the default microphone) through
// QMediaRecorder, the picture on screen through a QVideoSink.
class QtCamera final : public platform::Camera {
public:
    bool hasCamera() const override;
    std::unique_ptr<platform::CameraCapture> createCapture(platform::CameraCapture::Mode mode) override;
};

std::shared_ptr<platform::Camera> createSystemCamera();

} // namespace yorv::plugins
