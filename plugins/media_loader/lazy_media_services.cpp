/*
 * Forwards each media service to the module that implements it, all through one shared
 * MediaModule. Players are made at once and wait for the module themselves. The video tools, the
 * camera and the recorder's start() instead call services(), which blocks the calling thread while
 * a load is needed. A failed load is remembered by the module, so each later call gets the same
 * reason and turns it into its service's own kind of failure: an exception, or false for
 * hasCamera().
 */
#include "plugins/media_loader/lazy_media_services.h"

#include "platform/platform_error.h"
#include "plugins/media_loader/deferred_players.h"

#include <QFileInfo>
#include <QPromise>

namespace yorv::plugins {

namespace {

constexpr const char* kMpvLibrary = "libmpv.so.2";

} // namespace

LazyAudioPlayback::LazyAudioPlayback(std::shared_ptr<MediaModule> module)
    : m_module(std::move(module))
{
}

std::unique_ptr<platform::AudioPlayer> LazyAudioPlayback::createPlayer()
{
    return createDeferredAudioPlayer(m_module);
}

LazyVideoPlayback::LazyVideoPlayback(std::shared_ptr<MediaModule> module, LibrarySearchRoots roots)
    : m_module(std::move(module)),
      m_roots(std::move(roots))
{
}

// An empty answer means that both files were found, not that they will load. A load that fails
// later shows up through the player that createPlayer() returns.
QString LazyVideoPlayback::initialize()
{
    if (!QFileInfo(m_module->path()).isFile())
        return QStringLiteral("the media module %1 is missing").arg(m_module->path());
    if (!locateSharedLibrary(QLatin1String(kMpvLibrary), m_roots))
        return QStringLiteral("%1 was not found in LD_LIBRARY_PATH, the folders of %2 or the default folders")
            .arg(QLatin1String(kMpvLibrary), m_roots.loaderConfig);
    return {};
}

std::unique_ptr<platform::VideoPlayer> LazyVideoPlayback::createPlayer()
{
    return createDeferredVideoPlayer(m_module);
}

LazyVideoTools::LazyVideoTools(std::shared_ptr<MediaModule> module)
    : m_module(std::move(module))
{
}

// The reference points into the services that the module keeps, which do not change after a
// successful load, and m_module keeps the module alive. The first call may therefore be slow,
// while later ones cost little more than a flag check.
const platform::VideoTools& LazyVideoTools::tools() const
{
    QString error;
    if (const MediaServices* services = m_module->services(&error))
        return *services->videoTools;
    throw platform::PlatformError(QStringLiteral("Video tools are not available: %1").arg(error).toStdString());
}

platform::VideoInfo LazyVideoTools::probe(const QString& path) const
{
    return tools().probe(path);
}

void LazyVideoTools::createThumbnail(const QString& videoPath, const QString& jpegPath,
                                     const platform::ThumbnailRequest& request) const
{
    tools().createThumbnail(videoPath, jpegPath, request);
}

void LazyVideoTools::compress(const QString& sourcePath, const QString& outputPath,
                              const platform::VideoCompression& settings, const std::function<void(double)>& progress,
                              const std::atomic_bool& cancelled) const
{
    tools().compress(sourcePath, outputPath, settings, progress, cancelled);
}

LazyAudioRecorder::LazyAudioRecorder(std::shared_ptr<MediaModule> module, QObject* parent)
    : platform::AudioRecorder(parent),
      m_module(std::move(module))
{
}

// The future finishes whether or not the load worked and does not carry the reason; start() asks
// the module again and throws it. After a failed load isLoaded() is false, but whenLoaded() then
// calls back at once, so the returned future is already finished.
QFuture<void> LazyAudioRecorder::prepare()
{
    if (m_recorder || m_module->isLoaded())
        return QtFuture::makeReadyFuture();
    // A recorder gone before the load ends drops the promise, which ends
    // the future as cancelled: a waiting start goes on and fails there.
    auto promise = std::make_shared<QPromise<void>>();
    // Marks the future as started, so it reads as running while the load goes on.
    promise->start();
    QFuture<void> future = promise->future();
    // The promise sits in a shared_ptr because ReadyFunction is a std::function, whose captures
    // must be copyable, and a QPromise can only be moved.
    m_module->whenLoaded(this, [promise](const MediaServices*, const QString&) { promise->finish(); });
    return future;
}

void LazyAudioRecorder::start(const Config& config, const QString& path)
{
    // The recorder is made once and used again by later starts, so failed() is connected once.
    // When the module is not available m_recorder stays null, and the next start() comes through
    // here again.
    if (!m_recorder) {
        QString error;
        const MediaServices* services = m_module->services(&error);
        if (!services)
            throw platform::PlatformError(QStringLiteral("Recording is not available: %1").arg(error).toStdString());
        m_recorder = services->createAudioRecorder();
        connect(m_recorder.get(), &platform::AudioRecorder::failed, this, &platform::AudioRecorder::failed);
    }
    m_recorder->start(config, path);
}

std::optional<QString> LazyAudioRecorder::stop()
{
    // No recorder exists before the first start(), so there is no recording to return; stopping
    // then is harmless and loads nothing.
    return m_recorder ? m_recorder->stop() : std::nullopt;
}

bool LazyAudioRecorder::isRecording() const
{
    return m_recorder && m_recorder->isRecording();
}

double LazyAudioRecorder::takePeakDbfs()
{
    // Before the first start() there is no level to read, and this throws without loading the
    // module.
    if (!m_recorder)
        throw platform::PlatformError("Not recording");
    return m_recorder->takePeakDbfs();
}

LazyCamera::LazyCamera(std::shared_ptr<MediaModule> module) : m_module(std::move(module)) {}

// Not free to call: the first use may load the module on this thread. The reason for a failure is
// dropped here, but createCapture() reports it.
bool LazyCamera::hasCamera() const
{
    QString error;
    const MediaServices* services = m_module->services(&error);
    return services && services->camera->hasCamera();
}

std::unique_ptr<platform::CameraCapture> LazyCamera::createCapture(platform::CameraCapture::Mode mode)
{
    QString error;
    const MediaServices* services = m_module->services(&error);
    if (!services)
        throw platform::PlatformError(QStringLiteral("The camera is not available: %1").arg(error).toStdString());
    return services->camera->createCapture(mode);
}

} // namespace yorv::plugins
