#pragma once

#include <QByteArray>
#include <QString>

namespace yorv::local {

// The JWT signing secret of a data folder: made once from the random source,
// kept in DIR/jwt_secret readable by the owner only.
bool loadOrCreateSecret(const QString& dataDir, QByteArray* secret, QString* error);

} // namespace yorv::local
