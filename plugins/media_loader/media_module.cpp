/*
 * Loads the media module once and hands its services to callers on different threads. services()
 * is the blocking way in; whenLoaded() runs that same call on a pool thread and reports back
 * through a watcher. load() does the work and leaves either m_services with m_loaded set, or a
 * reason in m_error. These fields are written before m_done is set and not changed afterwards,
 * which is why they can then be read without a lock.
 */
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

// The map keeps each module alive after its users are gone. The key is the path as written, so two
// spellings of one path give two objects.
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
    if (!m_done.load(std::memory_order_acquire)) {
        std::lock_guard lock(m_loadMutex);
        // Checked again under the lock: a thread that waited here while another one loaded must
        // not load a second time.
        if (!m_done.load(std::memory_order_relaxed)) {
            load();
            if (!m_loaded)
                qWarning().noquote() << QStringLiteral("The media module could not be loaded: %1").arg(m_error);
            // Must come last: the release pairs with the acquire above, so a thread that sees true
            // also sees the fields load() wrote.
            m_done.store(true, std::memory_order_release);
        }
    }
    // Written once, before the load was marked done.
    if (m_loaded)
        return &m_services;
    if (error)
        *error = m_error;
    return nullptr;
}

// Call it on context's thread, as the watcher becomes its child. After a finished load, ready runs
// before this returns, so the caller must already be able to take it.
void MediaModule::whenLoaded(QObject* context, ReadyFunction ready)
{
    if (m_done.load(std::memory_order_acquire)) {
        QString error;
        const MediaServices* loaded = services(&error);
        ready(loaded, error);
        return;
    }
    QFuture<void> loading;
    {
        // Everyone asking while the load runs waits for the same one.
        std::lock_guard lock(m_loadingMutex);
        // The job holds the module, so it outlives the load even when its other owners let go.
        if (!m_loading)
            m_loading = QtConcurrent::run([self = shared_from_this()] { self->services(nullptr); });
        loading = *m_loading;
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
    // Set after connecting, so the end of a quick load is not missed.
    watcher->setFuture(loading);
}

// False while loading and after a failed load alike. m_done is tested first, since m_loaded may
// still be changing until then.
bool MediaModule::isLoaded() const { return m_done.load(std::memory_order_acquire) && m_loaded; }

// Runs once, under m_loadMutex. Each early return leaves m_loaded false and the reason in m_error.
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
    // Filled in a local first, so services from a module that is refused below never reach
    // m_services.
    MediaServices services;
    if (!entry(kMediaModuleAbi, &services) || !services.audioPlayback || !services.videoPlayback
        || !services.videoTools || !services.createAudioRecorder || !services.camera) {
        m_error = QStringLiteral("the media module %1 belongs to another build").arg(m_path);
        return;
    }
    m_services = std::move(services);
    m_loaded = true;
}

} // namespace yorv::plugins
