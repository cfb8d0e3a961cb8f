/*
 * Deletes old files from the application's temporary folder unless a message row still points to
 * them. The sweep picks candidates by age, asks the database which of them are named, and removes
 * the rest. The process-level wrapper supplies the store and the start time and logs a failure
 * instead of passing it on.
 */
#include "services/media/transfers/temporary_copies.h"

#include "platform/app_folders.h"
#include "services/media/transfers/media_transfer_context.h"
#include "services/store/database_service.h"
#include "utils/failure_text.h"
#include "utils/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimer>

namespace {

// Of the candidates, those a stored message names as its file or its
// thumbnail (a message sent by an older version kept its copy here).
QCoro::Task<QSet<QString>> namedByMessages(DatabaseService* database, QStringList candidates)
{
    // Bare file names serve as a first filter, so that only stored paths sharing a name with a
    // candidate are resolved on disk.
    QSet<QString> names;
    for (const QString& path : std::as_const(candidates))
        names.insert(QFileInfo(path).fileName());
    const QList<QueryRow> rows = co_await database->database().customSelect(QStringLiteral(
        "SELECT media_path AS path FROM messages WHERE media_path IS NOT NULL "
        "UNION SELECT video_thumbnail_path FROM messages WHERE video_thumbnail_path IS NOT NULL"));
    QSet<QString> named;
    for (const QueryRow& row : rows) {
        const QFileInfo stored(row.value(QStringLiteral("path")).toText());
        if (!names.contains(stored.fileName()))
            continue;
        // Both sides are compared in canonical form, so two spellings of one path match. The
        // result is empty for a file that no longer exists, and such a row protects nothing.
        const QString canonical = stored.canonicalFilePath();
        if (!canonical.isEmpty())
            named.insert(canonical);
    }
    co_return named;
}

} // namespace

QCoro::Task<int> TemporaryCopies::sweep(DatabaseService* database, QDateTime startedAt)
{
    const QDir folder(yorv::platform::AppFolders::temporaryDir());
    QStringList candidates;
    // Links are left out, so a candidate's canonical path is the file in this folder and not a
    // link's target elsewhere. Subfolders are not entered.
    const QFileInfoList files = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo& file : files)
        if (file.lastModified() < startedAt)
            candidates.append(file.canonicalFilePath());
    // Without a database no name can be checked, so nothing is removed.
    if (candidates.isEmpty() || !database)
        co_return 0;
    // The lookup finishes before the first removal; if it throws, all files stay.
    const QSet<QString> named = co_await namedByMessages(database, candidates);
    int removed = 0;
    for (const QString& path : std::as_const(candidates)) {
        if (named.contains(path))
            continue;
        // Only successful removals count: of five candidates with one named and one that cannot be
        // removed, the result is 3.
        if (QFile::remove(path))
            ++removed;
        else
            Logger::warning(QStringLiteral("⚠️ TEMP: Could not remove a copy left by an earlier run: ") + path);
    }
    if (removed > 0)
        Logger::info(QStringLiteral("🧹 TEMP: Removed %1 copies left by earlier runs").arg(removed));
    co_return removed;
}

QCoro::Task<void> TemporaryCopies::sweepForThisProcess()
{
    try {
        co_await sweep(&DatabaseService::instance(), media_transfer::processStartedAt().toQDateTime());
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ TEMP: Sweep of the temporary folder failed: ")
                        + failureText(std::current_exception()));
    }
}

void TemporaryCopies::startSweepForThisProcess()
{
    // From the event loop, after the start-up step under way, which stays
    // the first to use the store.
    QTimer::singleShot(0, QCoreApplication::instance(), [] { sweepForThisProcess(); });
}
