/*
 * Draws and describes the picture area of a video message. The constructor copies the message and
 * derives the overlay and the sending and pending flags from it once, so a changed message needs a
 * new bubble. Painting, tap areas and accessible text all switch on that same overlay, which keeps
 * them in agreement. paint() works in layers inside a clip: picture or grey, overlay, label on the
 * grey, then the length badge.
 */
#include "widgets/message_bubble/video_message_bubble.h"

#include "services/media/video_message_service.h"
#include "theme/app_theme.h"
#include "widgets/media_icons.h"
#include "widgets/message_bubble/media_bubble_parts.h"
#include "widgets/message_bubble/media_thumbnails.h"
#include "widgets/message_bubble/video_thumbnail_lookup.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

using namespace media_bubble;

namespace {

constexpr int kButtonWidth = 120;

// Side of the square the progress ring is drawn in, and also the tap area of the cancel actions;
// actions() and paintOverlay() both use it so that the two match.
constexpr int kRing = 48;
constexpr int kPlayDisc = 52;

// The dark veil lies under white text and transfer controls, the light one under the play disc,
// where the picture should stay visible.
const QColor kDarkVeil(0, 0, 0, 140);
const QColor kLightVeil(0, 0, 0, 60);
const QColor kPlaceholder(128, 128, 128, 90);

QString twoDigits(qint64 value)
{
    // Pads to two digits but never cuts: 5 gives "05" and 123 gives "123", so very long hours stay
    // whole.
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

void paintPlayIcon(QPainter& painter, const QRect& disc)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 235));
    painter.drawEllipse(QRectF(disc));
    const QPointF c = QRectF(disc).center();
    // For a disc 52 wide s is 10.4, so the back edge lies 7.28 left of the centre and the tip
    // 11.44 right of it. A triangle's weight is near its back, and this shift brings its centroid
    // to about 1 from the centre.
    const double s = disc.width() * 0.2;
    QPainterPath triangle;
    triangle.moveTo(c.x() - s * 0.7, c.y() - s);
    triangle.lineTo(c.x() + s * 1.1, c.y());
    triangle.lineTo(c.x() - s * 0.7, c.y() + s);
    triangle.closeSubpath();
    painter.setBrush(QColor(20, 20, 20));
    painter.drawPath(triangle);
    painter.restore();
}

} // namespace

VideoMessageBubble::VideoMessageBubble(const Message& message, bool isMe, const QFont& font)
    : m_message(message), m_isMe(isMe), m_font(font), m_sending(isSendingState(message)),
      m_pending(MessageBubble::isPending(message)), m_overlay(overlayFor(message, isMe))
{
}

std::unique_ptr<MediaBubbleContent> VideoMessageBubble::create(const MediaBubbles::Context& context)
{
    return std::make_unique<VideoMessageBubble>(context.message, context.isMe, context.font);
}

bool VideoMessageBubble::isSendingState(const Message& message)
{
    return isSending(message, false, false);
}

// The order of the tests decides. Download states count only for received messages, since an own
// one that has neither failed nor is being sent returns Play before they are read. A received
// video without a download status plays too; a status not named here gets no overlay, though
// actions() still offers playing.
VideoMessageBubble::Overlay VideoMessageBubble::overlayFor(const Message& message, bool isMe)
{
    if (sendFailed(message, isMe))
        return Overlay::SendAgain;
    if (isSendingState(message))
        return Overlay::Upload;
    if (isMe)
        return Overlay::Play;
    const QString download = downloadStatus(message);
    if (download.isEmpty() || download == QLatin1String("completed"))
        return Overlay::Play;
    if (download == QLatin1String("downloading") || download == QLatin1String("pending"))
        return Overlay::Download;
    if (download == QLatin1String("failed") || download == QLatin1String("cancelled"))
        return Overlay::DownloadFailed;
    return Overlay::None;
}

QString VideoMessageBubble::formatDuration(qint64 milliseconds)
{
    const qint64 ms = std::max<qint64>(0, milliseconds);
    // Each part is what remains after the larger ones, cut down to whole units. For 3,723,000 ms
    // hours is 1, minutes is 62 - 60 = 2 and seconds is 3723 - 3720 = 3. A negative length was
    // raised to 0 above and reads "00:00".
    const qint64 hours = ms / 3600000;
    const qint64 minutes = ms / 60000 - 60 * hours;
    const qint64 seconds = ms / 1000 - 60 * (ms / 60000);
    const QString tail = twoDigits(minutes) + QLatin1Char(':') + twoDigits(seconds);
    return hours == 0 ? tail : twoDigits(hours) + QLatin1Char(':') + tail;
}

QString VideoMessageBubble::uploadStatusText(const Message& message)
{
    // The upload's own status goes before the message's: with the upload "completed" and the
    // message still "sending" the line reads "Uploaded". The last return catches what neither of
    // them names.
    const QString upload = uploadStatus(message);
    const QString progress = percent(message.uploadProgress);
    if (upload == QLatin1String("uploading"))
        return QStringLiteral("Uploading ") + progress + QStringLiteral("...");
    if (upload == QLatin1String("pending"))
        return QStringLiteral("Preparing...");
    if (upload == QLatin1String("completed"))
        return QStringLiteral("Uploaded");
    if (message.status == QLatin1String("sending"))
        return QStringLiteral("Sending ") + progress + QStringLiteral("...");
    return QStringLiteral("Sending...");
}

QString VideoMessageBubble::durationBadge(const Message& message)
{
    // The optional must be tested before it is read. A length of zero or less counts as unknown
    // and gives no badge.
    if (!message.mediaDuration || *message.mediaDuration <= 0 || isSendingState(message))
        return {};
    return formatDuration(*message.mediaDuration);
}

QString VideoMessageBubble::pathToPlay(const Message& message, bool isMe)
{
    // An own local file that is gone gives an empty path at once; the downloaded copy is not tried
    // in its place. mediaPath is read without a test of its own, so isLocalFile() has to be true
    // only when it is set.
    if (isMe && isLocalFile(message, true))
        return QFileInfo(*message.mediaPath).isFile() ? *message.mediaPath : QString();
    return MediaUploadService::localVideoPath(message);
}

QSize VideoMessageBubble::measure(int maxWidth)
{
    return {maxWidth, kAreaHeight};
}

QList<MediaBubbleAction> VideoMessageBubble::actions(const QRect& rect) const
{
    // The rectangles come from the same helpers paintOverlay() draws with, so a control moved
    // there must move here too. Where a control lies inside the whole-area action it is listed
    // first, so that a search for the first hit finds the control.
    switch (m_overlay) {
    case Overlay::SendAgain:
        // The whole area sends again, not only the disc, so the disc's shift in paintOverlay()
        // needs no counterpart here.
        return {{QStringLiteral("retrySend"), rect}};
    case Overlay::Upload:
        // A completed upload has nothing left to cancel, and with no other action listed a tap
        // then does nothing.
        if (uploadStatus(m_message) == QLatin1String("completed"))
            return {};
        return {{QStringLiteral("cancelUpload"), overlayCentre(rect, kRing)}};
    case Overlay::Download:
        return {{QStringLiteral("cancelDownload"), overlayCentre(rect, kRing)}, {QStringLiteral("playVideo"), rect}};
    case Overlay::DownloadFailed:
        return {{QStringLiteral("retryDownload"), overlayButton(rect, kButtonWidth)}, {QStringLiteral("playVideo"), rect}};
    case Overlay::Play:
    case Overlay::None:
        return {{QStringLiteral("playVideo"), rect}};
    }
    return {};
}

QString VideoMessageBubble::accessibleText() const
{
    // Taken from the badge, so the length is left out here under the same conditions as in the
    // picture, such as while the message is being sent.
    const QString length = durationBadge(m_message);
    const QString video = length.isEmpty() ? QStringLiteral("Video") : QStringLiteral("Video, ") + length;
    switch (m_overlay) {
    case Overlay::SendAgain:
        return video + QStringLiteral(", failed to send");
    case Overlay::Upload:
        return video + QStringLiteral(", ") + uploadStatusText(m_message);
    case Overlay::Download:
        return video + QStringLiteral(", downloading ") + percent(m_message.downloadProgress.value_or(0.0));
    case Overlay::DownloadFailed:
        return video + QStringLiteral(", download failed");
    case Overlay::Play:
    case Overlay::None:
        break;
    }
    return video;
}

QString VideoMessageBubble::thumbnailPath() const
{
    // A received video's picture is only the thumbnail made here from its
    // download: a path stored from its sender's row names no file of ours.
    if (!m_isMe)
        return VideoThumbnailLookup::instance().thumbnailFor(m_message);
    const QString stored = m_message.videoThumbnailPath.value_or(QString());
    // A stored web address is no file to read a picture from; the empty path leads to the grey
    // placeholder.
    return stored.startsWith(QLatin1String("http")) ? QString() : stored;
}

void VideoMessageBubble::paintPlaceholderLabel(QPainter& painter, const QRect& rect, const QColor& bubble) const
{
    // Under a transfer's controls the grey area stays plain.
    if (m_overlay != Overlay::Play && m_overlay != Overlay::None)
        return;
    // The camera and its label keep to the corner: the play disc takes the
    // centre. Drawn over the play veil, in white where it reads there and
    // on a light bubble's grey in the grey that does.
    QColor ground = AppTheme::washedOver(kPlaceholder, bubble);
    // Blends the layers as they lie on the screen, from the bottom up: bubble fill, grey, then the
    // veil. Contrast is judged against that result, so a change to the veil painted for Play must
    // be made here as well.
    if (m_overlay == Overlay::Play)
        ground = AppTheme::washedOver(kLightVeil, ground);
    QFont small = m_font;
    // Expects a font sized in points, because pointSizeF() is -1 for one sized in pixels.
    small.setPointSizeF(m_font.pointSizeF() * 0.9);
    const QFontMetrics metrics(small);
    // The symbol grows with the text but not below 20: a font 14 high gives 20, one 20 high gives
    // 24.
    const int side = std::max(20, metrics.height() + 4);
    const QRect symbol(rect.left() + 12, rect.top() + 10, side, side);
    const QColor colour = AppTheme::readableOn(QColor(255, 255, 255, 230), {ground});
    MediaIcons::paint(painter, MediaIcon::VideoCamera, QRectF(symbol), colour);
    painter.setFont(small);
    painter.setPen(colour);
    // The text begins side + 18 from the left edge. In an area 240 wide with a side of 24 it gets
    // 240 - 24 - 31 = 185, which leaves 13 free at the right.
    painter.drawText(QRect(symbol.right() + 7, symbol.top(), rect.width() - side - 31, side), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("Video"));
}

bool VideoMessageBubble::paintPicture(QPainter& painter, const QRect& rect) const
{
    const QImage picture = MediaThumbnails::instance().picture(thumbnailPath());
    if (picture.isNull()) {
        painter.fillRect(rect, kPlaceholder);
        return false;
    }
    // Scales the picture to cover the area and centres it. A 1920 by 1080 picture in an area of
    // 300 by 200 becomes 355 by 200, so about 27 at each side hang over; the clip set in paint()
    // cuts them off.
    const QSize scaled = picture.size().scaled(rect.size(), Qt::KeepAspectRatioByExpanding);
    const QRect target(rect.center().x() - scaled.width() / 2, rect.center().y() - scaled.height() / 2,
                       scaled.width(), scaled.height());
    painter.drawImage(target, picture);
    return true;
}

void VideoMessageBubble::paintOverlay(QPainter& painter, const QRect& rect) const
{
    QFont small = m_font;
    small.setPointSizeF(m_font.pointSizeF() * 0.9);
    QFont bold = small;
    bold.setBold(true);
    const int lineHeight = QFontMetrics(small).height();
    const QRect label(rect.left(), overlayCentre(rect, kRing).bottom() + 6, rect.width(), lineHeight);
    // This pen and font serve the label lines of the Upload, Download and DownloadFailed cases.
    painter.setPen(Qt::white);
    painter.setFont(small);
    switch (m_overlay) {
    case Overlay::SendAgain: {
        painter.fillRect(rect, kDarkVeil);
        const QRect disc = overlayCentre(rect, 64).translated(0, 14);
        // The disc and its word need another pen, brush and font; save and restore keep these from
        // reaching what is painted afterwards.
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(QRectF(disc));
        painter.setFont(bold);
        painter.setPen(Qt::black);
        painter.drawText(disc, Qt::AlignCenter, QStringLiteral("SEND"));
        painter.restore();
        break;
    }
    case Overlay::Upload: {
        painter.fillRect(rect, kDarkVeil);
        const bool done = uploadStatus(m_message) == QLatin1String("completed");
        // The last argument turns false once the upload is completed, in step with actions(),
        // which then offers no cancelling.
        paintProgressRing(painter, overlayCentre(rect, kRing), m_message.uploadProgress, Qt::white, !done);
        painter.drawText(label, Qt::AlignCenter, uploadStatusText(m_message));
        break;
    }
    case Overlay::Download: {
        const double progress = m_message.downloadProgress.value_or(0.0);
        painter.fillRect(rect, kDarkVeil);
        paintProgressRing(painter, overlayCentre(rect, kRing), progress, Qt::white, true);
        painter.drawText(label, Qt::AlignCenter, percent(progress));
        // The second line goes one line height plus 2 below the percentage, so the two do not
        // touch at any font size.
        painter.drawText(label.translated(0, lineHeight + 2), Qt::AlignCenter, QStringLiteral("Downloading..."));
        break;
    }
    case Overlay::DownloadFailed:
        painter.fillRect(rect, kDarkVeil);
        paintOverlaySymbol(painter, overlayCentre(rect, kRing), MediaIcon::Error);
        painter.drawText(label, Qt::AlignCenter, QStringLiteral("Download failed"));
        paintIconPill(painter, overlayButton(rect, kButtonWidth), MediaIcon::Download, QStringLiteral("Download"), bold,
                      Qt::white, Qt::black);
        break;
    case Overlay::Play:
        painter.fillRect(rect, kLightVeil);
        paintPlayIcon(painter, overlayCentre(rect, kPlayDisc).translated(0, 14));
        break;
    case Overlay::None:
        break;
    }
}

void VideoMessageBubble::paintBadge(QPainter& painter, const QRect& rect) const
{
    const QString badge = durationBadge(m_message);
    if (badge.isEmpty())
        return;
    QFont small = m_font;
    small.setPointSizeF(m_font.pointSizeF() * 0.8);
    const QFontMetrics metrics(small);
    // Measured with the same font the pill is painted in. A text 30 wide and 14 high gives a box
    // of 42 by 18; in an area 300 wide starting at 0, its left edge is 299 - 8 - 42 = 249.
    const QSize size(metrics.horizontalAdvance(badge) + 12, metrics.height() + 4);
    const QRect box(rect.right() - 8 - size.width(), rect.bottom() - 8 - size.height(), size.width(), size.height());
    paintPill(painter, box, badge, small, QColor(0, 0, 0, 170), Qt::white);
}

void VideoMessageBubble::paint(QPainter& painter, const QRect& rect, const MessageBubble::Colors& colors) const
{
    // Pairs with the restore() at the end, which relies on the painter having been saved here. A
    // return in between would leave the clip on for whatever is painted next.
    clipToPicture(painter, rect);
    const bool hasPicture = paintPicture(painter, rect);
    paintOverlay(painter, rect);
    if (!hasPicture)
        paintPlaceholderLabel(painter, rect, colors.background);
    paintBadge(painter, rect);
    painter.restore();
}
