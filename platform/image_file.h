#pragma once

#include <QImage>
#include <QString>

namespace yorv::platform {

// Writes the picture as `format` ("JPEG", "PNG", …) at `quality` through a
// FileReplacement: whole or not at all, so a full disk leaves no cut picture
// under the name. Throws PlatformError: Kind::DiskFull when the disk has no
// room, a plain one when the picture cannot be encoded.
void writeImageFile(const QImage& image, const QString& path, const char* format, int quality);

} // namespace yorv::platform
