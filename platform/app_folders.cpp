#include "platform/app_folders.h"

#include <QDir>
#include <QMutex>
#include <QMutexLocker>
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
    QDir().mkpath(dir);
    return dir;
}

QString AppFolders::temporaryDir()
{
    const QString dir = documentsDir() + QStringLiteral("/tmp");
    QDir().mkpath(dir);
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
    QDir().mkpath(dir);
    return dir;
}

void AppFolders::setOverride(const QString& documentsDir)
{
    QMutexLocker lock(&foldersMutex());
    overrideDir() = documentsDir;
}

} // namespace yorv::platform
