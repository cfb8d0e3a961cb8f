#pragma once

#include <QByteArray>
#include <QString>

namespace yorv::local {

// The JWT signing secret of a data folder: made once from the random source,
// kept in DIR/jwt_secret readable by the owner only. The file appears only
// whole; one that holds less than a whole secret is "damaged".
bool loadOrCreateSecret(const QString& dataDir, QByteArray* secret, QString* error);

// Writes a file readable by the owner only (0600 whatever the umask),
// replacing what was there whole or not at all (a link in its place is
// replaced, not followed); false with the system's reason ("No space left
// on device") in `error`, the old file then as it was.
bool writePrivateFile(const QString& path, const QByteArray& bytes, QString* error);

} // namespace yorv::local
