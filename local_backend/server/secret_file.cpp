#include "server/secret_file.h"

#include "common/crypto.h"

#include "platform/file_replacement.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <sys/stat.h>

namespace yorv::local {

namespace {

constexpr int kSecretBytes = 32;

// The secret is written whole into a temporary file of its own (0600) and
// only then given its name, so the name never holds less than the whole
// secret: a crash leaves at most a temporary, which nothing reads. It never
// replaces: of two starts at once, the first secret in place is kept.
bool createSecret(const QString& path, QString* error)
{
    try {
        platform::FileReplacement file(path, platform::FileReplacement::Existing::keep);
        const QByteArray hex = randomBytes(kSecretBytes).toHex();
        if (file.write(hex) != hex.size())
            file.throwIfFailed();
        file.commit();
        return true;
    } catch (const platform::PlatformError& failure) {
        *error = QStringLiteral("cannot write the signing secret: ") + QString::fromUtf8(failure.what());
        return false;
    }
}

} // namespace

bool loadOrCreateSecret(const QString& dataDir, QByteArray* secret, QString* error)
{
    const QString path = QDir(dataDir).filePath(QStringLiteral("jwt_secret"));
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat existing {};
    if (::lstat(nativePath.constData(), &existing) != 0 && errno == ENOENT && !createSecret(path, error))
        return false;
    ::chmod(nativePath.constData(), S_IRUSR | S_IWUSR);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the signing secret");
        return false;
    }
    // A file holding less than a whole secret is refused, never replaced:
    // an older version's crash left it empty, but it may as well be a
    // secret cut short later, and a new one would silently void every key
    // and token issued under it. Removing it is the owner's choice.
    const QByteArray decoded = QByteArray::fromHex(file.readAll().trimmed());
    if (decoded.size() < kSecretBytes) {
        *error = QStringLiteral("the signing secret file is damaged");
        return false;
    }
    *secret = decoded;
    return true;
}

bool writePrivateFile(const QString& path, const QByteArray& bytes, QString* error)
{
    // A new file takes the place of the old one (a link there is replaced,
    // never followed), whole or not at all.
    try {
        platform::replaceFileContents(path, bytes);
        return true;
    } catch (const platform::PlatformError& failure) {
        *error = QString::fromUtf8(failure.what());
        return false;
    }
}

} // namespace yorv::local
