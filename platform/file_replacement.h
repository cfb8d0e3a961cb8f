#pragma once

#include "platform/platform_error.h"

#include <QByteArray>
#include <QFileDevice>
#include <QIODevice>
#include <QString>

#include <optional>

namespace yorv::platform {

// Moving a finished file into its place in one step. Both paths must be on
// one file system, so a new file is written beside its target first.

// Puts `source` in the place of `target`, replacing a file that is there:
// whoever opens `target` meanwhile gets the old file or the new one, never
// none and never half of one (rename(2); MoveFileEx with replacement on
// Windows). False, with the reason in `error`, when the move fails; `source`
// is then left where it was.
bool replaceFile(const QString& source, const QString& target, QString* error = nullptr);

enum class FileMove { moved, nameTaken, failed };

// Moves `source` to `target` only while no file has that name; the check and
// the move are one step, so a file someone else put there meanwhile is never
// replaced (QFile::rename can fall back to copying over it). On `nameTaken`
// and `failed` `source` is left where it was.
FileMove moveWithoutReplacing(const QString& source, const QString& target, QString* error = nullptr);

// A file written whole or not at all, the one way this program replaces a
// file of its own. The bytes go into a temporary file beside the target,
// private to the user (0600) from its first byte; every write's result is
// checked (unbuffered: no late flush can fail unseen); commit() syncs the
// data, renames the temporary over the target and syncs the folder, so
// that after a crash or a power cut the name holds the old file or the new
// one, whole. On any failure, and when the object goes without commit(),
// the temporary is removed and the target stays byte for byte as it was.
// Failures are PlatformError with the system's reason; a full disk or quota
// is Kind::DiskFull, and is told to DiskSpaceNotices as well (so is a
// replacement that succeeds). The temporary is named as TemporaryFiles
// says and marked as this writer's while it is written.
//
// A QIODevice, so encoders and streams write into it directly; it is open
// for writing once made. Writes after a failed one do nothing and fail.
class FileReplacement final : public QIODevice {
public:
    enum class Existing {
        replace,  // the new file takes the place of one of that name
        keep,     // a file already there stays; the new one is dropped
    };

    // Creates the temporary file; throws PlatformError when it cannot.
    explicit FileReplacement(QString target, Existing existing = Existing::replace);
    ~FileReplacement() override;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    QString target() const { return m_target; }

    // Throws the first failure of a write, if there was one.
    void throwIfFailed() const;
    // Puts the written file in place. False only with Existing::keep when a
    // file of that name was there (the new one is dropped); throws
    // PlatformError when anything failed, the target left as it was.
    bool commit();
    // Drops what was written; the target stays as it was.
    void cancel();

    // Tests where no filesystem can be filled: every replacement in this
    // process fails its writes with `error` (ENOSPC, EIO, ...) once this
    // many bytes of it were written, until stopFailingWritesForTesting().
    static void failWritesForTesting(qint64 afterBytes, int error);
    static void stopFailingWritesForTesting();

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    void fail(const char* step, int error);
    void removeTemporary();

    QString m_target;
    Existing m_existing;
    QString m_temporary;
    int m_fd = -1;
    qint64 m_written = 0;
    std::optional<PlatformError> m_failure;
};

// Replaces `target` with `bytes` through a FileReplacement; throws
// PlatformError, the target left as it was.
void replaceFileContents(const QString& target, const QByteArray& bytes);

// A file that a writer of its own makes by name (an FFmpeg muxer opens its
// output itself), under a temporary name beside its target: the temporary
// is created empty, private and marked as this writer's; commit() syncs it
// and puts it in place, as FileReplacement::commit does. Without commit(),
// and when commit() fails, the temporary is removed and the target stays as
// it was, so a writer that fails or is killed part-way never leaves a cut
// file under the final name.
class PendingFile final {
public:
    // Creates the temporary; throws PlatformError when it cannot.
    explicit PendingFile(QString target);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Where the writer writes.
    QString path() const { return m_temporary; }
    QString target() const { return m_target; }
    // Throws PlatformError, the target left as it was.
    void commit();
    void cancel();

private:
    QString m_target;
    QString m_temporary;
    int m_fd = -1;
};

// The last step of a FileReplacement for a file written elsewhere with
// every write checked (a download streamed to its part file across many
// turns): syncs `written`, renames it over `target` and syncs the folder.
// Throws PlatformError, `written` then removed and the target as it was.
void putWrittenFileInPlace(const QString& written, const QString& target);

// Writes `bytes` into the file at `path` from offset `at` on, cutting away
// what stood there and after it, and syncs the file's data: a file that
// grows by records (a journal), whose torn last record the next write cuts
// off. A file that is not there is made, private to its owner. Whole or
// not at all: on any failure the file is cut back to `at` and PlatformError
// thrown (a full disk of its kind, told to the disk-space monitor).
void writeFileTail(const QString& path, qint64 at, const QByteArray& bytes);

// Syncs the data of an open file to its disk: false, with the system's
// reason in `error`, when the disk did not take it (a full disk may only
// say so now). For files the user keeps that are not replaced through a
// FileReplacement (a copy saved to the user's folders).
bool syncFileData(QFileDevice& file, QString* error = nullptr);

} // namespace yorv::platform
