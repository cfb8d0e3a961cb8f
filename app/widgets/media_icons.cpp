/*
 * Paints single-colour symbols from vector shapes given in grid units. Both public functions go
 * through drawSymbol(), which picks the drawing function for the enum value, and GridIcons maps
 * the grid to the target. paint() draws into a painter the caller already has, while icon()
 * renders a separate picture. The drawing functions choose their own pen, brush and fill rule, so
 * a new symbol should set what it needs.
 */
#include "widgets/media_icons.h"

#include "widgets/grid_icons.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {

using GridIcons::closedPath;
using GridIcons::linePen;

// A filled circle with the exclamation mark cut out of it.
void drawError(QPainter& p, const QColor& c)
{
    // With the odd-even rule a point inside both the circle and the mark counts twice and stays
    // empty. The bar ends at y 14 and the dot starts at 15.8; if they overlapped, the shared part
    // would be filled again.
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    path.addEllipse(QPointF(12, 12), 10, 10);
    path.addRoundedRect(QRectF(10.8, 6, 2.4, 8), 1.2, 1.2);
    path.addEllipse(QPointF(12, 17.2), 1.4, 1.4);
    p.fillPath(path, c);
}

void drawDownload(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c, 2.2));
    p.drawLine(QPointF(12, 4), QPointF(12, 15));
    p.drawPolyline(QPolygonF({QPointF(7, 10.5), QPointF(12, 15.5), QPointF(17, 10.5)}));
    p.drawLine(QPointF(5, 19.5), QPointF(19, 19.5));
}

void drawOpenInNew(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    // The frame is left open at its upper right: it starts at x 11 on the top edge and ends at y
    // 13 on the right edge, which leaves room for the arrow.
    p.drawPolyline(QPolygonF({QPointF(11, 4.5), QPointF(4.5, 4.5), QPointF(4.5, 19.5), QPointF(19.5, 19.5),
                              QPointF(19.5, 13)}));
    p.drawPolyline(QPolygonF({QPointF(14, 4), QPointF(20, 4), QPointF(20, 10)}));
    p.drawLine(QPointF(20, 4), QPointF(11, 13));
}

// A page with its upper right corner folded, as the file symbols share.
QPainterPath pagePath()
{
    // The two points without a second value are the ends of the slanted corner, from (14, 2.5) to
    // (19.5, 8).
    QPainterPath page = GridIcons::roundedOutline({{QPointF(14, 2.5)},
                                                   {QPointF(19.5, 8)},
                                                   {QPointF(19.5, 21.5), 1.5},
                                                   {QPointF(4.5, 21.5), 1.5},
                                                   {QPointF(4.5, 2.5), 1.5}});
    page.closeSubpath();
    return page;
}

// The page, with what the type shows cut out of it so the tile's colour
// shows through; the fold is a line across the corner.
void drawPage(QPainter& p, const QColor& c, const QPainterPath& cutOut = {})
{
    QPainterPath page = pagePath();
    if (!cutOut.isEmpty())
        page = page.subtracted(cutOut);
    // The triangle's long side runs parallel to the page's slanted corner, about 0.7 units inside
    // it. Cutting the triangle out leaves a thin strip of page along that corner.
    const QPainterPath fold = closedPath({QPointF(13.5, 3), QPointF(13.5, 8.5), QPointF(19, 8.5)});
    p.fillPath(page.subtracted(fold), c);
}

void drawInsertDriveFile(QPainter& p, const QColor& c)
{
    drawPage(p, c);
}

void drawDescription(QPainter& p, const QColor& c)
{
    QPainterPath lines;
    // Each bar is 1.4 high and centred on its y, so the first covers 10.8 to 12.2. The last one,
    // at 17.5, is 6 wide instead of 9, like the end of a paragraph.
    for (const qreal y : {11.5, 14.5, 17.5})
        lines.addRoundedRect(QRectF(7.5, y - 0.7, y > 17 ? 6 : 9, 1.4), 0.7, 0.7);
    drawPage(p, c, lines);
}

void drawVideoFile(QPainter& p, const QColor& c)
{
    drawPage(p, c, closedPath({QPointF(10, 11), QPointF(15.5, 14.5), QPointF(10, 18)}));
}

void drawAudioFile(QPainter& p, const QColor& c)
{
    QPainterPath note;
    // The stem overlaps both the head and the flag. simplified() merges the three into one
    // outline, as the overlaps would otherwise count twice under the path's default odd-even rule.
    note.addEllipse(QPointF(10.5, 17), 2.2, 2.0);
    note.addRect(QRectF(11.7, 10, 1.4, 7));
    note.addRect(QRectF(11.7, 10, 4, 1.6));
    drawPage(p, c, note.simplified());
}

void drawPdf(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c, 1.8));
    p.drawRoundedRect(QRectF(3, 3, 18, 18), 2, 2);
    QFont font;
    // The size is in grid units like the shapes, so the letters grow and shrink with the frame.
    font.setPixelSize(7);
    font.setBold(true);
    p.setFont(font);
    // Text is drawn with the pen, so the outline pen is replaced by a plain one.
    p.setPen(c);
    p.drawText(QRectF(3, 3, 18, 18), Qt::AlignCenter, QStringLiteral("PDF"));
}

void drawImage(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c, 1.8));
    p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
    p.fillPath(closedPath({QPointF(5, 18), QPointF(10, 11.5), QPointF(13.5, 15.5), QPointF(15.5, 13), QPointF(19, 18)}),
               c);
    // Without a pen the dot keeps its radius of 1.6; an outline would widen it.
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(16, 8.5), 1.6, 1.6);
}

void drawBrokenImage(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c, 1.8));
    // The two halves of the frame stop at x 12 and start again at x 14. The crack zigzags through
    // that gap from y 3 to 21, one unit past the frame at both ends.
    p.drawPolyline(QPolygonF({QPointF(12, 4), QPointF(5, 4), QPointF(4, 5), QPointF(4, 19), QPointF(5, 20),
                              QPointF(12, 20)}));
    p.drawPolyline(QPolygonF({QPointF(14, 4), QPointF(19, 4), QPointF(20, 5), QPointF(20, 19), QPointF(19, 20),
                              QPointF(14, 20)}));
    p.drawPolyline(QPolygonF({QPointF(13, 3), QPointF(11, 9), QPointF(14, 13), QPointF(11.5, 21)}));
}

void drawTableChart(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c, 1.8));
    p.drawRoundedRect(QRectF(3.5, 4, 17, 16), 1.5, 1.5);
    p.drawLine(QPointF(3.5, 9.5), QPointF(20.5, 9.5));
    p.drawLine(QPointF(3.5, 14.75), QPointF(20.5, 14.75));
    p.drawLine(QPointF(9.5, 9.5), QPointF(9.5, 20));
    p.drawLine(QPointF(15, 9.5), QPointF(15, 20));
}

void drawSlideshow(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c, 1.8));
    p.drawRoundedRect(QRectF(3.5, 3.5, 17, 17), 2, 2);
    p.fillPath(closedPath({QPointF(10, 8), QPointF(16, 12), QPointF(10, 16)}), c);
}

void drawArchive(QPainter& p, const QColor& c)
{
    QPainterPath box;
    // The handle lies inside the body, so the odd-even rule cuts it out as a slot. Lid and body
    // are one unit apart, from y 8 to 9, and so both stay solid.
    box.setFillRule(Qt::OddEvenFill);
    box.addRoundedRect(QRectF(3, 4, 18, 4), 1, 1);
    box.addRoundedRect(QRectF(4.5, 9, 15, 11.5), 1, 1);
    box.addRoundedRect(QRectF(9.5, 11, 5, 1.8), 0.9, 0.9);
    p.fillPath(box, c);
}

void drawTextFields(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c, 2.4));
    // Each stem stands at the middle of its bar: 8.75 between 3.5 and 14, and 17 between 13.5 and
    // 20.5. Both end at y 19, so the large and the small letter share a baseline.
    p.drawLine(QPointF(3.5, 5), QPointF(14, 5));
    p.drawLine(QPointF(8.75, 5), QPointF(8.75, 19));
    p.setPen(linePen(c, 2.0));
    p.drawLine(QPointF(13.5, 11), QPointF(20.5, 11));
    p.drawLine(QPointF(17, 11), QPointF(17, 19));
}

void drawVideoCamera(QPainter& p, const QColor& c)
{
    QPainterPath camera;
    camera.addRoundedRect(QRectF(2.5, 6, 13.5, 12), 2, 2);
    // The lens starts at x 17, one unit right of the body's edge at 16, which keeps the parts
    // apart.
    camera.addPath(closedPath({QPointF(17, 10.5), QPointF(21.5, 7.5), QPointF(21.5, 16.5), QPointF(17, 13.5)}));
    p.fillPath(camera, c);
}

void drawPlay(QPainter& p, const QColor& c)
{
    // The outline has the colour of the fill, so it only makes the triangle larger, by half the
    // pen's width.
    p.setPen(linePen(c, 1.5));
    p.setBrush(c);
    p.drawPath(closedPath({QPointF(8, 5), QPointF(19, 12), QPointF(8, 19)}));
}

void drawPause(QPainter& p, const QColor& c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    // The bars cover 6.5 to 10.5 and 13.5 to 17.5, mirrored about the grid's centre at 12.
    p.drawRoundedRect(QRectF(6.5, 5, 4, 14), 1, 1);
    p.drawRoundedRect(QRectF(13.5, 5, 4, 14), 1, 1);
}

void drawBack(QPainter& p, const QColor& c)
{
    GridIcons::drawBackArrow(p, linePen(c, 2.2), 6.5);
}

void drawFolder(QPainter& p, const QColor& c)
{
    // The tab runs along y 5 and slopes down to the body's top edge at 7.5 between x 9.5 and 11.5.
    QPainterPath folder = GridIcons::roundedOutline({{QPointF(2.5, 5), 1.5},
                                                     {QPointF(9.5, 5), 1.0},
                                                     {QPointF(11.5, 7.5), 1.0},
                                                     {QPointF(21.5, 7.5), 1.5},
                                                     {QPointF(21.5, 19.5), 1.5},
                                                     {QPointF(2.5, 19.5), 1.5}});
    folder.closeSubpath();
    p.fillPath(folder, c);
}

void drawCompress(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c));
    p.drawLine(QPointF(4, 12), QPointF(20, 12));
    // The arrow tips stop at y 9 and 15, each three units from the line at 12.
    p.drawLine(QPointF(12, 2.5), QPointF(12, 9));
    p.drawPolyline(QPolygonF({QPointF(8.5, 5.5), QPointF(12, 9), QPointF(15.5, 5.5)}));
    p.drawLine(QPointF(12, 21.5), QPointF(12, 15));
    p.drawPolyline(QPolygonF({QPointF(8.5, 18.5), QPointF(12, 15), QPointF(15.5, 18.5)}));
}

void drawSymbol(QPainter& painter, MediaIcon icon, const QColor& colour)
{
    // Without a default branch, compilers that check enum switches can warn when a new symbol is
    // not handled here. Such a value would draw nothing.
    switch (icon) {
    case MediaIcon::Error: drawError(painter, colour); break;
    case MediaIcon::Download: drawDownload(painter, colour); break;
    case MediaIcon::OpenInNew: drawOpenInNew(painter, colour); break;
    case MediaIcon::BrokenImage: drawBrokenImage(painter, colour); break;
    case MediaIcon::VideoCamera: drawVideoCamera(painter, colour); break;
    case MediaIcon::Play: drawPlay(painter, colour); break;
    case MediaIcon::Pause: drawPause(painter, colour); break;
    case MediaIcon::Back: drawBack(painter, colour); break;
    case MediaIcon::More: GridIcons::drawMoreVertical(painter, colour); break;
    case MediaIcon::Send: GridIcons::drawSend(painter, colour); break;
    case MediaIcon::Folder: drawFolder(painter, colour); break;
    case MediaIcon::Compress: drawCompress(painter, colour); break;
    case MediaIcon::Image: drawImage(painter, colour); break;
    case MediaIcon::VideoFile: drawVideoFile(painter, colour); break;
    case MediaIcon::AudioFile: drawAudioFile(painter, colour); break;
    case MediaIcon::Pdf: drawPdf(painter, colour); break;
    case MediaIcon::Description: drawDescription(painter, colour); break;
    case MediaIcon::TableChart: drawTableChart(painter, colour); break;
    case MediaIcon::Slideshow: drawSlideshow(painter, colour); break;
    case MediaIcon::Archive: drawArchive(painter, colour); break;
    case MediaIcon::TextFields: drawTextFields(painter, colour); break;
    case MediaIcon::InsertDriveFile: drawInsertDriveFile(painter, colour); break;
    }
}

} // namespace

void MediaIcons::paint(QPainter& painter, MediaIcon icon, const QRectF& box, const QColor& colour)
{
    // The symbol keeps its proportions: the grid fills the box's shorter side.
    const qreal side = std::min(box.width(), box.height());
    // A box of 40 by 24 at the origin gives a side of 24 and a square from x 8 to 32, centred in
    // the box.
    const QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    GridIcons::paintOnGrid(painter, square, [&](QPainter& p) { drawSymbol(p, icon, colour); });
}

QIcon MediaIcons::icon(MediaIcon icon, const QColor& colour, int size)
{
    return QIcon(GridIcons::render(size, 2.0, [&](QPainter& p) { drawSymbol(p, icon, colour); }));
}
