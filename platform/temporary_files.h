#pragma once

#include <QDateTime>
#include <QString>

namespace yorv::platform {

// The files this program writes under a name of their own before they take
// their final one (FileReplacement, PendingFile, a download's part file, a
// saved copy's), and what a killed writer left of them.
//
// A writer marks the file it writes as its own for as long as it has it open
// (markOwned): a lock the kernel holds, so it goes with the writer however
// the writer ends. A leftover is removed only where no live writer of any
// process holds it (removeLeftover), so a sweep at start never takes the
// file of a run beside it.
class TemporaryFiles {
public:
    TemporaryFiles() = delete;

    // The start of the name a temporary beside `target` gets (its random
    // letters follow): the folder, a dot, the target's name (cut where a long
    // one would leave no room within the file system's 255 bytes a name),
    // then ".tmp-". The leading dot keeps it apart from every name a kept
    // file gets: a peer's file name never starts with one.
    static QString stemBeside(const QString& target);
    // Whether a file name has the form stemBeside gives (".<name>.tmp-" and
    // six or eight letters or digits); with olderForm also without the
    // leading dot, as earlier versions named them.
    static bool isTemporaryName(const QString& fileName, bool olderForm = false);

    // Marks a file this process has open for writing as its own while it
    // stays open (an open-file-description lock on Linux; on Windows a file
    // open without shared deletion cannot be removed, which marks it already).
    static void markOwned(int descriptor);
    // Removes the file when no live writer holds it and it was last changed
    // before `changedBefore` (a writer that made its file since may not have
    // marked it yet). Whether it was removed.
    static bool removeLeftover(const QString& path, const QDateTime& changedBefore);
};

} // namespace yorv::platform
