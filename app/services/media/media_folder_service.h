#pragma once

// The media folder: images, videos and voice notes, their folders on disk, and
// (in transfers/) their encrypted uploads and downloads.

#include <QCoroTask>
#include <QString>

// Makes sure a named media folder exists under the application documents
// folder; a failure is logged under the service's tag and not passed on.
class MediaFolderService {
public:
    // What a service says once its folder is ready; empty texts say nothing.
    struct Announcements {
        QString created;  // the folder was missing and is made now
        QString ready;    // after every initialisation that worked
    };

    MediaFolderService(QString folderName, QString logTag, Announcements announcements = {});
    virtual ~MediaFolderService() = default;

    QCoro::Task<void> initialize();
    QString folderPath() const;
    const QString& folderName() const { return m_folderName; }

private:
    QString m_folderName;
    QString m_logTag;
    Announcements m_announcements;
};
