#pragma once

#include "plugins/media_loader/media_module.h"

#include <memory>

namespace yorv::plugins {

// Players that exist at once and take their real player from the media
// module once it has loaded on a pool thread, so a first voice note or video
// never holds the interface while the libraries load. What was asked of them
// meanwhile (the file, the rate, a pause) is handed on in order; signals come
// from the real player. A module that cannot be loaded gives a player that
// reports failed() with the reason, as one reports a file it cannot open.
std::unique_ptr<platform::AudioPlayer> createDeferredAudioPlayer(std::shared_ptr<MediaModule> module);
std::unique_ptr<platform::VideoPlayer> createDeferredVideoPlayer(std::shared_ptr<MediaModule> module);

} // namespace yorv::plugins
