#pragma once

#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

namespace yorv::test {

// The permission bits of a path (a link's own, not its target's), or -1.
inline int modeOf(const QString& path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return static_cast<int>(status.st_mode & 07777);
}

// Every folder and file under root, root included, that others than its
// owner may use ("path 0755"), links aside. Empty when all are private.
inline QStringList entriesOpenToOthers(const QString& root)
{
    QStringList open;
    const auto check = [&open](const QString& path) {
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || S_ISLNK(status.st_mode))
            return;
        if ((status.st_mode & 077) != 0)
            open << QStringLiteral("%1 %2").arg(path).arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
    };
    check(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        check(it.next());
    return open;
}

// Sets this process's umask while it lives, so that the programs a test
// starts meanwhile inherit it.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_previous;
};

} // namespace yorv::test
