#pragma once

#include <QString>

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

} // namespace yorv::platform
