#pragma once

#include <QDateTime>
#include <QString>

// What killed processes left of the files they were writing, in this
// program's own folders: the temporaries of replaced files (".<name>.tmp-…"
// beside the vault, the preferences, avatars and received media, which may
// hold plaintext of media being decrypted, and the "<name>.tmp-…" of older
// versions where no kept file can bear such a name), the part files of
// downloads ("temp_downloads/….part") and of copies saved to the user's
// Downloads folder (".yorv-….part"), and disk-space probes. A file is
// removed only where no live process writes it (see
// platform::TemporaryFiles), so a wake-up run beside the window, or the
// window of another data folder saving to the same Downloads folder, loses
// nothing.
class LeftoverFiles {
public:
    LeftoverFiles() = delete;

    // Whether a file of that name, in that folder of the data folder ("" for
    // the data folder itself, else the path below it), is one of ours left
    // behind when its writer is gone.
    static bool isLeftover(const QString& folderInData, const QString& fileName);
    // Whether a file of that name in the user's Downloads folder is a saved
    // copy's part file.
    static bool isSavedCopyPart(const QString& fileName);

    // Removes the leftovers last changed before `changedBefore` that no live
    // process holds; the number removed. Blocks: for a worker thread.
    static int sweep(const QDateTime& changedBefore);
    // The same on a worker thread, logged; returns at once.
    static void startSweep(QDateTime changedBefore);
};
