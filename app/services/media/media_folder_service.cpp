/*
 * Makes a named folder under the documents folder and logs the outcome; a std::exception on the
 * way ends in the log, so the caller is not told that the folder is missing.
 */
#include "services/media/media_folder_service.h"

#include "platform/app_folders.h"
#include "utils/logger.h"

#include <QDir>
#include <QFileInfo>

#include <exception>

MediaFolderService::MediaFolderService(QString folderName, QString logTag, Announcements announcements)
    : m_folderName(std::move(folderName)), m_logTag(std::move(logTag)), m_announcements(std::move(announcements))
{
}

QString MediaFolderService::folderPath() const
{
    return QDir(yorv::platform::AppFolders::documentsDir()).filePath(m_folderName);
}

QCoro::Task<void> MediaFolderService::initialize()
{
    try {
        const QString path = folderPath();
        // Read before mkpath, which also succeeds on a folder that is already there; afterwards a
        // new folder could not be told from an old one.
        const bool existed = QFileInfo(path).isDir();
        if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
            throw std::runtime_error(("Cannot create folder " + path).toStdString());
        if (!existed && !m_announcements.created.isEmpty())
            Logger::info(m_announcements.created);
        if (!m_announcements.ready.isEmpty())
            Logger::info(m_announcements.ready);
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ ") + m_logTag + QStringLiteral(": Initialization failed: ")
                      + QString::fromUtf8(error.what()));
    }
    // Nothing is awaited above; this statement is what makes the function a coroutine.
    co_return;
}
