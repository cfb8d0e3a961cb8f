#include "services/store/disk_space_monitor.h"

#include "database/database_worker.h"
#include "database/disk_full_error.h"
#include "platform/app_folders.h"
#include "platform/platform_error.h"
#include "utils/clock.h"
#include "utils/logger.h"
#include "utils/retry_with_backoff.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QPointer>
#include <QStorageInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <system_error>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

const QString kProbePrefix = QStringLiteral(".disk_space_probe_");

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
    try {
        std::rethrow_exception(failure);
    } catch (const DiskFullError&) {
        return true;
    } catch (const DatabaseException& error) {
        return isDiskFullCode(error.extendedCode() ? error.extendedCode() : error.sqliteCode(), 0);
    } catch (const yorv::platform::PlatformError& error) {
        return error.kind() == yorv::platform::PlatformError::Kind::DiskFull;
    } catch (const std::system_error& error) {
        return error.code().category() == std::generic_category() && isNoSpaceErrno(error.code().value());
    } catch (...) {
        return false;
    }
}

DiskSpaceMonitor& DiskSpaceMonitor::instance()
{
    static DiskSpaceMonitor* monitor = [] {
        auto* made = new DiskSpaceMonitor([] { return yorv::platform::AppFolders::documentsDir(); },
                                          &DiskSpaceMonitor::writeProbe, qApp);
        DatabaseWorker::setDiskFullObserver([made = QPointer<DiskSpaceMonitor>(made)](const QString& failure) {
            if (made)
                made->noteDiskFull(failure);
        });
        return made;
    }();
    return *monitor;
}

DiskSpaceMonitor::DiskSpaceMonitor(std::function<QString()> folder, Probe probe, QObject* parent)
    : QObject(parent), m_folder(std::move(folder)), m_probe(std::move(probe))
{
}

DiskSpaceMonitor::~DiskSpaceMonitor() = default;

std::chrono::seconds DiskSpaceMonitor::probeDelay(int failedProbes)
{
    const RetryOptions waits{.delayFactor = std::chrono::seconds(1), .randomizationFactor = 0.0,
                             .maxDelay = std::chrono::seconds(60)};
    return std::chrono::duration_cast<std::chrono::seconds>(backoffDelay(waits, std::max(failedProbes, 0) + 1, 0.0));
}

bool DiskSpaceMonitor::writeProbe(const QString& folder)
{
    QFile file(QDir(folder).filePath(kProbePrefix + QString::number(QCoreApplication::applicationPid())));
    // Unbuffered, so that a write that does not fit fails here and now.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    const QByteArray block(64 * 1024, '\0');
    bool fits = true;
    for (qint64 written = 0; fits && written < kProbeBytes; written += block.size())
        fits = file.write(block) == block.size();
#ifdef Q_OS_UNIX
    fits = fits && ::fsync(file.handle()) == 0;
#endif
    file.close();
    file.remove();
    return fits;
}

QString DiskSpaceMonitor::folder() const { return QDir::toNativeSeparators(m_folder()); }

bool DiskSpaceMonitor::isProbePlanned() const { return m_probeTimer && m_probeTimer->isActive(); }

bool DiskSpaceMonitor::noteFailure(const std::exception_ptr& failure)
{
    if (!isDiskFullFailure(failure))
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        noteDiskFull(QString::fromUtf8(error.what()));
    }
    return true;
}

void DiskSpaceMonitor::noteDiskFull(const QString& failure)
{
    if (m_full)
        return;
    markFull(failure);
    planProbe();
}

void DiskSpaceMonitor::markFull(const QString& failure)
{
    const qint64 now = Clock::current()->now().toMSecsSinceEpoch();
    // Room that lasted a while is a fresh start; room that did not goes on
    // with the waits reached before.
    if (!m_roomSinceMs || now - *m_roomSinceMs >= std::chrono::milliseconds(kSettleTime).count())
        m_failedProbes = 0;
    m_roomSinceMs.reset();
    m_full = true;
    Logger::warning(QStringLiteral("💾 DISK FULL: No room left on the disk holding %1 (%2)").arg(folder(), failure));
}

bool DiskSpaceMonitor::checkNow()
{
    const QDir dir(m_folder());
    for (const QString& name : dir.entryList({kProbePrefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden))
        QFile::remove(dir.filePath(name));
    // Plenty of room, as the filesystem counts it, needs no probe.
    const QStorageInfo storage(dir.path());
    const bool plenty = storage.isValid() && storage.bytesAvailable() >= kPlentyBytes;
    if (plenty || m_probe(dir.path())) {
        if (m_full && !m_probeRunning) {
            m_probeTimer.reset();
            probeFinished(true);
        }
        return true;
    }
    if (!m_full) {
        markFull(QStringLiteral("a probe of %1 bytes did not fit").arg(kProbeBytes));
        planProbe();
        emit changed();
    }
    return false;
}

void DiskSpaceMonitor::planProbe()
{
    m_nextProbeIn = probeDelay(m_failedProbes);
    Logger::info(QStringLiteral("🔄 DISK FULL: Checking for room again in %1 s").arg(m_nextProbeIn.count()));
    m_probeTimer = Clock::current()->startTimer(m_nextProbeIn, false, [this] { probeNow(); });
    emit changed();
}

void DiskSpaceMonitor::probeNow()
{
    if (!m_full || m_probeRunning)
        return;
    m_probeTimer.reset();
    m_probeRunning = true;
    m_nextProbeIn = std::chrono::seconds(0);
    emit changed();
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        const bool fits = watcher->result();
        watcher->deleteLater();
        probeFinished(fits);
    });
    watcher->setFuture(QtConcurrent::run(m_probe, m_folder()));
}

void DiskSpaceMonitor::probeFinished(bool fits)
{
    m_probeRunning = false;
    if (!fits) {
        ++m_failedProbes;
        planProbe();
        return;
    }
    m_full = false;
    m_roomSinceMs = Clock::current()->now().toMSecsSinceEpoch();
    Logger::info(QStringLiteral("✅ DISK SPACE: There is room again on the disk holding ") + folder());
    emit changed();
    emit roomReturned();
}
