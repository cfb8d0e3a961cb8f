#include "plugins/media_loader/media_module.h"

#include <QDebug>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrentRun>

#include <map>

namespace yorv::plugins {

MediaModule::MediaModule(QString path)
    : m_path(std::move(path))
{
}

std::shared_ptr<MediaModule> MediaModule::shared(const QString& path)
{
    static std::mutex mutex;
    static std::map<QString, std::shared_ptr<MediaModule>> modules;
    std::lock_guard lock(mutex);
    auto& module = modules[path];
    if (!module)
        module = std::make_shared<MediaModule>(path);
    return module;
}

const MediaServices* MediaModule::services(QString* error)
{
    std::lock_guard lock(m_mutex);
    if (!m_tried) {
        m_tried = true;
        load();
        if (!m_loaded)
            qWarning().noquote() << QStringLiteral("The media module could not be loaded: %1").arg(m_error);
    }
    if (m_loaded)
        return &m_services;
    if (error)
        *error = m_error;
    return nullptr;
}

void MediaModule::whenLoaded(QObject* context, ReadyFunction ready)
{
    bool tried = false;
    {
        std::lock_guard lock(m_mutex);
        tried = m_tried;
    }
    if (tried) {
        QString error;
        const MediaServices* loaded = services(&error);
        ready(loaded, error);
        return;
    }
    // The watcher is the context's child: gone with it, nothing delivered.
    auto* watcher = new QFutureWatcher<void>(context);
    QObject::connect(watcher, &QFutureWatcher<void>::finished, context,
                     [self = shared_from_this(), watcher, ready = std::move(ready)] {
                         watcher->deleteLater();
                         QString error;
                         const MediaServices* loaded = self->services(&error);
                         ready(loaded, error);
                     });
    QFuture<void> load = QtConcurrent::run([self = shared_from_this()] { self->services(nullptr); });
    watcher->setFuture(load);
}

bool MediaModule::isLoaded() const
{
    std::lock_guard lock(m_mutex);
    return m_loaded;
}

void MediaModule::load()
{
    if (!QFileInfo(m_path).isFile()) {
        m_error = QStringLiteral("the media module %1 is missing").arg(m_path);
        return;
    }
    m_library.setFileName(m_path);
    m_library.setLoadHints(QLibrary::PreventUnloadHint);
    if (!m_library.load()) {
        // The loader's text names the library that is missing or broken.
        m_error = QStringLiteral("cannot load the media module: %1").arg(m_library.errorString());
        return;
    }
    const auto entry = reinterpret_cast<MediaModuleEntry>(m_library.resolve(kMediaModuleEntry));
    if (!entry) {
        m_error = QStringLiteral("the media module %1 has no entry \"%2\"").arg(m_path, QLatin1String(kMediaModuleEntry));
        return;
    }
    MediaServices services;
    if (!entry(kMediaModuleAbi, &services) || !services.audioPlayback || !services.videoPlayback
        || !services.videoTools || !services.createAudioRecorder) {
        m_error = QStringLiteral("the media module %1 belongs to another build").arg(m_path);
        return;
    }
    m_services = std::move(services);
    m_loaded = true;
}

} // namespace yorv::plugins
