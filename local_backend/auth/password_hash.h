#pragma once

#include <QString>

namespace yorv::local {

// Salted PBKDF2-HMAC-SHA256, stored as "pbkdf2_sha256$<iterations>$<salt>$<hash>".
QString hashPassword(const QString& password);
bool verifyPassword(const QString& password, const QString& stored);

} // namespace yorv::local
