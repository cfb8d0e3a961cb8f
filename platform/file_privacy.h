#pragma once

#include <QString>

class QProcess;
class QUrl;

namespace yorv::platform {

// Who may read what this program writes. Its own files (the data folder and
// everything in it: the database and its journals, preferences, the task
// store, decrypted media, caches) are the user's alone, whatever umask the
// program was started with. What the user asks to keep elsewhere (a save to
// Downloads) and the programs started from here get the user's usual mode.
class FilePrivacy {
public:
    // From now on this process creates folders 0700 and files 0600 (umask
    // 077); the mask it replaces is kept as the user's usual one. Called
    // first thing in main, before any thread starts. A second call changes
    // nothing.
    static void keepNewFilesPrivate();
    // The umask the user started the program with.
    static unsigned usualMask();

    // Creates a folder for the user alone (0700), or tightens an existing one.
    static bool makePrivateFolder(const QString& path);
    // Whether the folder (a link to it followed) is this user's and nobody
    // else may enter it: only there may a socket or a secret lie.
    static bool isPrivateFolder(const QString& path);
    // Takes the group and other bits off root and every folder and file
    // under it. Symbolic links are neither followed nor changed. False when
    // a mode could not be changed.
    static bool tightenTree(const QString& root);

    // The mode the user's own mask gives a new file (0666) or folder (0777).
    static bool giveUsualMode(const QString& path);
    // Creates the folder and any missing parent with the user's usual mode.
    static bool makeUsualFolder(const QString& path);

    // Makes the process start its program with the user's usual mask,
    // set in the child between fork and exec, so that this process's own
    // mask never changes: files other threads create meanwhile stay private.
    static void giveUsualMask(QProcess& process);
    // Hands a file or an address to the desktop's opener ("xdg-open"),
    // started with the user's usual mask; false when it could not be
    // started. Where there is no such program, Qt's own opening is used.
    static bool openWithDesktop(const QUrl& url);
};

} // namespace yorv::platform
