#pragma once

#include <QString>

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

    // While it lives, new files and started programs get the user's usual
    // mask; for handing a file or an address to another program, which
    // inherits the mask. Files other threads create in that instant land
    // in folders only the user can enter, and the next start tightens them.
    class UsualMaskScope {
    public:
        UsualMaskScope();
        ~UsualMaskScope();
        UsualMaskScope(const UsualMaskScope&) = delete;
        UsualMaskScope& operator=(const UsualMaskScope&) = delete;

    private:
        bool m_changed = false;
    };
};

} // namespace yorv::platform
