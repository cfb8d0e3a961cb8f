/*
 * Polls SQLite's data_version on a timer and, when the number differs from the last one read,
 * emits the database's tablesChanged and then its own signal. The reads are coroutines that may
 * end after the watcher is gone, so they hold it through a QPointer.
 */
#include "database/external_change_watcher.h"

#include "database/app_database.h"

#include <QCoroTask>
#include <QPointer>

#include <utility>

namespace {

QCoro::Task<std::optional<qint64>> currentVersion(AppDatabase* database)
{
    try {
        const QString sql = QStringLiteral("PRAGMA data_version");
        const QList<QueryRow> rows = co_await database->customSelect(sql);
        if (!rows.isEmpty())
            co_return rows.first().value(0).to<qint64>();
    } catch (...) {
        // A busy or closed file: the next tick looks again.
    }
    co_return std::nullopt;
}

QCoro::Task<void> readVersion(QPointer<ExternalChangeWatcher> watcher, AppDatabase* database,
                              std::function<void(std::optional<qint64>)> done)
{
    const std::optional<qint64> version = co_await currentVersion(database);
    // The callback holds a bare pointer to the watcher, so it must not run once the watcher is
    // gone.
    if (watcher)
        done(version);
}

} // namespace

ExternalChangeWatcher::ExternalChangeWatcher(AppDatabase& database, QObject* parent)
    : QObject(parent), m_database(&database)
{
    m_timer.setInterval(kIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &ExternalChangeWatcher::check);
}

QCoro::Task<void> ExternalChangeWatcher::startFromNow()
{
    QPointer<ExternalChangeWatcher> self(this);
    const std::optional<qint64> version = co_await currentVersion(m_database);
    if (!self)
        co_return;
    m_reportFirstReading = !version;
    if (version)
        m_lastVersion = version;
    m_timer.start();
}

void ExternalChangeWatcher::check()
{
    // A tick that comes while a read is still out is dropped. The callback clears the flag before
    // anything else, so a failed read does not stop the polling.
    if (m_checking)
        return;
    m_checking = true;
    QPointer<ExternalChangeWatcher> self(this);
    readVersion(self, m_database, [this](std::optional<qint64> version) {
        m_checking = false;
        if (!version)
            return;
        // After a plain start() the first reading only becomes the baseline; with the flag set by
        // startFromNow() it counts as a change, once.
        const bool changed = m_lastVersion ? *m_lastVersion != *version : std::exchange(m_reportFirstReading, false);
        m_lastVersion = version;
        if (!changed)
            return;
        emit m_database->tablesChanged({QStringLiteral("messages"), QStringLiteral("chats"), QStringLiteral("users")});
        emit externalChangeSeen();
    });
}
