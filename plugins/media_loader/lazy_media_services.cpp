#include "plugins/media_loader/lazy_media_services.h"

#include "platform/platform_error.h"

#include <QFileInfo>

namespace yorv::plugins {

namespace {

constexpr const char* kMpvLibrary = "libmpv.so.2";

// Plays nothing: every play reports the reason, as a player reports a file
// it cannot open.
class UnavailableAudioPlayer final : public platform::AudioPlayer {
public:
    explicit UnavailableAudioPlayer(QString reason)
        : m_reason(std::move(reason))
    {
    }

    void play(const QString&) override
    {
        if (m_state != State::disposed)
            emit failed(m_reason);
    }
    void setRate(double) override {}
    void pause() override {}
    void resume() override {}
    void seek(qint64) override {}
    void stop() override {}
    void dispose() override
    {
        if (m_state == State::disposed)
            return;
        m_state = State::disposed;
        emit stateChanged(m_state);
    }
    State state() const override { return m_state; }

private:
    QString m_reason;
    State m_state = State::stopped;
};

} // namespace

LazyAudioPlayback::LazyAudioPlayback(std::shared_ptr<MediaModule> module)
    : m_module(std::move(module))
{
}

std::unique_ptr<platform::AudioPlayer> LazyAudioPlayback::createPlayer()
{
    QString error;
    if (const MediaServices* services = m_module->services(&error))
        return services->audioPlayback->createPlayer();
    return std::make_unique<UnavailableAudioPlayer>(QStringLiteral("Voice playback is not available: %1").arg(error));
}

LazyVideoPlayback::LazyVideoPlayback(std::shared_ptr<MediaModule> module, LibrarySearchRoots roots)
    : m_module(std::move(module)),
      m_roots(std::move(roots))
{
}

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
    QString error;
    if (const MediaServices* services = m_module->services(&error))
        return services->videoPlayback->createPlayer();
    return platform::createUnavailableVideoPlayer(QStringLiteral("Video playback is not available: %1").arg(error));
}

LazyVideoTools::LazyVideoTools(std::shared_ptr<MediaModule> module)
    : m_module(std::move(module))
{
}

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

void LazyAudioRecorder::start(const Config& config, const QString& path)
{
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
    return m_recorder ? m_recorder->stop() : std::nullopt;
}

bool LazyAudioRecorder::isRecording() const
{
    return m_recorder && m_recorder->isRecording();
}

double LazyAudioRecorder::takePeakDbfs()
{
    if (!m_recorder)
        throw platform::PlatformError("Not recording");
    return m_recorder->takePeakDbfs();
}

} // namespace yorv::plugins
