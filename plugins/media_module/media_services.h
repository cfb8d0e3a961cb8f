#pragma once

// What the media module hands its host: the services built on libmpv,
// FFmpeg and Qt Multimedia. Both sides are built from this header in one
// build, so plain C++ types may cross; the ABI number guards against a
// module left over from another build.

#include "platform/audio_player.h"
#include "platform/audio_recorder.h"
#include "platform/camera.h"
#include "platform/video_player.h"
#include "platform/video_tools.h"

#include <functional>
#include <type_traits>
#include <memory>

namespace yorv::plugins {

inline constexpr int kMediaModuleAbi = 2;
// The one symbol the module exports (C linkage).
inline constexpr const char* kMediaModuleEntry = "yorv_media_services";

struct MediaServices {
    std::shared_ptr<platform::AudioPlayback> audioPlayback;
    std::shared_ptr<platform::VideoPlayback> videoPlayback;
    std::shared_ptr<platform::VideoTools> videoTools;
    // The recorder is a QObject: it is made on the thread that first records,
    // not on whichever thread happened to load the module.
    std::function<std::shared_ptr<platform::AudioRecorder>()> createAudioRecorder;
    // Lists the cameras and makes captures on the thread that asks.
    std::shared_ptr<platform::Camera> camera;
};

// Fills `services` and returns true when the host speaks the module's ABI.
using MediaModuleEntry = bool (*)(int abi, MediaServices* services);

} // namespace yorv::plugins
