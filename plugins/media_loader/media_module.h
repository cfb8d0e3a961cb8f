#pragma once

#include "plugins/media_module/media_services.h"

#include <QFuture>
#include <QLibrary>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace yorv::plugins {

// The media module (data/media.so), loaded the first time one of its
// services is really used, and never unloaded: players and recorders it made
// may live until the process ends. Safe to use from any thread; the load
// happens once, and a failure is logged once and then answered from memory.
class MediaModule : public std::enable_shared_from_this<MediaModule> {
public:
    using ReadyFunction = std::function<void(const MediaServices* services, const QString& error)>;

    explicit MediaModule(QString path);
    MediaModule(const MediaModule&) = delete;
    MediaModule& operator=(const MediaModule&) = delete;

    // The one module object for a path, shared by the host's stand-ins.
    static std::shared_ptr<MediaModule> shared(const QString& path);

    const QString& path() const { return m_path; }
    // The module's services, loading it on the first call; null with the
    // reason in `error` when it cannot be loaded.
    const MediaServices* services(QString* error);
    bool isLoaded() const;
    // Loads the module on a pool thread, so the interface does not wait for
    // its libraries, and then calls `ready` on `context`'s thread; at once
    // when the load is over already. Never called once `context` is
    // gone. The module must be owned by a shared_ptr.
    void whenLoaded(QObject* context, ReadyFunction ready);

private:
    void load();

    const QString m_path;
    // The load runs once under m_loadMutex; what it sets is read without a
    // lock once m_done says it is over, so asking never waits for a load.
    std::mutex m_loadMutex;
    std::atomic_bool m_done = false;
    bool m_loaded = false;
    std::mutex m_loadingMutex;
    std::optional<QFuture<void>> m_loading; // the load on a pool thread, once asked for
    QString m_error;
    QLibrary m_library;
    MediaServices m_services;
};

} // namespace yorv::plugins
