/*
 * Encodes a picture straight into a FileReplacement and commits it only after a successful save.
 */
#include "platform/image_file.h"

#include "platform/file_replacement.h"

namespace yorv::platform {

void writeImageFile(const QImage& image, const QString& path, const char* format, int quality)
{
    FileReplacement file(path);
    if (image.isNull() || !image.save(&file, format, quality)) {
        // save() also fails when a write did; that error goes first.
        file.throwIfFailed();
        throw PlatformError("Cannot write " + path.toStdString() + ": the picture cannot be encoded");
    }
    file.commit();
}

} // namespace yorv::platform
