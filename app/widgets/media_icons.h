#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

// The symbols of attachments and their players, drawn on a 24 by 24 grid in
// one colour, so they read the same at any size and whatever fonts the
// desktop has.
enum class MediaIcon {
    Error,
    Download,
    OpenInNew,
    BrokenImage,
    VideoCamera,
    Play,
    Pause,
    Back,
    More,
    Send,
    Folder,
    // Two arrows pressing on a line: made smaller.
    Compress,
    // The document types.
    Image,
    VideoFile,
    AudioFile,
    Pdf,
    Description,
    TableChart,
    Slideshow,
    Archive,
    TextFields,
    InsertDriveFile,
};

class MediaIcons {
public:
    MediaIcons() = delete;

    // Draws the symbol filling the square box.
    static void paint(QPainter& painter, MediaIcon icon, const QRectF& box, const QColor& colour);
    static QIcon icon(MediaIcon icon, const QColor& colour, int size = 24);
};
