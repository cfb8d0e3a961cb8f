/*
 * Serves decoded pictures by path and remembers how each decode ended. picture() answers from the
 * cache or starts a decode; when the coroutine resumes, its callback takes the path out of the
 * loading set, files it as a picture or a failure and emits ready. The loading set keeps repeated
 * paints from starting the same path twice.
 */
#include "widgets/message_bubble/media_thumbnails.h"

#include "utils/image_file_loader.h"

#include <QPointer>

namespace {

MediaThumbnails::Decoder& decoderForTesting()
{
    static MediaThumbnails::Decoder decoder;
    return decoder;
}

QCoro::Task<void> decode(QPointer<MediaThumbnails> self, QString path, PictureOrigin origin,
                         std::function<void(MediaThumbnails&, const QString&, const LoadedImage&)> done)
{
    const MediaThumbnails::Decoder& decoder = decoderForTesting();
    QCoro::Task<LoadedImage> decoding = decoder ? decoder(path, MediaThumbnails::kShortSide)
                                                : ImageFileLoader::load(path, MediaThumbnails::kShortSide, origin);
    const LoadedImage loaded = co_await std::move(decoding);
    // The object may be gone by the time the decode ends; the guarded pointer is then null and the
    // result is dropped.
    if (self)
        done(*self, path, loaded);
}

} // namespace

MediaThumbnails& MediaThumbnails::instance()
{
    static MediaThumbnails thumbnails;
    return thumbnails;
}

QImage MediaThumbnails::picture(const QString& path, PictureOrigin origin)
{
    if (path.isEmpty())
        return {};
    const auto it = m_pictures.constFind(path);
    if (it != m_pictures.constEnd())
        return *it;
    // A failed path is not tried again at each paint; forget() clears the failure.
    if (!m_loading.contains(path) && !m_failed.contains(path))
        load(path, origin);
    return {};
}

void MediaThumbnails::setDecoderForTesting(Decoder decoder)
{
    decoderForTesting() = std::move(decoder);
}

void MediaThumbnails::forget(const QString& path)
{
    m_pictures.remove(path);
    m_failed.remove(path);
}

void MediaThumbnails::load(const QString& path, PictureOrigin origin)
{
    m_loading.insert(path);
    decode(QPointer<MediaThumbnails>(this), path, origin,
           [](MediaThumbnails& self, const QString& file, const LoadedImage& loaded) {
               self.m_loading.remove(file);
               // At 120 entries the whole cache is emptied; a picture still needed is decoded
               // again at its next paint.
               if (self.m_pictures.size() >= kCacheLimit)
                   self.m_pictures.clear();
               if (loaded.ok())
                   self.m_pictures.insert(file, loaded.image);
               else
                   self.m_failed.insert(file);
               emit self.ready(file);
           });
}
