/*
 * Lays out, paints and describes a voice message inside a list bubble without child widgets of its
 * own. The row data is taken once in the constructor, while status, position and speed come from
 * two shared playback objects that are read at the time of each call. control() turns both into
 * one VoiceControl value, and painting, click targets, animation and the spoken text start from
 * it, so they agree with each other. The rectangle helpers serve painting and click targets alike,
 * so a change of layout belongs in them.
 */
#include "widgets/voice/voice_message_content.h"
#include "theme/app_theme.h"

#include "widgets/message_bubble/media_bubble_parts.h"
#include "widgets/voice/voice_seek_drag.h"
#include "widgets/voice/voice_waveform.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

constexpr int kGap = 10;
constexpr int kWaveHeight = VoiceWaveform::kHeight;
// The chip has a fixed width, so the waveform beside it keeps its size when the speed text
// changes.
constexpr int kChipWidth = 40;
constexpr int kChipHeight = 20;

QString clockText(std::chrono::milliseconds position)
{
    // A negative position counts as zero and part seconds are dropped: 65400 ms gives 65 s and so
    // "1:05". Minutes run on past 59, so an hour reads "60:00".
    const qint64 seconds = std::max<qint64>(0, position.count()) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void paintDisc(QPainter& p, const QPointF& c, double radius, const QColor& content)
{
    // The pen stays off after this call. The play and pause shapes drawn next rely on that to be
    // filled without an outline.
    p.setPen(Qt::NoPen);
    p.setBrush(media_bubble::withAlpha(content, 0.15));
    p.drawEllipse(c, radius, radius);
}

void paintArrow(QPainter& p, const QPointF& c, const QColor& color, bool up)
{
    p.setPen(QPen(color, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The sign flips the whole arrow: with up it is -1, so the shaft runs from 8 below the centre
    // to 8 above it and both head strokes start at the upper end.
    const double d = up ? -1 : 1;
    p.drawLine(c + QPointF(0, -8 * d), c + QPointF(0, 8 * d));
    p.drawLine(c + QPointF(0, 8 * d), c + QPointF(-6, 2 * d));
    p.drawLine(c + QPointF(0, 8 * d), c + QPointF(6, 2 * d));
}

// A 30-pixel ring filled to the progress, or a quarter arc turning round;
// with the cancel cross inside when asked.
void paintRing(QPainter& p, const QPointF& c, double progress, bool spins, bool showX, const QColor& content)
{
    // The size is fixed at 30 and does not follow the square, so the ring sits inside the 40-pixel
    // control with 5 pixels to spare on each side.
    const QRectF ring(c.x() - 15, c.y() - 15, 30, 30);
    p.setPen(QPen(media_bubble::withAlpha(content, 0.25), 2.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    p.setPen(QPen(content, 2.5, Qt::SolidLine, Qt::RoundCap));
    // A spinning ring ignores the progress. Otherwise Qt counts arcs in sixteenths of a degree,
    // from three o'clock and anticlockwise, so 90 * 16 starts at the top and the minus sign fills
    // clockwise: a progress of 0.25 gives a span of -1440, a quarter turn to the right.
    if (spins)
        media_bubble::paintSpinner(p, ring, content, 2.5, 90);
    else
        p.drawArc(ring, 90 * 16, static_cast<int>(-360 * 16 * std::clamp(progress, 0.0, 1.0)));
    if (showX) {
        // A 16-pixel close symbol: its cross spans the middle 12 pixels.
        p.setPen(QPen(content, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(c + QPointF(-6, -6), c + QPointF(6, 6));
        p.drawLine(c + QPointF(6, -6), c + QPointF(-6, 6));
    }
}

// The send-again arrow is red on every bubble colour.
const QColor kRetryRed = kErrorRed;

// The round control in a square: the play or pause disc, a transfer ring or
// a retry arrow.
void paintVoiceControl(QPainter& p, const QRectF& square, VoiceControl control, double ringProgress, bool spins,
                       bool showX, const QColor& content)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = square.center();
    // One pixel is kept free at the edge so that the smoothed rim is not cut off: a 40-pixel
    // square gets a radius of 19.
    const double radius = square.width() / 2.0 - 1;
    switch (control) {
    case VoiceControl::UploadRing:
    case VoiceControl::DownloadRing:
        paintRing(p, c, ringProgress, spins, showX, content);
        break;
    case VoiceControl::RetrySend:
        paintDisc(p, c, radius, content);
        paintArrow(p, c, kRetryRed, true);
        break;
    case VoiceControl::RetryDownload:
        paintDisc(p, c, radius, content);
        paintArrow(p, c, content, false);
        break;
    case VoiceControl::Play: {
        paintDisc(p, c, radius, content);
        QPainterPath triangle;
        // The points reach 5 to the left but 9 to the right, which puts the triangle's centre of
        // mass within half a pixel of the disc's centre.
        triangle.moveTo(c + QPointF(-5, -8));
        triangle.lineTo(c + QPointF(9, 0));
        triangle.lineTo(c + QPointF(-5, 8));
        triangle.closeSubpath();
        p.setBrush(content);
        p.drawPath(triangle);
        break;
    }
    case VoiceControl::Pause:
        paintDisc(p, c, radius, content);
        p.setBrush(content);
        // Two bars 5 wide stand 2 pixels either side of the centre, which leaves a gap of 4
        // between them.
        p.drawRoundedRect(QRectF(c.x() - 7, c.y() - 8, 5, 16), 1, 1);
        p.drawRoundedRect(QRectF(c.x() + 2, c.y() - 8, 5, 16), 1, 1);
        break;
    }
    p.restore();
}

} // namespace

VoiceMessageContent::VoiceMessageContent(const Message& message, bool isMe, const QFont& font)
    : m_data(VoiceBubbleData::fromMessage(message, isMe)), m_font(font), m_small(font)
{
    // The small font is 85 percent of the bubble's, so 10 points become 8.5, and it never drops
    // below 6. A font sized in pixels reports -1 points and so gets 6.
    m_small.setPointSizeF(std::max(6.0, font.pointSizeF() * 0.85));
    ProviderScope& scope = ProviderScope::root();
    m_playback = watchAudioPlayback(scope);
    m_speed = watchPlaybackSpeed(scope);
}

std::unique_ptr<MediaBubbleContent> VoiceMessageContent::create(const MediaBubbles::Context& context)
{
    return std::make_unique<VoiceMessageContent>(context.message, context.isMe, context.font);
}

QString VoiceMessageContent::controlAction(VoiceControl control, const VoiceBubbleData& data)
{
    switch (control) {
    // An upload status that is not set compares unequal to "completed", so it still offers the
    // cancel action. paint() uses the same test for the cross, and the two must change together.
    case VoiceControl::UploadRing:
        // A finished upload that is still being recorded can no longer be stopped.
        return data.uploadStatus == QStringLiteral("completed") ? QString() : QStringLiteral("cancelUpload");
    case VoiceControl::RetrySend: return QStringLiteral("retrySend");
    case VoiceControl::DownloadRing: return QStringLiteral("cancelDownload");
    case VoiceControl::RetryDownload: return QStringLiteral("retryDownload");
    case VoiceControl::Play:
    case VoiceControl::Pause: return QStringLiteral("toggleVoice");
    }
    return {};
}

bool VoiceMessageContent::isLoadedHere() const
{
    // The shared state may be about another message, so the id is checked before the status.
    // Loading and error states do not count as loaded.
    const AudioPlaybackState& state = m_playback->state();
    return state.isAbout(m_data.messageId)
           && (state.status == AudioPlaybackStatus::playing || state.status == AudioPlaybackStatus::paused);
}

VoiceControl VoiceMessageContent::control() const
{
    const AudioPlaybackState& state = m_playback->state();
    // A paused message counts as not playing here and therefore shows the play control again.
    const bool playing = state.isAbout(m_data.messageId) && state.status == AudioPlaybackStatus::playing;
    return VoiceBubbleRules::controlFor(m_data, playing);
}

bool VoiceMessageContent::showsAsSending() const
{
    return m_data.isMe && VoiceBubbleRules::_isSendingState(m_data);
}

bool VoiceMessageContent::animates() const
{
    return VoiceBubbleRules::ringSpins(m_data, control());
}

QString VoiceMessageContent::speedText() const
{
    return VoiceBubbleRules::speedText(m_speed->state());
}

QSize VoiceMessageContent::measure(int maxWidth)
{
    // The percentage of a download stands under the control.
    const int left = kControl + (m_data.downloadProgress ? QFontMetrics(m_small).height() : 0);
    return {maxWidth, std::max(left, kWaveHeight)};
}

int VoiceMessageContent::timeRowLeadingIndent() const
{
    // Equals the waveform's left offset of 40 + 10 = 50, so the length lines up with the first
    // bar.
    return kControl + kGap;
}

QString VoiceMessageContent::timeRowLeadingText() const
{
    return VoiceBubbleRules::_getDurationText(m_data.mediaDuration);
}

QRect VoiceMessageContent::controlRect(const QRect& rect) const
{
    return QRect(rect.left(), rect.top(), kControl, kControl);
}

QRect VoiceMessageContent::chipRect(const QRect& rect) const
{
    // QRect::right() is the last column inside the rectangle, hence the + 1. In a 300-pixel row
    // starting at 0 the chip covers columns 260 to 299.
    return QRect(rect.right() - kChipWidth + 1, rect.top() + (kWaveHeight - kChipHeight) / 2, kChipWidth, kChipHeight);
}

QRect VoiceMessageContent::waveformRect(const QRect& rect) const
{
    // The waveform takes what the control and the chip leave. In a 300-pixel row it starts at 50
    // and ends before 252, so it is 202 wide. A very narrow row still gets 20 pixels, so the width
    // passed on to prepare the bars stays positive.
    const int left = rect.left() + kControl + kGap;
    const int right = chipRect(rect).left() - 8;
    return QRect(left, rect.top(), std::max(20, right - left), kWaveHeight);
}

QList<MediaBubbleAction> VoiceMessageContent::actions(const QRect& rect) const
{
    QList<MediaBubbleAction> out;
    const VoiceControl shown = control();
    const QString action = controlAction(shown, m_data);
    // A completed upload still shows its ring but has no action, so no target is added for the
    // control.
    if (!action.isEmpty())
        out.append({action, controlRect(rect)});
    // The target is larger than the painted chip, 48 by 32 instead of 40 by 20, to make it easier
    // to hit. On the left it takes 4 of the 8 pixels between waveform and chip.
    out.append({QStringLiteral("voiceSpeed"), chipRect(rect).adjusted(-4, -6, 4, 6)});
    // Seeking is offered only when the control shows play or pause, not during a transfer or after
    // a failed one.
    if (shown == VoiceControl::Play || shown == VoiceControl::Pause)
        out.append({QLatin1String(VoiceSeekDrag::kTarget), VoiceSeekDrag::targetAround(waveformRect(rect))});
    return out;
}

QString VoiceMessageContent::playbackWords() const
{
    const AudioPlaybackState& state = m_playback->state();
    const QString percent = media_bubble::percent(m_data.downloadProgress.value_or(0.0));
    switch (control()) {
    case VoiceControl::UploadRing: return QStringLiteral("uploading ") + media_bubble::percent(m_data.uploadProgress);
    case VoiceControl::RetrySend: return QStringLiteral("failed to send");
    case VoiceControl::DownloadRing: return QStringLiteral("downloading ") + percent;
    case VoiceControl::RetryDownload: return QStringLiteral("download failed");
    case VoiceControl::Pause: return QStringLiteral("playing ") + clockText(state.position);
    case VoiceControl::Play:
        // The play control stands for three cases: paused here, failed to play here, and not
        // loaded. The last gives no words, and accessibleText() then leaves that part out.
        if (isLoadedHere())
            return QStringLiteral("paused at ") + clockText(state.position);
        if (state.isAbout(m_data.messageId) && state.status == AudioPlaybackStatus::error)
            return QStringLiteral("could not be played");
        return {};
    }
    return {};
}

QString VoiceMessageContent::accessibleText() const
{
    QStringList parts{QStringLiteral("Voice message"), VoiceBubbleRules::_getDurationText(m_data.mediaDuration)};
    const QString words = playbackWords();
    if (!words.isEmpty())
        parts.append(words);
    parts.append(QStringLiteral("speed ") + speedText());
    return parts.join(QStringLiteral(", "));
}

void VoiceMessageContent::paint(QPainter& painter, const QRect& rect, const MessageBubble::Colors& colors) const
{
    const QColor content = colors.text;
    const VoiceControl shown = control();
    const bool downloading = shown == VoiceControl::DownloadRing;
    const bool uploading = shown == VoiceControl::UploadRing;
    // Only the two ring controls use this fraction. A download without a known progress counts as
    // 0.
    const double ring = downloading ? m_data.downloadProgress.value_or(0.0) : m_data.uploadProgress;
    const bool showX = downloading || (uploading && m_data.uploadStatus != QStringLiteral("completed"));
    const QRect control = controlRect(rect);
    paintVoiceControl(painter, QRectF(control), shown, ring, VoiceBubbleRules::ringSpins(m_data, shown), showX, content);

    painter.save();
    painter.setFont(m_small);
    painter.setPen(media_bubble::withAlpha(content, 0.7));
    if (downloading && m_data.downloadProgress)
        painter.drawText(QRect(control.left() - 4, control.bottom() + 1, control.width() + 8,
                               QFontMetrics(m_small).height()),
                         Qt::AlignHCenter | Qt::AlignTop, media_bubble::percent(*m_data.downloadProgress));

    const QRect wave = waveformRect(rect);
    const AudioPlaybackState& state = m_playback->state();
    // The played part belongs to the message the shared state is about; every other bubble shows
    // 0. The clamp keeps a position past the reported length from overrunning the bars.
    const double progress = state.isAbout(m_data.messageId) ? std::clamp(state.progress(), 0.0, 1.0) : 0.0;
    // The bars are prepared again on each paint because their preparation depends on the current
    // width.
    const auto bars = std::make_shared<const QList<double>>(VoiceWaveform::prepareBars(m_data.waveform, wave.width()));
    painter.translate(wave.topLeft());
    VoiceWaveformPainter(bars, progress, content, media_bubble::withAlpha(content, 0.4))
        .paint(painter, QSizeF(wave.size()));
    // The waveform is drawn from its own origin, and chipRect() below is in the row's coordinates,
    // so the shift has to be undone first.
    painter.translate(-wave.topLeft());

    QFont chipFont = m_small;
    chipFont.setBold(true);
    media_bubble::paintPill(painter, chipRect(rect), speedText(), chipFont, media_bubble::withAlpha(content, 0.15),
                            content);
    painter.restore();
}
