#pragma once

// The host's media services before the media module is loaded: each stands
// in for the module's service under the same name, loads the module on its
// first real use and forwards to it. Nothing here links libmpv, FFmpeg or
// Qt Multimedia. A module that cannot be loaded fails each call the way
// that service reports its own failures. Players load it off the interface
// thread; the video tools already run off it; the recorder loads it off it
// when readied, and otherwise at its first start, where that is called.

#include "plugins/media_loader/library_locator.h"
#include "plugins/media_loader/media_module.h"

#include <memory>

namespace yorv::plugins {

class LazyAudioPlayback : public platform::AudioPlayback {
public:
    explicit LazyAudioPlayback(std::shared_ptr<MediaModule> module);
    // A player that hands on to one of the module's once it has loaded.
    std::unique_ptr<platform::AudioPlayer> createPlayer() override;

private:
    std::shared_ptr<MediaModule> m_module;
};

class LazyVideoPlayback : public platform::VideoPlayback {
public:
    LazyVideoPlayback(std::shared_ptr<MediaModule> module, LibrarySearchRoots roots);
    // Finds the module and libmpv 2 on the loader's search path, loading
    // neither; what is missing, empty when both are there.
    QString initialize() override;
    std::unique_ptr<platform::VideoPlayer> createPlayer() override;

private:
    std::shared_ptr<MediaModule> m_module;
    LibrarySearchRoots m_roots;
};

class LazyVideoTools : public platform::VideoTools {
public:
    explicit LazyVideoTools(std::shared_ptr<MediaModule> module);

    platform::VideoInfo probe(const QString& path) const override;
    void createThumbnail(const QString& videoPath, const QString& jpegPath,
                         const platform::ThumbnailRequest& request) const override;
    void compress(const QString& sourcePath, const QString& outputPath, const platform::VideoCompression& settings,
                  const std::function<void(double)>& progress, const std::atomic_bool& cancelled) const override;

private:
    // The module's tools; throws PlatformError when it cannot be loaded.
    const platform::VideoTools& tools() const;

    std::shared_ptr<MediaModule> m_module;
};

// Lives on the thread that made it; the module's recorder is made there on
// the first start, and its failed() is relayed.
class LazyAudioRecorder : public platform::AudioRecorder {
    Q_OBJECT

public:
    explicit LazyAudioRecorder(std::shared_ptr<MediaModule> module, QObject* parent = nullptr);

    // A desktop grants the microphone to every program; no load for asking.
    bool hasPermission() const override { return true; }
    bool requestPermission() override { return true; }
    // Loads the module on a pool thread: the first start then need not.
    QFuture<void> prepare() override;
    // Throws PlatformError when the module cannot be loaded.
    void start(const Config& config, const QString& path) override;
    std::optional<QString> stop() override;
    bool isRecording() const override;
    double takePeakDbfs() override;

private:
    std::shared_ptr<MediaModule> m_module;
    std::shared_ptr<platform::AudioRecorder> m_recorder;
};

// Asks the module's camera once it is wanted: listing the cameras loads
// the module on the calling thread. A module that cannot be loaded lists
// no camera.
class LazyCamera : public platform::Camera {
public:
    explicit LazyCamera(std::shared_ptr<MediaModule> module);

    bool hasCamera() const override;
    // Throws PlatformError when the module cannot be loaded.
    std::unique_ptr<platform::CameraCapture> createCapture(platform::CameraCapture::Mode mode) override;

private:
    std::shared_ptr<MediaModule> m_module;
};

} // namespace yorv::plugins
