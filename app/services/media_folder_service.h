#pragma once

#include <QCoroTask>
#include <QString>

// Makes sure a named media folder exists under the application documents
// folder; a failure is logged under the service's tag and not passed on.
class MediaFolderService {
public:
    MediaFolderService(QString folderName, QString logTag);
    virtual ~MediaFolderService() = default;

    QCoro::Task<void> initialize();
    QString folderPath() const;
    const QString& folderName() const { return m_folderName; }

private:
    QString m_folderName;
    QString m_logTag;
};
