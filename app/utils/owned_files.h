#pragma once

#include <QString>
#include <QStringList>

// The files the application itself owns: those inside its named media and
// temporary folders under the documents folder. Only these are ever deleted
// on the user's behalf; a file the user picked from elsewhere is left alone.
class OwnedFiles {
public:
    OwnedFiles() = delete;

    enum class Outcome { Deleted, Missing, NotOwned, Failed };

    // The media and transfer folders under the documents folder.
    static const QStringList& mediaFolderNames();
    // Absolute paths of those folders and of the temporary folder.
    static QStringList ownedFolders();
    // True when the path, symbolic links resolved, lies inside an owned folder.
    static bool isOwned(const QString& path);
    // Deletes the file when it exists and is owned.
    static Outcome deleteIfOwned(const QString& path, QString* error = nullptr);
    // Owned files whose name contains the marker (a message id): the
    // encrypted and decrypted copies that the media pipeline names after it.
    static QStringList filesNamedAfter(const QString& marker);
    // The same for many markers at once, in one walk of the folders.
    static QStringList filesNamedAfterAny(const QStringList& markers);
};
