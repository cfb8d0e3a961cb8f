/*
 * Turns disk failures and probe results into one full or not full state and times the retries.
 * Notices from any thread are queued to the monitor's thread, where onFull() sets the state and
 * plans a probe. The probe writes on a pool thread, and probeFinished() takes its result back on
 * the monitor's thread, planning another or announcing room. At most one probe runs at a time, and
 * the state needs no lock because it changes on that one thread.
 */
#include "services/store/disk_space_monitor.h"

#include "database/database_exception.h"
#include "database/disk_full_error.h"
#include "platform/app_folders.h"
#include "platform/disk_space_notices.h"
#include "platform/platform_error.h"
#include "platform/temporary_files.h"
#include "utils/clock.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "utils/retry_with_backoff.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QStorageInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <system_error>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

bool isNoSpaceErrno(int error)
{
#ifdef EDQUOT
    if (error == EDQUOT)
        return true;
#endif
    return error == ENOSPC;
}

} // namespace

bool isDiskFullFailure(const std::exception_ptr& failure)
{
    if (!failure)
        return false;
    // An exception_ptr shows its type only when thrown again. Types without a handler of their own
    // end in the last one and count as not full.
    try {
        std::rethrow_exception(failure);
    } catch (const DiskFullError&) {
        return true;
    } catch (const DatabaseException& error) {
        return isDiskFullCode(error.extendedCode() ? error.extendedCode() : error.sqliteCode(), 0);
    } catch (const yorv::platform::PlatformError& error) {
        return error.kind() == yorv::platform::PlatformError::Kind::DiskFull;
    } catch (const std::system_error& error) {
        // An error number has a meaning only within its category, so an equal value from another
        // category does not match.
        return error.code().category() == std::generic_category() && isNoSpaceErrno(error.code().value());
    } catch (...) {
        return false;
    }
}

DiskSpaceMonitor& DiskSpaceMonitor::instance()
{
    // Built by the first call, which belongs on the thread of qApp, its parent. The folder is
    // passed as a function and asked again at each use.
    static DiskSpaceMonitor* monitor = new DiskSpaceMonitor(
        [] { return yorv::platform::AppFolders::documentsDir(); }, &DiskSpaceMonitor::writeProbe, qApp);
    return *monitor;
}

DiskSpaceMonitor::DiskSpaceMonitor(std::function<QString()> folder, Probe probe, QObject* parent)
    : QObject(parent), m_folder(std::move(folder)), m_probe(std::move(probe))
{
    // Called on the reporting thread, under the notices' lock, which this
    // object's destruction waits for: each notice is queued to this thread.
    m_listener = yorv::platform::DiskSpaceNotices::listen({
        .full = [this](const QString& failure) {
            // The text is copied because the call runs later. Qt drops a queued call whose object
            // has been destroyed by then.
            QMetaObject::invokeMethod(this, [this, failure] { onFull(failure); }, Qt::QueuedConnection);
        },
        .written = [this] { QMetaObject::invokeMethod(this, [this] { onWritten(); }, Qt::QueuedConnection); },
    });
}

DiskSpaceMonitor::~DiskSpaceMonitor()
{
    yorv::platform::DiskSpaceNotices::stopListening(m_listener);
}

bool DiskSpaceMonitor::report(const std::exception_ptr& failure)
{
    if (!isDiskFullFailure(failure))
        return false;
    // Touches no member: the notice comes back to onFull() through the listener, which is why any
    // thread may report.
    yorv::platform::DiskSpaceNotices::reportFull(failureText(failure));
    return true;
}

std::chrono::seconds DiskSpaceMonitor::probeDelay(int failedProbes)
{
    // No failed probe gives step 1 and 2 s, two give step 3 and 8 s. A negative count is taken as
    // zero.
    return doublingWait(std::max(failedProbes, 0) + 1);
}

bool DiskSpaceMonitor::writeProbe(const QString& folder)
{
    // The process id keeps two processes that share the folder off each other's probe.
    QFile file(QDir(folder).filePath(QString::fromLatin1(kProbePrefix) + QString::number(QCoreApplication::applicationPid())));
    // Unbuffered, so that a write that does not fit fails here and now.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    // Ours while it is open: the sweep at start leaves it to us.
    yorv::platform::TemporaryFiles::markOwned(file.handle());
    const QByteArray block(64 * 1024, '\0');
    bool fits = true;
    // Four blocks of 64 KiB make up the 256 KiB; the first short write ends the loop.
    for (qint64 written = 0; fits && written < kProbeBytes; written += block.size())
        fits = file.write(block) == block.size();
#ifdef Q_OS_UNIX
    // Some filesystems allocate blocks late and report a full disk only when the data is synced.
    fits = fits && ::fsync(file.handle()) == 0;
#endif
    file.remove();
    return fits;
}

QString DiskSpaceMonitor::folder() const { return QDir::toNativeSeparators(m_folder()); }

bool DiskSpaceMonitor::isProbePlanned() const { return m_probeTimer && m_probeTimer->isActive(); }

std::chrono::seconds DiskSpaceMonitor::nextProbeIn() const
{
    if (!m_nextProbeAt || !isProbePlanned())
        return std::chrono::seconds(0);
    const qint64 leftMs = Clock::current()->now().msecsTo(*m_nextProbeAt);
    // 1200 ms left gives 2199 / 1000 = 2 s; an overdue probe gives 0.
    return std::chrono::seconds(std::max<qint64>(0, (leftMs + 999) / 1000));
}

void DiskSpaceMonitor::onFull(const QString& failure)
{
    // Many writes can fail during one full spell; only the first notice sets the wait.
    if (m_full)
        return;
    // Room that a probe found but no real write confirmed was no room: the
    // waits go on growing. Room that a write used is a fresh start.
    if (m_roomUnconfirmed)
        ++m_failedProbes;
    else
        m_failedProbes = 0;
    // Clears m_roomUnconfirmed, so it has to follow the branch above that reads it.
    waitForWrite(false);
    m_full = true;
    Logger::warning(QStringLiteral("💾 DISK FULL: No room left on the disk holding %1 (%2)").arg(folder(), failure));
    // A running probe plans the next one itself if it does not fit.
    if (!m_probeRunning)
        planProbe();
}

void DiskSpaceMonitor::onWritten()
{
    // A write heard before a probe has fitted changes nothing: only a probe ends the full state.
    if (!m_roomUnconfirmed)
        return;
    waitForWrite(false);
    m_failedProbes = 0;
}

void DiskSpaceMonitor::waitForWrite(bool waiting)
{
    m_roomUnconfirmed = waiting;
    yorv::platform::DiskSpaceNotices::setWaitingForWrite(m_listener, waiting);
}

void DiskSpaceMonitor::checkNow()
{
    startProbe(true);
}

void DiskSpaceMonitor::planProbe()
{
    const std::chrono::seconds wait = probeDelay(m_failedProbes);
    Logger::info(QStringLiteral("🔄 DISK FULL: Checking for room again in %1 s").arg(wait.count()));
    // Serves the countdown only; the timer below starts the probe. Both use the same clock.
    m_nextProbeAt = Clock::current()->now().addMSecs(std::chrono::milliseconds(wait).count());
    m_probeTimer = Clock::current()->startTimer(wait, false, [this] { probeNow(); });
    emit changed();
}

void DiskSpaceMonitor::probeNow()
{
    if (!m_full || m_probeRunning)
        return;
    startProbe(false);
}

void DiskSpaceMonitor::startProbe(bool atStart)
{
    if (m_probeRunning)
        return;
    // A probe made on request replaces the planned one, whose timer must not start another.
    m_probeTimer.reset();
    m_nextProbeAt.reset();
    m_probeRunning = true;
    emit changed();
    auto* watcher = new QFutureWatcher<bool>(this);
    // Connected before setFuture(), so that a probe that ends quickly is not missed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, atStart] {
        const bool fits = watcher->result();
        watcher->deleteLater();
        probeFinished(fits, atStart);
    });
    // At start plenty of room, as the filesystem counts it, needs no probe.
    watcher->setFuture(QtConcurrent::run([probe = m_probe, folder = m_folder(), atStart] {
        const QStorageInfo storage(folder);
        if (atStart && storage.isValid() && storage.bytesAvailable() >= kPlentyBytes)
            return true;
        return probe(folder);
    }));
}

void DiskSpaceMonitor::probeFinished(bool fits, bool atStart)
{
    m_probeRunning = false;
    if (!fits) {
        // Finding the disk full leaves the count alone, as does a start probe that onFull()
        // overtook. Later misses raise it: after the first 2 s wait a miss makes it 1, and the
        // next wait is 4 s.
        if (!m_full) {
            m_full = true;
            Logger::warning(QStringLiteral("💾 DISK FULL: No room left on the disk holding %1 (a probe of %2 bytes did not fit)")
                                .arg(folder())
                                .arg(kProbeBytes));
        } else if (!atStart) {
            ++m_failedProbes;
        }
        planProbe();
        return;
    }
    // The disk never counted as full, so nobody is waiting for roomReturned().
    if (!m_full) {
        emit changed();
        return;
    }
    m_full = false;
    // Comes before roomReturned(), whose slots may write at once: a success then resets the count,
    // while a failure makes onFull() raise it. The count itself stays as it is here.
    waitForWrite(true);
    Logger::info(QStringLiteral("✅ DISK SPACE: There is room again on the disk holding ") + folder());
    emit changed();
    emit roomReturned();
}
