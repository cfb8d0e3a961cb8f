#include "platform/file_replacement.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace yorv::platform {

namespace {

#ifdef Q_OS_WIN

std::wstring native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

bool move(const QString& source, const QString& target, DWORD flags, int* code)
{
    if (MoveFileExW(native(source).c_str(), native(target).c_str(), flags | MOVEFILE_WRITE_THROUGH))
        return true;
    *code = int(GetLastError());
    return false;
}

bool isNameTaken(int code)
{
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}

#else

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// Where the file system cannot rename without replacing, a hard link claims
// the name just as atomically.
bool moveKeeping(const QByteArray& source, const QByteArray& target, int* code)
{
#ifdef Q_OS_LINUX
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) {
        *code = errno;
        return false;
    }
#endif
    if (::link(source.constData(), target.constData()) != 0) {
        *code = errno;
        return false;
    }
    ::unlink(source.constData());
    return true;
}

#endif

} // namespace

bool replaceFile(const QString& source, const QString& target, QString* error)
{
    int code = 0;
#ifdef Q_OS_WIN
    const bool moved = move(source, target, MOVEFILE_REPLACE_EXISTING, &code);
#else
    const bool moved = std::rename(native(source).constData(), native(target).constData()) == 0;
    if (!moved)
        code = errno;
#endif
    if (!moved && error)
        *error = qt_error_string(code);
    return moved;
}

FileMove moveWithoutReplacing(const QString& source, const QString& target, QString* error)
{
    int code = 0;
#ifdef Q_OS_WIN
    const bool moved = move(source, target, 0, &code);
    const bool taken = !moved && isNameTaken(code);
#else
    const bool moved = moveKeeping(native(source), native(target), &code);
    const bool taken = !moved && code == EEXIST;
#endif
    if (moved)
        return FileMove::moved;
    if (error)
        *error = qt_error_string(code);
    return taken ? FileMove::nameTaken : FileMove::failed;
}

} // namespace yorv::platform
