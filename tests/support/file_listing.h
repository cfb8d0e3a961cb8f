#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

namespace yorv::test {

// The file's bytes; empty when it cannot be read.
inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below the folder, hidden ones included, by its whole path.
inline QStringList filesUnder(const QString& dir)
{
    QStringList files;
    for (QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        files.append(it.next());
    return files;
}

// The same files, by their paths inside the folder.
inline QStringList relativeFilesUnder(const QString& dir)
{
    QStringList files;
    for (const QString& path : filesUnder(dir))
        files.append(QDir(dir).relativeFilePath(path));
    return files;
}

} // namespace yorv::test
