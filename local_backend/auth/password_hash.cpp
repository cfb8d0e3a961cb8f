/*
 * Makes and checks salted PBKDF2-SHA256 password hashes, stored as one text of four fields split
 * by "$": scheme, iterations, salt and hash.
 */
#include "auth/password_hash.h"

#include "common/crypto.h"

#include <QStringList>

namespace yorv::local {

namespace {
constexpr int kIterations = 100000;
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
}

QString hashPassword(const QString& password)
{
    const QByteArray salt = randomBytes(kSaltBytes);
    const QByteArray hash = pbkdf2Sha256(password.toUtf8(), salt, kIterations, kHashBytes);
    // Base64 has no "$", so the split in verifyPassword finds exactly four parts.
    return QStringLiteral("pbkdf2_sha256$%1$%2$%3")
        .arg(kIterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()));
}

bool verifyPassword(const QString& password, const QString& stored)
{
    const QStringList parts = stored.split(u'$');
    if (parts.size() != 4 || parts[0] != QStringLiteral("pbkdf2_sha256"))
        return false;
    bool ok = false;
    // Taken from the stored text, so older hashes still verify after kIterations changes.
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations < 1)
        return false;
    const QByteArray salt = QByteArray::fromBase64(parts[2].toLatin1());
    const QByteArray expected = QByteArray::fromBase64(parts[3].toLatin1());
    const QByteArray actual = pbkdf2Sha256(password.toUtf8(), salt, iterations, static_cast<int>(expected.size()));
    return constantTimeEquals(actual, expected);
}

// Made once per process with the iterations and sizes of hashPassword, so verifyPassword does the
// same work on it as on a real hash.
QString unmatchableHash()
{
    // Random bytes stand for the hash: no known input gives them.
    static const QString hash = QStringLiteral("pbkdf2_sha256$%1$%2$%3")
                                    .arg(kIterations)
                                    .arg(QString::fromLatin1(randomBytes(kSaltBytes).toBase64()),
                                         QString::fromLatin1(randomBytes(kHashBytes).toBase64()));
    return hash;
}

} // namespace yorv::local
