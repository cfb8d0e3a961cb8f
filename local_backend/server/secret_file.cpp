#include "server/secret_file.h"

#include "common/crypto.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yorv::local {

namespace {
constexpr int kSecretBytes = 32;
}

bool loadOrCreateSecret(const QString& dataDir, QByteArray* secret, QString* error)
{
    const QString path = QDir(dataDir).filePath(QStringLiteral("jwt_secret"));
    const QByteArray nativePath = QFile::encodeName(path);
    const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        const QByteArray hex = randomBytes(kSecretBytes).toHex();
        const bool written = ::write(fd, hex.constData(), static_cast<size_t>(hex.size())) == hex.size();
        ::close(fd);
        if (!written) {
            *error = QStringLiteral("cannot write the signing secret");
            return false;
        }
    }
    ::chmod(nativePath.constData(), S_IRUSR | S_IWUSR);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the signing secret");
        return false;
    }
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
    const QByteArray nativePath = QFile::encodeName(path);
    const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *error = QStringLiteral("cannot write ") + path;
        return false;
    }
    // An older file keeps its mode through O_CREAT: set it.
    bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    for (qsizetype at = 0; written && at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + at, static_cast<size_t>(bytes.size() - at));
        written = n > 0;
        at += n > 0 ? n : 0;
    }
    written = ::close(fd) == 0 && written;
    if (!written)
        *error = QStringLiteral("cannot write ") + path;
    return written;
}

} // namespace yorv::local
