// The media module's entry: the only symbol data/media.so exports. The
// services themselves come from the media plugins linked into it.

#include "plugins/audio_playback/mpv_audio_player.h"
#include "plugins/audio_recorder/pcm_audio_recorder.h"
#include "plugins/camera/qt_camera.h"
#include "plugins/media_module/media_services.h"
#include "plugins/video_playback/mpv_video_player.h"
#include "plugins/video_tools/ffmpeg_video_tools.h"

extern "C" __attribute__((visibility("default"))) bool yorv_media_services(int abi,
                                                                            yorv::plugins::MediaServices* services)
{
    if (abi != yorv::plugins::kMediaModuleAbi || !services)
        return false;
    services->audioPlayback = yorv::plugins::createSystemAudioPlayback();
    services->videoPlayback = yorv::plugins::createSystemVideoPlayback();
    services->videoTools = std::make_shared<yorv::plugins::FfmpegVideoTools>();
    services->createAudioRecorder = [] { return yorv::plugins::createSystemAudioRecorder(); };
    services->camera = yorv::plugins::createSystemCamera();
    return true;
}

// The entry's type is checked against the contract here, where both meet.
static_assert(std::is_same_v<decltype(&yorv_media_services), yorv::plugins::MediaModuleEntry>);
