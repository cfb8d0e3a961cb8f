/*
 * Draws the picture area of an image message and reports its tap targets and spoken text. The
 * constructor resolves the local file and then one View from the message's upload, send and
 * download states; painting, actions and accessibility all switch on that fixed View, so a changed
 * message needs a new object. Whether the picture is decoded is asked of the shared
 * MediaThumbnails each time, which lets the spinner give way to the picture without a new View.
 * Painting and tap targets take their rectangles from the same helpers and constants, and must go
 * on doing so for taps to land on what is drawn.
 */
#include "widgets/message_bubble/image_message_bubble.h"

#include "services/media/attachment_file.h"
#include "theme/app_theme.h"

#include "widgets/media_icons.h"
#include "widgets/message_bubble/media_bubble_parts.h"
#include "widgets/message_bubble/media_thumbnails.h"

#include <QFontMetrics>
#include <QPainter>

using namespace media_bubble;

namespace {

// Used by both paint() and actions(), as is kRing, so a new size moves the drawn control and its
// tap target together.
constexpr int kButtonWidth = 110;

constexpr int kRing = 48;
constexpr int kSpinner = 36;
// An error symbol is the size of the ring's cross would be read at: 24 px.
constexpr int kSymbol = 24;

const QColor kVeil(0, 0, 0, 140);
const QColor kBox(0, 0, 0, 40);
// Where no picture is here yet, as a video's placeholder: the area still
// reads as the bubble's on the dark page.
const QColor kNoPicture(128, 128, 128, 90);

} // namespace

// m_view is computed from m_localPath, and members are initialised in the order the class declares
// them, so m_localPath must stay declared before m_view. Message and font are copied because the
// context that create() reads holds only references.
ImageMessageBubble::ImageMessageBubble(const Message& message, bool isMe, const QFont& font)
    : m_message(message), m_isMe(isMe), m_font(font), m_localPath(AttachmentFile::localFile(message, isMe)),
      m_view(viewFor(message, isMe, !m_localPath.isEmpty()))
{
}

std::unique_ptr<MediaBubbleContent> ImageMessageBubble::create(const MediaBubbles::Context& context)
{
    return std::make_unique<ImageMessageBubble>(context.message, context.isMe, context.font);
}

// For callers without a bubble: it looks the file up itself, while the constructor passes in the
// result it already has.
ImageMessageBubble::View ImageMessageBubble::viewFor(const Message& message, bool isMe)
{
    return viewFor(message, isMe, !AttachmentFile::localFile(message, isMe).isEmpty());
}

ImageMessageBubble::View ImageMessageBubble::viewFor(const Message& message, bool isMe, bool hasLocalFile)
{
    // Sending is tested first, but isSending() is false for a failed or cancelled upload, so an
    // own message with upload "failed" falls through to SendFailed.
    if (isSending(message, isMe, true))
        return View::Uploading;
    if (sendFailed(message, isMe))
        return View::SendFailed;
    // An own message's download state is ignored, so after the sending checks it can only be
    // Picture or Waiting.
    const QString download = isMe ? QString() : downloadStatus(message);
    if (download == QLatin1String("downloading") || download == QLatin1String("pending"))
        return View::Downloading;
    if (download == QLatin1String("failed") || download == QLatin1String("cancelled"))
        return View::DownloadFailed;
    // With no transfer to report, the file alone decides: Picture if it is on this device, Waiting
    // if not.
    return hasLocalFile ? View::Picture : View::Waiting;
}

QSize ImageMessageBubble::measure(int maxWidth)
{
    // Takes the full width offered and a fixed height, so the row keeps its size whether or not
    // the picture has been decoded.
    return {maxWidth, kAreaHeight};
}

QString ImageMessageBubble::localPath() const
{
    return m_localPath;
}

bool ImageMessageBubble::pictureLoading() const
{
    const QString path = localPath();
    const MediaThumbnails& thumbnails = MediaThumbnails::instance();
    // An empty path or a failed decode does not count as loading; otherwise animates() would keep
    // the list repainting for a picture that never comes.
    return !path.isEmpty() && !thumbnails.isDecoded(path) && !thumbnails.failed(path);
}

bool ImageMessageBubble::animates() const
{
    // Transfer views are left out because their ring shows a stored progress value and does not
    // turn by the clock.
    return m_view == View::Waiting || (m_view == View::Picture && pictureLoading());
}

QList<MediaBubbleAction> ImageMessageBubble::actions(const QRect& rect) const
{
    // The first target holding the point wins, so a transfer's control must be added before the
    // openImage target that covers the whole area; the other way round, the control could not be
    // tapped.
    QList<MediaBubbleAction> out;
    switch (m_view) {
    case View::Uploading:
        // A completed upload has nothing left to cancel. paint() drops the cross from the ring
        // under the same condition, and the two must stay in step.
        if (uploadStatus(m_message) != QLatin1String("completed"))
            out.append({QStringLiteral("cancelUpload"), overlayCentre(rect, kRing)});
        break;
    case View::SendFailed:
        out.append({QStringLiteral("retrySend"), overlayButton(rect, kButtonWidth)});
        break;
    case View::Downloading:
        out.append({QStringLiteral("cancelDownload"), overlayCentre(rect, kRing)});
        break;
    case View::DownloadFailed:
        out.append({QStringLiteral("retryDownload"), overlayButton(rect, kButtonWidth)});
        break;
    case View::Picture:
    case View::Waiting:
        // Also opens a picture not here yet: the full view says so.
        return {{QStringLiteral("openImage"), rect}};
    }
    // Around a transfer's controls the picture opens, where there is one.
    if (!m_localPath.isEmpty())
        out.append({QStringLiteral("openImage"), rect});
    return out;
}

QString ImageMessageBubble::accessibleText() const
{
    switch (m_view) {
    case View::Uploading:
        return QStringLiteral("Photo, sending ") + percent(m_message.uploadProgress);
    case View::SendFailed:
        return QStringLiteral("Photo, failed to send");
    case View::Downloading:
        // A progress not yet known is read as 0%, the same figure paint() shows.
        return QStringLiteral("Photo, downloading ") + percent(m_message.downloadProgress.value_or(0.0));
    case View::DownloadFailed:
        return QStringLiteral("Photo, download failed");
    case View::Picture:
        return MediaThumbnails::instance().failed(m_message.mediaPath.value_or(QString()))
                   ? QStringLiteral("Photo, image not found")
                   : QStringLiteral("Photo");
    case View::Waiting:
        return QStringLiteral("Photo, loading");
    }
    return QStringLiteral("Photo");
}

void ImageMessageBubble::paintPicture(QPainter& painter, const QRect& rect, const MessageBubble::Colors& colors,
                                      bool spinner) const
{
    // Draws the picture if the thumbnails have it. Otherwise it draws a box, with a spinner while
    // decoding if the caller asked for one, or the broken mark if decoding failed or there is no
    // file. An upload without a file keeps the bare box, since its ring already fills the centre.
    const QString path = localPath();
    const QImage picture =
        MediaThumbnails::instance().picture(path, m_isMe ? PictureOrigin::Own : PictureOrigin::Peer);
    if (picture.isNull()) {
        painter.fillRect(rect, kBox);
        if (pictureLoading() && spinner) {
            // overlayCentre() lifts its square by 14 px to leave room for a label; moving it down
            // by 14 puts the spinner back in the middle, as nothing stands below it.
            paintSpinner(painter, QRectF(overlayCentre(rect, kSpinner).translated(0, 14)), colors.text, 3);
        } else if (MediaThumbnails::instance().failed(path) || (path.isEmpty() && m_view != View::Uploading)) {
            paintBrokenPicture(painter, rect, !path.isEmpty(), AppTheme::washedOver(kBox, colors.background));
        }
        return;
    }
    // Cover the area, centred.
    const QSize scaled = picture.size().scaled(rect.size(), Qt::KeepAspectRatioByExpanding);
    const QRect target(rect.center().x() - scaled.width() / 2, rect.center().y() - scaled.height() / 2,
                       scaled.width(), scaled.height());
    painter.drawImage(target, picture);
}

void ImageMessageBubble::paintBrokenPicture(QPainter& painter, const QRect& rect, bool saysNotFound,
                                            const QColor& box) const
{
    const QColor white(255, 255, 255, 220);
    if (m_view != View::Picture) {
        // A transfer's overlay keeps the centre for its own symbol.
        MediaIcons::paint(painter, MediaIcon::BrokenImage, QRectF(rect.left() + 12, rect.top() + 12, kSymbol, kSymbol),
                          white);
        return;
    }
    // On the bare box of a light bubble white would not read: the grey that does.
    const QColor colour = AppTheme::readableOn(white, {box});
    const QRect symbol = overlayCentre(rect, 2 * kSymbol);
    MediaIcons::paint(painter, MediaIcon::BrokenImage, QRectF(symbol), colour);
    if (!saysNotFound)
        return;
    painter.setPen(colour);
    painter.setFont(m_font);
    painter.drawText(QRect(rect.left(), symbol.bottom() + 6, rect.width(), QFontMetrics(m_font).height()),
                     Qt::AlignCenter, QStringLiteral("Image not found"));
}

void ImageMessageBubble::paint(QPainter& painter, const QRect& rect, const MessageBubble::Colors& colors) const
{
    // This saves the painter's state, and the restore() at the end of this method is its partner.
    // Each case must therefore leave by break; a return would hand the caller a painter that is
    // still clipped.
    clipToPicture(painter, rect);
    QFont small = m_font;
    // Needs a font sized in points, since pointSizeF() is -1 for one sized in pixels.
    small.setPointSizeF(m_font.pointSizeF() * 0.9);
    QFont bold = small;
    bold.setBold(true);
    // In a 300x200 area at the origin the ring covers y 61 to 108, this line of text starts at 114
    // and the button at 129.
    const QRect label(rect.left(), overlayCentre(rect, kRing).bottom() + 6, rect.width(), QFontMetrics(small).height());

    switch (m_view) {
    case View::Uploading: {
        // The ring in the centre says the rest; no spinner under it.
        paintPicture(painter, rect, colors, false);
        // The veil goes over the picture and under the controls, so white text and symbols stay
        // readable on a bright photo.
        painter.fillRect(rect, kVeil);
        const bool done = uploadStatus(m_message) == QLatin1String("completed");
        paintProgressRing(painter, overlayCentre(rect, kRing), m_message.uploadProgress, Qt::white, !done);
        painter.setPen(Qt::white);
        painter.setFont(small);
        painter.drawText(label, Qt::AlignCenter, percent(m_message.uploadProgress));
        break;
    }
    case View::SendFailed:
        paintPicture(painter, rect, colors, false);
        painter.fillRect(rect, kVeil);
        paintOverlaySymbol(painter, overlayCentre(rect, kRing), MediaIcon::Error);
        painter.setPen(Qt::white);
        painter.setFont(small);
        painter.drawText(label, Qt::AlignCenter, QStringLiteral("Failed to send"));
        paintPill(painter, overlayButton(rect, kButtonWidth), QStringLiteral("SEND"), bold, Qt::white, Qt::black);
        break;
    case View::Downloading: {
        const double progress = m_message.downloadProgress.value_or(0.0);
        // paintPicture() is not called while downloading or after a failed download; a plain grey
        // area stands in, with the same veil on top.
        painter.fillRect(rect, kNoPicture);
        painter.fillRect(rect, kVeil);
        paintProgressRing(painter, overlayCentre(rect, kRing), progress, Qt::white, true);
        painter.setPen(Qt::white);
        painter.setFont(small);
        painter.drawText(label, Qt::AlignCenter, percent(progress));
        painter.drawText(label.translated(0, label.height() + 2), Qt::AlignCenter, QStringLiteral("Downloading..."));
        break;
    }
    case View::DownloadFailed:
        painter.fillRect(rect, kNoPicture);
        painter.fillRect(rect, kVeil);
        paintOverlaySymbol(painter, overlayCentre(rect, kRing), MediaIcon::Error);
        painter.setPen(Qt::white);
        painter.setFont(small);
        painter.drawText(label, Qt::AlignCenter, QStringLiteral("Download failed"));
        paintIconPill(painter, overlayButton(rect, kButtonWidth), MediaIcon::Download, QStringLiteral("Download"), bold,
                      Qt::white, Qt::black);
        break;
    case View::Picture:
        paintPicture(painter, rect, colors, true);
        break;
    case View::Waiting:
        painter.fillRect(rect, kBox);
        paintSpinner(painter, QRectF(overlayCentre(rect, kSpinner).translated(0, 14)), colors.text, 3);
        break;
    }
    painter.restore();
}
