/*
 * Lays out and paints the card of a document message and names the areas of it that can be
 * clicked. The constructor reduces the message to a name, a label, a state line, a download state
 * and at most one overlay, and the other methods work from these. measure() and paint() add up the
 * text height in the same way and share the name lines cached by linesFor(). paint() and actions()
 * get their places from the same rectangle helpers, so the clickable areas match what is drawn.
 */
#include "widgets/message_bubble/document_message_bubble.h"

#include "utils/safe_file_name.h"
#include "widgets/message_bubble/document_types.h"
#include "widgets/media_icons.h"
#include "widgets/message_bubble/media_bubble_parts.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

#include <cmath>

using namespace media_bubble;

namespace {

constexpr int kGap = 10;
constexpr int kIcon = 32;
// The symbols: 24 px in the 44 px tile, 20 px in the action circle.
constexpr int kTileInset = 10;
constexpr int kActionInset = 6;

QString roundedPercent(double fraction)
{
    // Rounds to the nearest whole number, halves away from zero: 0.125 becomes 12.5 and then 13.
    return QString::number(std::lround(fraction * 100));
}

QFont boldOf(const QFont& font)
{
    QFont bold = font;
    bold.setBold(true);
    return bold;
}

// The text broken into lines of that width: between words, and inside a
// word only where it is wider than a line.
QStringList wrapped(const QString& text, const QFont& font, int width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides how much text the line takes, so it must be set before the line's
        // start and length are read.
        line.setLineWidth(width);
        // A line can include the space it was broken at, and trimming drops it.
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

// How much of a name's end stays when its middle goes: the extension and a
// few characters before it.
qsizetype keptEnd(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // The length counts the dot, so ".pdf" gives 4. A dot at the very start, or one followed by a
    // long tail, is not taken as the start of an extension.
    const qsizetype extension = dot > 0 && name.size() - dot <= 16 ? name.size() - dot : 0;
    // A name of 40 characters ending in ".pdf" keeps min(20, 10) = 10 characters. The short
    // "report.pdf" keeps min(5, 10) = 5, which is "t.pdf", so the end never takes more than half
    // of the name.
    return std::min(name.size() / 2, extension + 6);
}

} // namespace

DocumentMessageBubble::DocumentMessageBubble(const Message& message, bool isMe, const QFont& font)
    : m_message(message), m_isMe(isMe), m_font(font), m_sending(isSending(message, isMe, false))
{
    // The name comes first because the label is worked out from it.
    m_name = displayName(message);
    m_label = document_types::bubbleLabel(m_name, message.mediaMimeType.value_or(QString()));
    m_state = stateText(message, isMe);
    const QString upload = uploadStatus(message);
    // Stays empty for an own document, so comparisons with a download state don't match there.
    m_download = isMe ? QString() : downloadStatus(message);
    const QString& download = m_download;
    // Every failure of an own document, before the hand-over or after it,
    // offers a send again.
    if (sendFailed(message, isMe))
        m_overlay = Overlay::Send;
    else if (m_sending && !upload.isEmpty())
        m_overlay = Overlay::Upload;
    else if (!isMe && (download == QLatin1String("downloading") || download == QLatin1String("pending")))
        m_overlay = Overlay::Download;
    else if (!isMe && (download == QLatin1String("failed") || download == QLatin1String("cancelled")))
        m_overlay = Overlay::Error;
}

std::unique_ptr<MediaBubbleContent> DocumentMessageBubble::create(const MediaBubbles::Context& context)
{
    return std::make_unique<DocumentMessageBubble>(context.message, context.isMe, context.font);
}

QString DocumentMessageBubble::displayName(const Message& message)
{
    // The test for an empty name comes after the clean-up, so a stored name of which nothing is
    // left also gives way to the path.
    QString name = SafeFileName::forDisplay(message.originalFilename.value_or(QString()));
    if (name.isEmpty())
        name = SafeFileName::forDisplay(QFileInfo(message.mediaPath.value_or(QString())).fileName());
    return name.isEmpty() ? QStringLiteral("Document") : name;
}

QString DocumentMessageBubble::stateText(const Message& message, bool isMe)
{
    // While sending, a known upload state decides the text. The message's own status is looked at
    // only when the upload state is none of the three tested first.
    if (isSending(message, isMe, false)) {
        const QString upload = uploadStatus(message);
        if (upload == QLatin1String("uploading"))
            return QStringLiteral("Uploading ") + roundedPercent(message.uploadProgress) + QStringLiteral("%...");
        if (upload == QLatin1String("pending"))
            return QStringLiteral("Preparing...");
        if (upload == QLatin1String("completed"))
            return QStringLiteral("Uploaded");
        if (message.status == QLatin1String("sending"))
            return QStringLiteral("Sending ") + roundedPercent(message.uploadProgress) + QStringLiteral("%...");
        return QStringLiteral("Sending...");
    }
    // An own document that is not being sent has no state line, whatever its download fields hold.
    if (isMe)
        return {};
    const QString download = downloadStatus(message);
    if (download == QLatin1String("downloading"))
        return QStringLiteral("Downloading ") + roundedPercent(message.downloadProgress.value_or(0.0))
               + QStringLiteral("%...");
    if (download == QLatin1String("pending"))
        return QStringLiteral("Download pending...");
    if (download == QLatin1String("failed"))
        return QStringLiteral("Download failed");
    if (download == QLatin1String("cancelled"))
        return QStringLiteral("Download cancelled");
    if (download == QLatin1String("completed"))
        return QStringLiteral("Downloaded");
    return {};
}

QStringList DocumentMessageBubble::nameLines(const QString& name, const QFont& font, int width)
{
    const QStringList lines = wrapped(name, font, width);
    if (lines.size() <= 2)
        return lines;
    const QString end = name.right(keptEnd(name));
    const QString ellipsis(QChar(0x2026));
    // Binary search for the longest beginning that still fits in two lines together with the
    // ellipsis and the kept end. low is the best length found so far, or 0 when none has fitted
    // yet, and high is the largest one still possible.
    qsizetype low = 0;
    qsizetype high = name.size() - end.size();
    while (low < high) {
        // Rounds up so that mid is always above low. With low 4 and high 5, rounding down would
        // give 4 again and the loop would never end.
        const qsizetype mid = (low + high + 1) / 2;
        if (wrapped(name.left(mid) + ellipsis + end, font, width).size() <= 2)
            low = mid;
        else
            high = mid - 1;
    }
    const QStringList shortened = wrapped(name.left(low).trimmed() + ellipsis + end, font, width);
    // In a very narrow column even the ellipsis and the kept end can need more than two lines, so
    // the result is cut to two here.
    return shortened.mid(0, 2);
}

int DocumentMessageBubble::textWidth(int width) const
{
    // A card 280 wide leaves 280 - 44 - 10 - 42 = 184 for text beside the action icon, and 226
    // without it. The floor of 10 keeps the width positive on a very narrow card.
    return std::max(10, width - kTile - kGap - (showsActionIcon() ? kIcon + kGap : 0));
}

const QStringList& DocumentMessageBubble::linesFor(int width) const
{
    // The width is enough as a key because the name, the font and the presence of the icon are
    // settled at construction. The initial -1 matches no real width, so the first call fills the
    // cache.
    if (width != m_linesWidth) {
        m_lines = nameLines(m_name, boldOf(m_font), textWidth(width));
        m_linesWidth = width;
    }
    return m_lines;
}

bool DocumentMessageBubble::peerDownloading() const
{
    return !m_isMe && (m_download == QLatin1String("downloading") || m_download == QLatin1String("pending"));
}

bool DocumentMessageBubble::showsActionIcon() const
{
    // There is no icon while the document is on its way in either direction, and the text gets
    // that space.
    return !m_sending && (m_isMe || !peerDownloading());
}

QSize DocumentMessageBubble::measure(int maxWidth)
{
    const QFontMetrics fm(boldOf(m_font));
    const QFontMetrics small(m_font);
    const int width = std::min(maxWidth, kCardWidth);
    const int nameLines = std::max<int>(1, int(linesFor(width).size()));
    // Name lines, then the label and perhaps the state line, plus 4 for spacing. With heights of
    // 16 for bold and 15 for plain text, one name line without a state needs 16 + 15 + 4 = 35, so
    // the tile's 44 decides. Two name lines with a state need 32 + 30 + 4 = 66. paint() repeats
    // this sum, so change both together.
    const int textHeight = nameLines * fm.height() + small.height() * (m_state.isEmpty() ? 1 : 2) + 4;
    m_height = std::max(kTile, textHeight);
    return {width, m_height};
}

QRect DocumentMessageBubble::tileRect(const QRect& rect) const
{
    return QRect(rect.left(), rect.top() + (rect.height() - kTile) / 2, kTile, kTile);
}

QRect DocumentMessageBubble::iconRect(const QRect& rect) const
{
    // QRect::right() is the last pixel inside, hence the + 1. In a card from 0 to 279 the icon
    // covers 248 to 279.
    return QRect(rect.right() - kIcon + 1, rect.top() + (rect.height() - kIcon) / 2, kIcon, kIcon);
}

QList<MediaBubbleAction> DocumentMessageBubble::actions(const QRect& rect) const
{
    QList<MediaBubbleAction> out;
    if (m_overlay == Overlay::Send)
        out.append({QStringLiteral("retrySend"), tileRect(rect)});
    else if (m_overlay == Overlay::Upload && uploadStatus(m_message) != QLatin1String("completed"))
        out.append({QStringLiteral("cancelUpload"), tileRect(rect)});
    else if (m_overlay == Overlay::Download)
        out.append({QStringLiteral("cancelDownload"), tileRect(rect)});
    if (showsActionIcon()) {
        // After a failed or cancelled download the same icon starts it again instead of saving the
        // file.
        if (!m_isMe && (m_download == QLatin1String("failed") || m_download == QLatin1String("cancelled")))
            out.append({QStringLiteral("retryDownload"), iconRect(rect)});
        else
            out.append({m_isMe ? QStringLiteral("openDocument") : QStringLiteral("saveDocument"), iconRect(rect)});
    }
    // This amounts to the condition of showsActionIcon(), as peerDownloading() is false for an own
    // document. The area covers the whole card and overlaps the tile and the icon, so it is added
    // after them.
    if (!peerDownloading() && !m_sending)
        out.append({QStringLiteral("openDocument"), rect});
    return out;
}

QString DocumentMessageBubble::accessibleText() const
{
    // The state is added only when there is one, so the joined text never ends in a stray comma.
    QStringList parts{QStringLiteral("Document"), m_name, m_label};
    if (!m_state.isEmpty())
        parts.append(m_state);
    return parts.join(QStringLiteral(", "));
}

void DocumentMessageBubble::paint(QPainter& painter, const QRect& rect, const MessageBubble::Colors& colors) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QString mime = m_message.mediaMimeType.value_or(QString());
    QColor tileColor = document_types::bubbleColor(m_name, mime);
    // When the type gives no colour of its own, the tile takes a fainter text colour and so still
    // suits the bubble.
    if (!tileColor.isValid())
        tileColor = withAlpha(colors.text, 0.7);
    const QRect tile = tileRect(rect);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tileColor);
    painter.drawRoundedRect(QRectF(tile), 8, 8);
    QFont glyphFont = m_font;
    glyphFont.setBold(true);
    glyphFont.setPointSizeF(m_font.pointSizeF() * 0.8);
    painter.setFont(glyphFont);
    // An overlay takes the type symbol's place, so the two never mix.
    if (m_overlay == Overlay::None) {
        MediaIcons::paint(painter, document_types::symbol(document_types::iconFor(m_name, mime)),
                          QRectF(tile).adjusted(kTileInset, kTileInset, -kTileInset, -kTileInset), Qt::white);
    } else {
        painter.setPen(Qt::NoPen);
        // A half-transparent black layer darkens the tile under the white overlay and lets the
        // type's colour show through.
        painter.setBrush(QColor(0, 0, 0, 150));
        painter.drawRoundedRect(QRectF(tile), 8, 8);
        // Leaves 32 of the tile's 44 pixels for the ring.
        const QRect inner = tile.adjusted(6, 6, -6, -6);
        switch (m_overlay) {
        case Overlay::Send:
            paintPill(painter, tile.adjusted(3, 12, -3, -12), QStringLiteral("SEND"), glyphFont, Qt::white, Qt::black);
            break;
        case Overlay::Upload: {
            const QString upload = uploadStatus(m_message);
            const bool closable = upload != QLatin1String("completed") && upload != QLatin1String("cancelled")
                                  && upload != QLatin1String("failed");
            paintProgressRing(painter, inner, m_message.uploadProgress, Qt::white, closable);
            break;
        }
        case Overlay::Download:
            paintProgressRing(painter, inner, m_message.downloadProgress.value_or(0.0), Qt::white, true);
            break;
        case Overlay::Error:
            MediaIcons::paint(painter, MediaIcon::Error, QRectF(tile).adjusted(kTileInset, kTileInset, -kTileInset, -kTileInset),
                              Qt::white);
            break;
        case Overlay::None:
            break;
        }
    }

    const QFont bold = boldOf(m_font);
    const QFontMetrics fm(bold);
    const QFontMetrics small(m_font);
    // right() is the tile's last pixel, so the text starts 44 + 10 = 54 pixels from the card's
    // left edge.
    const int textLeft = tile.right() + 1 + kGap;
    const int width = textWidth(rect.width());
    const QStringList& lines = linesFor(rect.width());
    painter.setPen(colors.text);
    painter.setFont(bold);
    const int nameHeight = fm.height() * std::max<int>(1, int(lines.size()));
    // Centres the text block using the sum from measure(). With a different sum here the lines
    // would sit off centre or run out of the card.
    int y = rect.top() + (rect.height() - (nameHeight + small.height() * (m_state.isEmpty() ? 1 : 2) + 4)) / 2;
    for (const QString& line : lines) {
        painter.drawText(QRect(textLeft, y, width, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += fm.height();
    }
    // The height counts at least one name line, so without any the label still starts one line
    // down.
    if (lines.isEmpty())
        y += fm.height();
    painter.setFont(m_font);
    painter.setPen(withAlpha(colors.text, 0.7));
    // This gap and the one after the label make up the 4 pixels in the height.
    y += 2;
    painter.drawText(QRect(textLeft, y, width, small.height()), Qt::AlignLeft | Qt::AlignVCenter, m_label);
    y += small.height() + 2;
    if (!m_state.isEmpty())
        painter.drawText(QRect(textLeft, y, width, small.height()), Qt::AlignLeft | Qt::AlignVCenter, m_state);

    if (showsActionIcon()) {
        const QRect icon = iconRect(rect);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(colors.text, 0.12));
        painter.drawEllipse(icon);
        MediaIcons::paint(painter, m_isMe ? MediaIcon::OpenInNew : MediaIcon::Download,
                          QRectF(icon).adjusted(kActionInset, kActionInset, -kActionInset, -kActionInset), colors.text);
    }
    // Gives the caller back the font, pen, brush and render hint it had before.
    painter.restore();
}
