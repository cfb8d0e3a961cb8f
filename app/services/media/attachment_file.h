#pragma once

#include "database/tables/messages.h"

#include <QString>

#include <optional>

// Where the bytes of a message's attachment may be read on this device.
// A received row names its attachment by an address its sender chose, and
// that address is only ever something to download: the one file a received
// attachment has here is the copy our download manager decrypted into the
// folder of its kind, named after the message. Whatever else a peer's
// address names (an absolute path, a file:// address, a relative path) is
// never opened, saved, played or drawn.
class AttachmentFile {
public:
    AttachmentFile() = delete;

    // "http://" or "https://" at the start: an address to fetch, never a file.
    static bool isWebAddress(const QString& address);
    // The folder under the documents folder that a received attachment of
    // this kind is decrypted into; empty for any other kind.
    static QString receivedFolder(const QString& kind);

    // The download completed and the stored path is a file named after the
    // message directly inside the received folder of its kind, and it is there.
    static bool isDownloadedCopy(const Message& message);
    // The same row whose copy has gone (deleted by the user, a clean-up):
    // downloaded again from the row's remote address when it keeps one.
    static bool isLostCopy(const Message& message);
    // Where a received attachment's encrypted object is fetched from: the
    // stored path while it is a web address, then the address the row keeps
    // beside its local copy. Empty when neither is one.
    static QString remoteAddress(const Message& message);
    // The download status a received attachment is shown with: a refused
    // address and a lost copy that cannot be fetched again are failed, a
    // lost copy that can is downloading (its screen starts it again).
    static QString shownDownloadStatus(const Message& message);
    // The file to open, save, play or draw, or empty: an own message's stored
    // path (the file the user sent) unless that is a web address; a received
    // message's only its downloaded copy.
    static QString localFile(const Message& message, bool isOwn);
    // A received attachment whose address is neither a web address nor our
    // downloaded copy (present or lost): a failed download, whatever else
    // the row says.
    static bool isRefusedAddress(const Message& message, bool isOwn);

    // Why a received attachment can never be fetched and read; empty when it
    // can (an encrypted object at a web address, with its metadata).
    static QString unavailableReason(const std::optional<QString>& address, bool encrypted, bool hasMetadata);

    // A file of the application's own temporary folder (a re-encoded picture,
    // a compressed video): ours to move or remove.
    static bool isTemporaryCopy(const QString& path);
    // Where a message sent from a temporary copy keeps its file: the copy
    // moved into the sent folder of its kind, named after the message, so
    // that no sweep of the temporary folder takes it. The path unchanged
    // when it is not a temporary copy or cannot be moved.
    static QString keepForSending(const QString& path, const QString& kind, const QString& messageId);
};
