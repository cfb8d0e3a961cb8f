/*
 * Runs the injected start function once at the start and again when the database watcher signals a
 * change, as long as the process still drives the transfers. Both paths meet in look(), which
 * holds the watch only through a QPointer because the object may be destroyed while a coroutine is
 * suspended. Two flags shared there fold overlapping requests into a single running loop.
 */
#include "services/media/transfers/stored_downloads_watch.h"

#include "database/app_database.h"
#include "database/external_change_watcher.h"
#include "services/media/background_download_manager.h"
#include "services/media/transfers/transfer_driver.h"
#include "utils/unhandled_errors.h"

#include <QPointer>

#include <exception>
#include <utility>

StoredDownloadsWatch::StoredDownloadsWatch(AppDatabase& database, std::function<QCoro::Task<void>()> startStored,
                                           std::function<bool()> drives)
    : m_changes(std::make_unique<ExternalChangeWatcher>(database)),
      m_startStored(std::move(startStored)),
      m_drives(std::move(drives))
{
    connect(m_changes.get(), &ExternalChangeWatcher::externalChangeSeen, this, &StoredDownloadsWatch::onChange);
}

StoredDownloadsWatch::~StoredDownloadsWatch() = default;

StoredDownloadsWatch& StoredDownloadsWatch::process()
{
    static StoredDownloadsWatch watch(
        AppDatabase::instance(), [] { return BackgroundDownloadManager::instance()->startStoredDownloads(); },
        &TransferDriver::isHeld);
    return watch;
}

QCoro::Task<void> StoredDownloadsWatch::start()
{
    QPointer<StoredDownloadsWatch> self(this);
    co_await m_changes->startFromNow();
    if (!self)
        co_return;
    co_await look(self);
}

void StoredDownloadsWatch::stop()
{
    m_changes->stop();
}

bool StoredDownloadsWatch::isWatching() const
{
    return m_changes->isActive();
}

void StoredDownloadsWatch::onChange()
{
    // A process that gave the transfers up leaves what others store to the new driver.
    if (!m_drives()) {
        stop();
        return;
    }
    UnhandledErrors::launch(look(QPointer<StoredDownloadsWatch>(this)));
}

QCoro::Task<void> StoredDownloadsWatch::look(QPointer<StoredDownloadsWatch> self)
{
    if (!self)
        co_return;
    if (self->m_looking) {
        // Requests merge here: three changes during one pass set the same flag and bring one
        // further pass, not three.
        self->m_lookAgain = true;
        co_return;
    }
    self->m_looking = true;
    do {
        // Cleared before the await, so that a change arriving during the pass survives until the
        // loop condition reads it.
        self->m_lookAgain = false;
        if (!self->m_drives())
            break;
        // The copy lives in the coroutine frame, so the callable outlasts a watch destroyed during
        // the await.
        const std::function<QCoro::Task<void>()> startStored = self->m_startStored;
        std::exception_ptr failure;
        try {
            co_await startStored();
        } catch (...) {
            // Held rather than thrown on, since leaving here would keep m_looking set and turn
            // away later looks.
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        // The next change looks again.
        if (failure)
            UnhandledErrors::report(failure);
    } while (self->m_lookAgain);
    self->m_looking = false;
}
