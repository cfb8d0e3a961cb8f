/*
 * Finds and deletes half-written files by folder and name. sweep() walks the data folder, the
 * program's folders inside it and the Downloads folder, and passes each walk a predicate:
 * isLeftover() for the data folders, isSavedCopyPart() for Downloads. sweepFolder() applies it to
 * every file found and leaves the decision on age and live writers to
 * TemporaryFiles::removeLeftover(). startSweep() runs the same on a pool thread.
 */
#include "shell/leftover_files.h"

#include "services/avatars/avatar_cache_service.h"

#include "platform/app_folders.h"
#include "platform/temporary_files.h"
#include "utils/logger.h"
#include "utils/owned_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>

namespace {

// Folders that keep names from elsewhere (a peer's document, a picked
// file): a kept file there may end like an older temporary.
bool keepsForeignNames(const QString& folderInData)
{
    // Only the first path component counts, so "tmp/a/b" is judged like "tmp".
    const QString top = folderInData.section(QLatin1Char('/'), 0, 0);
    return top == QLatin1String("cached_documents") || top == QLatin1String("document_messages")
           || top == QLatin1String("tmp");
}

// The files of `folder` (and below, with Subdirectories) that isOurs names,
// given their folder as a path below `base`.
int sweepFolder(const QString& base, const QString& folder, QDirIterator::IteratorFlags flags,
                const QDateTime& changedBefore, const std::function<bool(const QString&, const QString&)>& isOurs)
{
    const QDir root(base);
    int removed = 0;
    // Hidden is needed because the temporaries start with a dot; links are passed over, so a
    // link's target is not removed through it.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, flags);
    while (it.hasNext()) {
        const QFileInfo file(it.next());
        QString below = root.relativeFilePath(file.absolutePath());
        // A file directly in the base gives ".", but isLeftover() expects an empty path for that
        // folder.
        if (below == QLatin1String("."))
            below.clear();
        // The name is tested first, so a file with another name never reaches the removal; only a
        // removal that succeeded is counted.
        if (isOurs(below, file.fileName())
            && yorv::platform::TemporaryFiles::removeLeftover(file.absoluteFilePath(), changedBefore))
            ++removed;
    }
    return removed;
}

} // namespace

bool LeftoverFiles::isLeftover(const QString& folderInData, const QString& fileName)
{
    using yorv::platform::TemporaryFiles;
    // This strict form counts in every folder, also in those that keep foreign names.
    if (TemporaryFiles::isTemporaryName(fileName))
        return true;
    if (folderInData.isEmpty() && fileName.startsWith(QLatin1String(".disk_space_probe_")))
        return true;
    // The folder must match exactly: "a.part" directly in temp_downloads is a leftover, but in a
    // folder below it this rule does not apply.
    if (folderInData == QLatin1String("temp_downloads") && fileName.endsWith(QLatin1String(".part")))
        return true;
    // The wider test, with true, also accepts the older form. A peer's document could bear such a
    // name, so folders with foreign names are left out.
    return !keepsForeignNames(folderInData) && TemporaryFiles::isTemporaryName(fileName, true);
}

bool LeftoverFiles::isSavedCopyPart(const QString& fileName)
{
    // QTemporaryFile's ".yorv-XXXXXX.part" (see MediaSaveService).
    static const QRegularExpression form(QStringLiteral("^\\.yorv-[A-Za-z0-9]{6}\\.part$"));
    // The whole name must fit: ".yorv-a1B2c3.part" matches, while ".yorv-a1B2.part" has four
    // characters instead of six and does not.
    return form.match(fileName).hasMatch();
}

int LeftoverFiles::sweep(const QDateTime& changedBefore)
{
    // The data folder itself and the folders of its own inside it, never
    // more: on Windows the data folder is the user's Documents folder.
    const QString data = yorv::platform::AppFolders::documentsDir();
    const auto ours = [](const QString& folder, const QString& name) { return isLeftover(folder, name); };
    // Without Subdirectories, so the user's own folders beside ours are not entered.
    int removed = sweepFolder(data, data, QDirIterator::NoIteratorFlags, changedBefore, ours);
    QStringList folders = OwnedFiles::mediaFolderNames();
    folders << AvatarCacheService::kFolderName << QStringLiteral("tmp");
    for (const QString& name : std::as_const(folders)) {
        const QString folder = QDir(data).filePath(name);
        // A folder that was never made is skipped.
        if (QFileInfo(folder).isDir())
            removed += sweepFolder(data, folder, QDirIterator::Subdirectories, changedBefore, ours);
    }
    // Downloads belongs to the user, so only its top level is read and only the narrow saved-copy
    // form is accepted.
    const QString downloads = yorv::platform::AppFolders::downloadsDir();
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir())
        removed += sweepFolder(downloads, downloads, QDirIterator::NoIteratorFlags, changedBefore,
                               [](const QString&, const QString& name) { return isSavedCopyPart(name); });
    return removed;
}

// The time is captured by value, as the worker may run after the caller has returned. Nobody waits
// on the result; a sweep that removed nothing logs nothing.
void LeftoverFiles::startSweep(QDateTime changedBefore)
{
    (void)QtConcurrent::run([changedBefore] {
        const int removed = sweep(changedBefore);
        if (removed > 0)
            Logger::info(QStringLiteral("🧹 STARTUP CLEANUP: Removed %1 files left half-written by earlier runs").arg(removed));
    });
}
