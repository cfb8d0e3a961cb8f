#pragma once

#include <QString>

#include <cstdint>

namespace yorv::platform {

// What tells one version of a file from the next without reading it: its
// size, its modification time to the nanosecond the file system keeps and
// the identity of the file itself (a file replaced by a rename, as
// FileReplacement replaces one, is another file). A reader that keeps what it
// read may use it again while the stamp is unchanged.
struct FileStamp {
    bool exists = false;
    // Why the file could not be looked at (an errno other than "no such
    // file"): it may well be there. 0 when it was looked at.
    int error = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    std::uint64_t device = 0;
    std::uint64_t file = 0;

    // The stamp of the file at that path now; not existing is a stamp too.
    static FileStamp of(const QString& path);

    // Known not to be there, as opposed to not looked at.
    bool isAbsent() const { return !exists && error == 0; }

    bool operator==(const FileStamp&) const = default;
};

} // namespace yorv::platform
