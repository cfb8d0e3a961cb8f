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
    // Owned files the media pipeline named after the message: one of its
    // prefixes ("image_", "doc_", "encrypted_video_", … or none), then the
    // id, then "." or "_". A name that merely contains the id elsewhere (a
    // peer's document named after another message) is not the message's.
    static QStringList filesOfMessage(const QString& messageId);
    // The same for many messages at once, in one walk of the folders.
    static QStringList filesOfMessages(const QStringList& messageIds);
    // Whether a file name is one the pipeline gives a message of that id.
    static bool isNamedForMessage(const QString& fileName, const QString& messageId);
    // Whether the name is one the pipeline gives another message: a file
    // sent on from our folders (a received copy forwarded) stays that
    // message's, never the sending message's.
    static bool isNamedForAnotherMessage(const QString& fileName, const QString& messageId);
};
