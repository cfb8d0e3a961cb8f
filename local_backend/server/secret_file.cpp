#include "server/secret_file.h"

#include "common/crypto.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yorv::local {

namespace {

constexpr int kSecretBytes = 32;

bool writeAll(int fd, const QByteArray& bytes)
{
    for (qsizetype at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + at, static_cast<size_t>(bytes.size() - at));
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

// So that a name linked into the folder outlives a power cut.
void syncFolder(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// The secret is written whole into a temporary file of its own (0600) and
// only then linked to its name, so the name never holds less than the whole
// secret: a crash leaves at most a temporary, which nothing reads. A link
// never replaces: of two starts at once, the first secret in place is kept.
bool createSecret(const QString& dataDir, const QByteArray& nativePath, QString* error)
{
    QByteArray temporary = nativePath + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot write the signing secret");
        return false;
    }
    bool written = writeAll(fd, randomBytes(kSecretBytes).toHex()) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    const bool placed = written && (::link(temporary.constData(), nativePath.constData()) == 0 || errno == EEXIST);
    ::unlink(temporary.constData());
    if (!placed) {
        *error = QStringLiteral("cannot write the signing secret");
        return false;
    }
    syncFolder(dataDir);
    return true;
}

} // namespace

bool loadOrCreateSecret(const QString& dataDir, QByteArray* secret, QString* error)
{
    const QString path = QDir(dataDir).filePath(QStringLiteral("jwt_secret"));
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat existing {};
    if (::lstat(nativePath.constData(), &existing) != 0 && errno == ENOENT
        && !createSecret(dataDir, nativePath, error))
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
    const QByteArray nativePath = QFile::encodeName(path);
    const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *error = QStringLiteral("cannot write ") + path;
        return false;
    }
    // An older file keeps its mode through O_CREAT: set it.
    bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, bytes);
    written = ::close(fd) == 0 && written;
    if (!written)
        *error = QStringLiteral("cannot write ") + path;
    return written;
}

} // namespace yorv::local
