#pragma once

#include "database/tables/messages.h"
#include "widgets/media_icons.h"

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>

class QPainter;

// Rules and drawing pieces the attachment bubbles share.
namespace media_bubble {

// Still being sent: a failed or cancelled upload ends it; the statuses of
// a send on its way, or a "temp_" id, mean yes. With ownUploadCounts, an own
// message whose upload is "pending" or "uploading" also counts.
bool isSending(const Message& message, bool isMe, bool ownUploadCounts);
// An own message whose upload failed or was cancelled, or whose status failed.
bool sendFailed(const Message& message, bool isMe);
// The message has a file here to draw or open: for a received one only the
// copy our download made (a peer's address is never a file).
bool isLocalFile(const Message& message, bool isMe);
QString uploadStatus(const Message& message);
// The download status a received message is shown with: the stored one, or
// "failed" for an address that is neither a web address nor our download's
// copy. Only read for received messages.
QString downloadStatus(const Message& message);
// "43%": the fraction × 100 rounded.
QString percent(double fraction);

// A ring of the progress with, when asked, a close cross inside.
void paintProgressRing(QPainter& painter, const QRect& rect, double progress, const QColor& color, bool withClose);
// An indeterminate spinner: an arc of spanDegrees that the clock turns
// once a second, so every repaint of the list moves it on.
void paintSpinner(QPainter& painter, const QRectF& rect, const QColor& color, double penWidth,
                  double spanDegrees = 270);
// Where a spinner's arc starts now, in degrees.
double spinAngleNow();
// A rounded button with its text.
void paintPill(QPainter& painter, const QRect& rect, const QString& text, const QFont& font, const QColor& background,
               const QColor& foreground);
// A rounded button with a symbol before its text.
void paintIconPill(QPainter& painter, const QRect& rect, MediaIcon icon, const QString& text, const QFont& font,
                   const QColor& background, const QColor& foreground);
// An overlay's white symbol, 24 px, in the centre of the square a ring takes.
void paintOverlaySymbol(QPainter& painter, const QRect& square, MediaIcon icon);
QColor withAlpha(QColor color, double alpha);
// Saves the painter and clips it to the picture's area (inside the bubble's
// shape, which the bubble clips to), with smooth scaling; the caller
// restores it.
void clipToPicture(QPainter& painter, const QRect& rect);

// Where an overlay's controls sit in the picture area: a square of the side
// just above the centre (room for a label below), and a button below it.
QRect overlayCentre(const QRect& area, int side);
QRect overlayButton(const QRect& area, int width);

} // namespace media_bubble
