#include "platform/app_folders.h"

#include "platform/file_privacy.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QStandardPaths>

namespace yorv::platform {

namespace {

QMutex& foldersMutex()
{
    static QMutex mutex;
    return mutex;
}

QString& overrideDir()
{
    static QString dir;
    return dir;
}

// Folders made private in this process already.
QSet<QString>& preparedDirs()
{
    static QSet<QString> dirs;
    return dirs;
}

// The first time a process meets the folder it is made the user's alone:
// created 0700, or, as an older version left it, tightened with everything
// in it. Later calls only recreate it should it have gone.
void prepare(const QString& dir)
{
    {
        QMutexLocker lock(&foldersMutex());
        if (!preparedDirs().contains(dir)) {
            FilePrivacy::makePrivateFolder(dir);
            FilePrivacy::tightenTree(dir);
            preparedDirs().insert(dir);
            return;
        }
    }
    if (!QFileInfo(dir).isDir())
        FilePrivacy::makePrivateFolder(dir);
}

} // namespace

QString AppFolders::documentsDir()
{
    QString dir;
    {
        QMutexLocker lock(&foldersMutex());
        dir = overrideDir();
    }
    if (dir.isEmpty())
        dir = qEnvironmentVariable("YORV_DATA_HOME");
    if (dir.isEmpty()) {
#ifdef Q_OS_WIN
        dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
#else
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
              + QStringLiteral("/yorv_messenger");
#endif
    }
    prepare(dir);
    return dir;
}

QString AppFolders::temporaryDir()
{
    const QString dir = documentsDir() + QStringLiteral("/tmp");
    FilePrivacy::makePrivateFolder(dir);
    return dir;
}

QString AppFolders::downloadsDir()
{
    const QString env = qEnvironmentVariable("YORV_DOWNLOADS_DIR");
    if (!env.isEmpty())
        return env;
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

QString AppFolders::subfolder(const QString& name)
{
    const QString dir = QDir(documentsDir()).filePath(name);
    FilePrivacy::makePrivateFolder(dir);
    return dir;
}

void AppFolders::setOverride(const QString& documentsDir)
{
    QMutexLocker lock(&foldersMutex());
    overrideDir() = documentsDir;
}

} // namespace yorv::platform
