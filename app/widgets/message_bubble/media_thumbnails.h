#pragma once

#include "utils/image_file_loader.h"

#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

// Pictures of image messages decoded off the interface thread (size-guarded
// QImageReader), kept for painting. A bubble asks while painting; a picture
// not decoded yet is started and `ready` tells the list to paint again.
class MediaThumbnails : public QObject {
    Q_OBJECT

public:
    static constexpr int kShortSide = 480;
    static constexpr int kCacheLimit = 120;

    static MediaThumbnails& instance();

    // The decoded picture, or a null image while it loads or when it failed.
    // A peer's picture (a received image) is decoded only as the formats
    // taken from peers.
    QImage picture(const QString& path, PictureOrigin origin = PictureOrigin::Own);
    bool failed(const QString& path) const { return m_failed.contains(path); }
    bool isDecoded(const QString& path) const { return m_pictures.contains(path); }
    // Forgets a path (its file changed).
    void forget(const QString& path);

    // What decodes a picture; a test puts one in that waits until it lets
    // it go, to look at what shows meanwhile. Empty: the image loader.
    using Decoder = std::function<QCoro::Task<LoadedImage>(QString path, int shortSide)>;
    static void setDecoderForTesting(Decoder decoder);

signals:
    void ready(const QString& path);

private:
    void load(const QString& path, PictureOrigin origin);

    QHash<QString, QImage> m_pictures;
    QSet<QString> m_loading;
    QSet<QString> m_failed;
};
