/*
 * Shared pieces for media bubbles: reading a message's transfer state, laying out the overlay
 * controls, and painting rings, spinners and pills. The state helpers turn status strings into yes
 * or no answers. The layout helpers return rectangles that serve both painting and tap targets.
 * The painters put the painter's state back themselves, except clipToPicture(), whose caller must
 * call restore().
 */
#include "widgets/message_bubble/media_bubble_parts.h"

#include "services/media/attachment_file.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTime>

#include <algorithm>
#include <cmath>

namespace media_bubble {

namespace {

constexpr int kTurnMs = 1000;

} // namespace

QString uploadStatus(const Message& message)
{
    return message.uploadStatus.value_or(QString());
}

QString downloadStatus(const Message& message)
{
    return AttachmentFile::shownDownloadStatus(message);
}

// A stopped upload overrules everything else, so a message whose status is still "sending" but
// whose upload "failed" is not sending. After that an own active upload counts if the caller asks
// for it, then the message status, and last an id starting with "temp_", which counts as sending
// whatever the status says.
bool isSending(const Message& message, bool isMe, bool ownUploadCounts)
{
    const QString upload = uploadStatus(message);
    if (upload == QLatin1String("cancelled") || upload == QLatin1String("failed"))
        return false;
    if (ownUploadCounts && isMe && (upload == QLatin1String("pending") || upload == QLatin1String("uploading")))
        return true;
    static const QStringList sending{QStringLiteral("pending"), QStringLiteral("encrypting"),
                                     QStringLiteral("uploading"), QStringLiteral("inserting"),
                                     QStringLiteral("sending")};
    if (sending.contains(message.status))
        return true;
    return message.id.startsWith(QLatin1String("temp_"));
}

bool sendFailed(const Message& message, bool isMe)
{
    if (!isMe)
        return false;
    const QString upload = uploadStatus(message);
    // A cancelled upload counts as failed too, so the bubble can offer to send it again.
    return upload == QLatin1String("failed") || upload == QLatin1String("cancelled")
           || message.status == QLatin1String("failed");
}

bool isLocalFile(const Message& message, bool isMe)
{
    return !AttachmentFile::localFile(message, isMe).isEmpty();
}

QString percent(double fraction)
{
    // Rounds to the nearest whole number, so 0.426 gives "43%". The value is not clamped here,
    // unlike in paintProgressRing().
    return QString::number(std::lround(fraction * 100)) + QLatin1Char('%');
}

QColor withAlpha(QColor color, double alpha)
{
    // Replaces the alpha and does not multiply it; the colour came by value, so the caller's stays
    // as it was.
    color.setAlphaF(float(alpha));
    return color;
}

void paintProgressRing(QPainter& painter, const QRect& rect, double progress, const QColor& color, bool withClose)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A 3 px pen reaches 1.5 px beyond its line, so the inset of 2 keeps the stroke inside rect.
    const QRectF ring = QRectF(rect).adjusted(2, 2, -2, -2);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(withAlpha(color, 0.3), 3));
    painter.drawEllipse(ring);
    painter.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap));
    const double clamped = std::clamp(progress, 0.0, 1.0);
    // Starts at twelve o'clock and runs clockwise, which Qt writes as a negative span in
    // sixteenths of a degree: a quarter done is -1440. The clamp above keeps it within one turn.
    painter.drawArc(ring, 90 * 16, -int(std::lround(clamped * 360 * 16)));
    if (withClose) {
        const QPointF c = ring.center();
        const double d = ring.width() * 0.18;
        painter.setPen(QPen(color, 2.2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(c.x() - d, c.y() - d), QPointF(c.x() + d, c.y() + d));
        painter.drawLine(QPointF(c.x() + d, c.y() - d), QPointF(c.x() - d, c.y() + d));
    }
    painter.restore();
}

double spinAngleNow()
{
    // The angle comes from the clock, 90 degrees at 250 ms past the second, so no state is stored
    // and spinners painted together stay in step. The arc moves only when something repaints it.
    return (QTime::currentTime().msecsSinceStartOfDay() % kTurnMs) * 360.0 / kTurnMs;
}

void paintSpinner(QPainter& painter, const QRectF& rect, const QColor& color, double penWidth, double spanDegrees)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, penWidth, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counter-clockwise: a
    // negative start turns the arc clockwise.
    painter.drawArc(rect, static_cast<int>(-spinAngleNow() * 16), static_cast<int>(spanDegrees * 16));
    painter.restore();
}

void paintPill(QPainter& painter, const QRect& rect, const QString& text, const QFont& font, const QColor& background,
               const QColor& foreground)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    // A radius of half the height makes both ends full half circles.
    painter.drawRoundedRect(QRectF(rect), rect.height() / 2.0, rect.height() / 2.0);
    painter.setFont(font);
    painter.setPen(foreground);
    painter.drawText(rect, Qt::AlignCenter, text);
    painter.restore();
}

void paintIconPill(QPainter& painter, const QRect& rect, MediaIcon icon, const QString& text, const QFont& font,
                   const QColor& background, const QColor& foreground)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(QRectF(rect), rect.height() / 2.0, rect.height() / 2.0);
    const QFontMetrics metrics(font);
    // The icon keeps 3 px free above and below, up to a side of 20: a pill 30 px high gets 20, one
    // 22 px high gets 16.
    const int side = std::min(20, rect.height() - 6);
    const int gap = 6;
    const int width = side + gap + metrics.horizontalAdvance(text);
    // Icon, gap and text are centred as one block, so the text alone sits right of the middle.
    const int left = rect.center().x() - width / 2;
    MediaIcons::paint(painter, icon, QRectF(left, rect.center().y() - side / 2.0 + 0.5, side, side), foreground);
    painter.setFont(font);
    painter.setPen(foreground);
    painter.drawText(QRect(left + side + gap, rect.top(), width - side - gap + 1, rect.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text);
    painter.restore();
}

void paintOverlaySymbol(QPainter& painter, const QRect& square, MediaIcon icon)
{
    constexpr qreal kSide = 24;
    const QPointF c = QRectF(square).center();
    MediaIcons::paint(painter, icon, QRectF(c.x() - kSide / 2, c.y() - kSide / 2, kSide, kSide), Qt::white);
}

QRect overlayCentre(const QRect& area, int side)
{
    // Sits 14 px above the middle to leave room for a label and button below. A side of 48 in a
    // 300x200 area at the origin gives x 125, y 61.
    return QRect(area.center().x() - side / 2, area.center().y() - side / 2 - 14, side, side);
}

QRect overlayButton(const QRect& area, int width)
{
    // Starts 30 px below the middle whatever the area's height, so the area needs about 60 px
    // below its centre to hold the button.
    return QRect(area.center().x() - width / 2, area.center().y() + 30, width, 30);
}

void clipToPicture(QPainter& painter, const QRect& rect)
{
    // Left open on purpose for the caller's restore(), which also undoes the clip and the render
    // hint.
    painter.save();
    // Intersecting keeps a clip the caller has already set, such as the bubble's shape; replacing
    // it would let the picture paint outside that shape.
    if (painter.hasClipping())
        painter.setClipRect(rect, Qt::IntersectClip);
    else
        painter.setClipRect(rect);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
}

} // namespace media_bubble
