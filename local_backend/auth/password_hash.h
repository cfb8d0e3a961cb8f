#pragma once

#include <QString>

namespace yorv::local {

// Salted PBKDF2-HMAC-SHA256, stored as "pbkdf2_sha256$<iterations>$<salt>$<hash>".
QString hashPassword(const QString& password);
bool verifyPassword(const QString& password, const QString& stored);
// A well-formed stored hash that no password matches, verified at the same
// cost as a real one (for e-mails that have no account).
QString unmatchableHash();

} // namespace yorv::local
