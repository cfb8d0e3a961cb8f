#pragma once

// A small tmpfs of the test's own, mounted on a temporary folder (the tests
// run as root in CI) and unmounted when it goes: a real filesystem that can
// be filled up, so that writes fail as they fail on a full disk.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace yorv::test {

class SmallFilesystem {
public:
    explicit SmallFilesystem(qint64 bytes)
    {
        if (!m_dir.isValid()) {
            m_error = QStringLiteral("no temporary folder");
            return;
        }
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        if (::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", 0, options.constData()) != 0) {
            m_error = QStringLiteral("cannot mount a tmpfs: ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        m_mounted = true;
    }
    ~SmallFilesystem()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool mounted() const { return m_mounted; }
    QString error() const { return m_error; }
    QString path() const { return m_dir.path(); }

    // Writes a filler file until no byte more fits; true once it is full.
    bool fill()
    {
        QFile filler(fillerPath());
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return false;
        const QByteArray chunk(4096, 'x');
        while (filler.write(chunk) == chunk.size()) {
        }
        // What a smaller write can still take.
        while (filler.write(chunk.left(1)) == 1) {
        }
        return true;
    }
    // Room again: the filler goes.
    void makeRoom() { QFile::remove(fillerPath()); }

private:
    QString fillerPath() const { return QDir(m_dir.path()).filePath(QStringLiteral("filler.bin")); }

    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_error;
};

} // namespace yorv::test
