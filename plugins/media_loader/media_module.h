#pragma once

#include "plugins/media_module/media_services.h"

#include <QLibrary>
#include <QString>

#include <memory>
#include <mutex>

namespace yorv::plugins {

// The media module (data/media.so), loaded the first time one of its
// services is really used, and never unloaded: players and recorders it made
// may live until the process ends. Safe to use from any thread; the load
// happens once, and a failure is logged once and then answered from memory.
class MediaModule {
public:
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

private:
    void load();

    const QString m_path;
    mutable std::mutex m_mutex;
    bool m_tried = false;
    bool m_loaded = false;
    QString m_error;
    QLibrary m_library;
    MediaServices m_services;
};

} // namespace yorv::plugins
