#pragma once

#include "platform/camera.h"

#include <QString>

#include <memory>

// The system's camera as the composer uses it. Without a camera plugin
// there is no camera: nothing is listed and no capture is made.
class CameraService {
public:
    using Mode = yorv::platform::CameraCapture::Mode;

    CameraService() = delete;

    // Whether a camera is listed now; false when asking fails.
    static bool hasCamera();
    // A capture of that kind; none without a camera plugin. Throws
    // PlatformError when the plugin cannot make one.
    static std::unique_ptr<yorv::platform::CameraCapture> createCapture(Mode mode);
    // A new file of the temporary folder for a capture of that kind: ours
    // to remove when it is not sent.
    static QString newCapturePath(Mode mode);
};
