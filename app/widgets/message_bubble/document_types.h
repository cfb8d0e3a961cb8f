#pragma once

#include "widgets/media_icons.h"

#include <QColor>
#include <QString>

// A document's type as the bubble and the preview show it: a symbol, a
// colour and a label, from its lower-cased name and MIME type. The icon
// looks at the end of the name, colour and label anywhere in it.
namespace document_types {

enum class Icon { Image, Video, Audio, Pdf, Word, Spreadsheet, Presentation, Archive, Text, Generic };

Icon iconFor(const QString& name, const QString& mime);
// The drawn symbol of the type: image, video_file, audio_file,
// picture_as_pdf, description, table_chart, slideshow, archive, text_fields
// or insert_drive_file.
MediaIcon symbol(Icon icon);
// None (invalid) when no row matches: the caller's own fallback applies.
QColor bubbleColor(const QString& name, const QString& mime);
QString bubbleLabel(const QString& name, const QString& mime);
QColor previewColor(const QString& name, const QString& mime);
QString previewLabel(const QString& name, const QString& mime);
// 1023 B, 1.0 KB, 1.0 MB, 1.0 GB.
QString sizeText(qint64 bytes);
// The MIME type a picked file is sent with, by its extension.
QString mimeForFileName(const QString& fileName);

} // namespace document_types
