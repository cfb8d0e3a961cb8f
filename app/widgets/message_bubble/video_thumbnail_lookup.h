#pragma once

#include "database/tables/messages.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

// Thumbnails of received videos: the "thumb_<id>.jpg" already in
// "video_thumbnails", or one made from the file its download decrypted, off
// the interface thread. A bubble asks while painting; `ready` tells the list
// to paint again once a lookup has answered.
class VideoThumbnailLookup : public QObject {
    Q_OBJECT

public:
    static VideoThumbnailLookup& instance();

    // The thumbnail's path, or empty while it is looked for or when none
    // can be made. A video that gave no thumbnail is tried again only once
    // its local file changes.
    QString thumbnailFor(const Message& message);

signals:
    void ready(const QString& messageId);

private:
    void make(const QString& messageId, const QString& videoPath);

    QHash<QString, QString> m_found;
    QSet<QString> m_running;
    QSet<QString> m_failed;
};
