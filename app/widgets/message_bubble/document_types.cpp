/*
 * Sorts a document into a type by its name and MIME type and turns that type into an icon, a
 * colour, a label, a size text or a MIME type for sending. Each classifier lower-cases its input
 * and runs down a ladder of rows in which either the MIME type or the name is enough, and the
 * first matching row wins. The icon ladder tests how the name ends, while colour and label look
 * for the extension anywhere in it, so the ladders can disagree about one file. The preview
 * functions build on the bubble's rows and change only the fallback colour and two labels. Nothing
 * is kept between calls except one constant lookup table.
 */
#include "widgets/message_bubble/document_types.h"

#include <QHash>
#include <QStringList>

#include <initializer_list>

namespace document_types {

namespace {

// The comparison is case-sensitive, so the name must already be lower-cased and the endings must
// be written in lower case. An empty name matches none of the endings used here.
bool endsWithAny(const QString& name, std::initializer_list<const char*> ends)
{
    for (const char* end : ends)
        if (name.endsWith(QLatin1String(end)))
            return true;
    return false;
}

// Looks for a piece anywhere, so ".doc" also finds ".docx", and "plan.doc.zip" contains both
// ".doc" and ".zip". The same lower-case rule holds as for endsWithAny.
bool containsAny(const QString& name, std::initializer_list<const char*> pieces)
{
    for (const char* piece : pieces)
        if (name.contains(QLatin1String(piece)))
            return true;
    return false;
}

// QColor built from a plain RGB number ignores the alpha byte and is opaque, so six hex digits are
// enough here.
const QColor kPurple(0x9C27B0);
const QColor kRed(0xF44336);
const QColor kOrange(0xFF9800);
const QColor kRed700(0xD32F2F);
const QColor kBlue700(0x1976D2);
const QColor kGreen700(0x388E3C);
const QColor kOrange700(0xF57C00);
const QColor kGrey600(0x757575);
const QColor kBlue600(0x1E88E5);

// Colour rows both tables share; the archive row differs in one test.
QColor sharedColor(const QString& n, const QString& m, bool archiveByRar)
{
    // Row order decides when several rows fit. "plan.doc.zip" sent as application/zip reaches the
    // Word row first and turns blue, while iconFor sees only its ending and gives Archive.
    if (m.startsWith(QLatin1String("image/")) || containsAny(n, {".jpg", ".png", ".gif"}))
        return kPurple;
    if (m.startsWith(QLatin1String("video/")) || containsAny(n, {".mp4", ".mov", ".avi"}))
        return kRed;
    if (m.startsWith(QLatin1String("audio/")) || containsAny(n, {".mp3", ".wav", ".m4a"}))
        return kOrange;
    if (m == QLatin1String("application/pdf") || n.contains(QLatin1String(".pdf")))
        return kRed700;
    if (m.contains(QLatin1String("word")) || n.contains(QLatin1String(".doc")))
        return kBlue700;
    // The MIME type of an .xlsx file says "spreadsheetml" and not "excel", so such a file gets its
    // green from ".xls" inside its name. The PowerPoint row relies on ".ppt" for .pptx in the same
    // way.
    if (m.contains(QLatin1String("excel")) || n.contains(QLatin1String(".xls")))
        return kGreen700;
    if (m.contains(QLatin1String("powerpoint")) || n.contains(QLatin1String(".ppt")))
        return kOrange700;
    if (m.contains(QLatin1String("zip")) || m.contains(QLatin1String("archive")) || n.contains(QLatin1String(".zip"))
        || (archiveByRar && n.contains(QLatin1String(".rar"))))
        return kGrey600;
    // A default QColor is invalid, which is how callers tell "no row matched" from a real colour.
    return {};
}

} // namespace

// A name match in an early row beats a MIME match in a later one: "report.pdf" sent as text/plain
// is Pdf, because the text row comes near the end. Input that matches nothing, empty strings
// included, is Generic.
Icon iconFor(const QString& name, const QString& mime)
{
    const QString n = name.toLower();
    const QString m = mime.toLower();
    if (m.startsWith(QLatin1String("image/")) || endsWithAny(n, {".jpg", ".jpeg", ".png", ".gif", ".webp"}))
        return Icon::Image;
    if (m.startsWith(QLatin1String("video/")) || endsWithAny(n, {".mp4", ".mov", ".avi", ".mkv", ".webm"}))
        return Icon::Video;
    if (m.startsWith(QLatin1String("audio/")) || endsWithAny(n, {".mp3", ".wav", ".m4a", ".ogg", ".flac"}))
        return Icon::Audio;
    if (m == QLatin1String("application/pdf") || n.endsWith(QLatin1String(".pdf")))
        return Icon::Pdf;
    if (m.contains(QLatin1String("word")) || endsWithAny(n, {".doc", ".docx"}))
        return Icon::Word;
    // "spreadsheet" and, in the next row, "presentation" catch the long Office Open XML types,
    // which contain neither "excel" nor "powerpoint".
    if (m.contains(QLatin1String("excel")) || m.contains(QLatin1String("spreadsheet")) || endsWithAny(n, {".xls", ".xlsx"}))
        return Icon::Spreadsheet;
    if (m.contains(QLatin1String("powerpoint")) || m.contains(QLatin1String("presentation"))
        || endsWithAny(n, {".ppt", ".pptx"}))
        return Icon::Presentation;
    if (m == QLatin1String("application/zip") || m.contains(QLatin1String("archive"))
        || endsWithAny(n, {".zip", ".rar", ".7z", ".tar"}))
        return Icon::Archive;
    if (m.startsWith(QLatin1String("text/")) || endsWithAny(n, {".txt", ".log", ".md"}))
        return Icon::Text;
    return Icon::Generic;
}

MediaIcon symbol(Icon icon)
{
    // There is no default case, so a compiler that checks enum switches can point out a new Icon
    // value without a symbol. The return after the switch covers values outside the enum.
    switch (icon) {
    case Icon::Image: return MediaIcon::Image;
    case Icon::Video: return MediaIcon::VideoFile;
    case Icon::Audio: return MediaIcon::AudioFile;
    case Icon::Pdf: return MediaIcon::Pdf;
    case Icon::Word: return MediaIcon::Description;
    case Icon::Spreadsheet: return MediaIcon::TableChart;
    case Icon::Presentation: return MediaIcon::Slideshow;
    case Icon::Archive: return MediaIcon::Archive;
    case Icon::Text: return MediaIcon::TextFields;
    case Icon::Generic: return MediaIcon::InsertDriveFile;
    }
    return MediaIcon::InsertDriveFile;
}

QColor bubbleColor(const QString& name, const QString& mime)
{
    return sharedColor(name.toLower(), mime.toLower(), true);
}

QColor previewColor(const QString& name, const QString& mime)
{
    // The shared rows decide first; blue stands in only when they return the invalid colour, so
    // the preview always has something to paint.
    const QColor shared = sharedColor(name.toLower(), mime.toLower(), true);
    return shared.isValid() ? shared : kBlue600;
}

// The name lists are shorter than those for colour and icon, so a .gif, .avi or .wav file gets its
// specific label through its MIME type and otherwise reads "Document".
QString bubbleLabel(const QString& name, const QString& mime)
{
    const QString n = name.toLower();
    const QString m = mime.toLower();
    if (m.startsWith(QLatin1String("image/")) || containsAny(n, {".jpg", ".png"}))
        return QStringLiteral("Image");
    if (m.startsWith(QLatin1String("video/")) || containsAny(n, {".mp4", ".mov"}))
        return QStringLiteral("Video");
    if (m.startsWith(QLatin1String("audio/")) || containsAny(n, {".mp3", ".m4a"}))
        return QStringLiteral("Audio");
    if (m == QLatin1String("application/pdf") || n.contains(QLatin1String(".pdf")))
        return QStringLiteral("PDF");
    if (m.contains(QLatin1String("word")) || n.contains(QLatin1String(".doc")))
        return QStringLiteral("Word Document");
    if (m.contains(QLatin1String("excel")) || n.contains(QLatin1String(".xls")))
        return QStringLiteral("Excel Spreadsheet");
    if (m.contains(QLatin1String("powerpoint")) || n.contains(QLatin1String(".ppt")))
        return QStringLiteral("PowerPoint");
    if (m.contains(QLatin1String("zip")) || n.contains(QLatin1String(".zip")))
        return QStringLiteral("Archive");
    return QStringLiteral("Document");
}

QString previewLabel(const QString& name, const QString& mime)
{
    // Works on the finished label text, so rewording "PDF" or "PowerPoint" in bubbleLabel means
    // changing the comparison here too; otherwise the longer form silently stops appearing.
    const QString label = bubbleLabel(name, mime);
    if (label == QLatin1String("PDF"))
        return QStringLiteral("PDF Document");
    if (label == QLatin1String("PowerPoint"))
        return QStringLiteral("PowerPoint Presentation");
    return label;
}

// Picks the unit by the exact byte count and rounds afterwards. 1536 gives "1.5 KB", and 1048575
// is still below the MB limit, so it reads "1024.0 KB".
QString sizeText(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KB");
    if (bytes < 1073741824)
        return QString::number(bytes / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(bytes / 1073741824.0, 'f', 1) + QStringLiteral(" GB");
}

QString mimeForFileName(const QString& fileName)
{
    // Built once, on the first call, and only read after that. Keys are lower case without the
    // dot, to fit the extension computed below.
    static const QHash<QString, QString> table{
        {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral("doc"), QStringLiteral("application/msword")},
        {QStringLiteral("docx"), QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
        {QStringLiteral("xls"), QStringLiteral("application/vnd.ms-excel")},
        {QStringLiteral("xlsx"), QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")},
        {QStringLiteral("ppt"), QStringLiteral("application/vnd.ms-powerpoint")},
        {QStringLiteral("pptx"), QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation")},
        {QStringLiteral("txt"), QStringLiteral("text/plain")},
        {QStringLiteral("zip"), QStringLiteral("application/zip")},
        {QStringLiteral("rar"), QStringLiteral("application/x-rar-compressed")},
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral("mp3"), QStringLiteral("audio/mpeg")},
        {QStringLiteral("m4a"), QStringLiteral("audio/mp4")},
    };
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // Only the part after the last dot counts: "a.tar.gz" looks up "gz" and falls back to
    // application/octet-stream. A name without a dot is looked up whole, so "pdf" alone still
    // gives application/pdf, and a trailing dot leaves an empty key that takes the fallback.
    const QString extension = (dot >= 0 ? fileName.mid(dot + 1) : fileName).toLower();
    return table.value(extension, QStringLiteral("application/octet-stream"));
}

} // namespace document_types
