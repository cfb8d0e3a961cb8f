#include "widgets/voice/voice_message_content.h"

#include "widgets/message_bubble/media_bubble_parts.h"
#include "widgets/voice/voice_waveform.h"

#include <QFontMetrics>
#include <QPainter>

#include <cmath>

namespace {

constexpr int kGap = 10;
constexpr int kWaveHeight = VoiceWaveformWidget::kHeight;
constexpr int kChipWidth = 40;
constexpr int kChipHeight = 20;

QString clockText(std::chrono::milliseconds position)
{
    const qint64 seconds = std::max<qint64>(0, position.count()) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

VoiceMessageContent::VoiceMessageContent(const Message& message, bool isMe, const QFont& font)
    : m_data(VoiceBubbleData::fromMessage(message, isMe)), m_font(font), m_small(font)
{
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

std::optional<double> VoiceMessageContent::seekFraction(const QString& action)
{
    if (!action.startsWith(QLatin1String(kSeekPrefix)))
        return std::nullopt;
    bool ok = false;
    const double fraction = action.mid(int(qstrlen(kSeekPrefix))).toDouble(&ok);
    if (!ok || !std::isfinite(fraction) || fraction < 0 || fraction > 1)
        return std::nullopt;
    return fraction;
}

bool VoiceMessageContent::isLoadedHere() const
{
    const AudioPlaybackState& state = m_playback->state();
    return state.isAbout(m_data.messageId)
           && (state.status == AudioPlaybackStatus::playing || state.status == AudioPlaybackStatus::paused);
}

VoiceControl VoiceMessageContent::control() const
{
    const AudioPlaybackState& state = m_playback->state();
    const bool playing = state.isAbout(m_data.messageId) && state.status == AudioPlaybackStatus::playing;
    return VoiceMessageBubble::controlFor(m_data, playing);
}

bool VoiceMessageContent::showsAsSending() const
{
    return m_data.isMe && VoiceMessageBubble::_isSendingState(m_data);
}

QString VoiceMessageContent::speedText() const
{
    return VoiceMessageBubble::speedText(m_speed->state());
}

QSize VoiceMessageContent::measure(int maxWidth)
{
    const QFontMetrics small(m_small);
    m_width = std::min(maxWidth, kWidth);
    const int right = kWaveHeight + 2 + small.height();
    const int left = kControl + small.height();
    return {m_width, std::max(left, right)};
}

QRect VoiceMessageContent::controlRect(const QRect& rect) const
{
    return QRect(rect.left(), rect.top(), kControl, kControl);
}

QRect VoiceMessageContent::chipRect(const QRect& rect) const
{
    return QRect(rect.right() - kChipWidth + 1, rect.top() + (kWaveHeight - kChipHeight) / 2, kChipWidth, kChipHeight);
}

QRect VoiceMessageContent::waveformRect(const QRect& rect) const
{
    const int left = rect.left() + kControl + kGap;
    const int right = chipRect(rect).left() - 8;
    return QRect(left, rect.top(), std::max(20, right - left), kWaveHeight);
}

QRect VoiceMessageContent::lengthRect(const QRect& rect) const
{
    const QRect wave = waveformRect(rect);
    return QRect(wave.left(), wave.bottom() + 3, rect.right() - wave.left() + 1, QFontMetrics(m_small).height());
}

QList<MediaBubbleAction> VoiceMessageContent::actions(const QRect& rect) const
{
    QList<MediaBubbleAction> out;
    const VoiceControl shown = control();
    const QString action = controlAction(shown, m_data);
    if (!action.isEmpty())
        out.append({action, controlRect(rect)});
    out.append({QStringLiteral("voiceSpeed"), chipRect(rect).adjusted(-4, -6, 4, 6)});
    if (shown == VoiceControl::Play || shown == VoiceControl::Pause) {
        const QRect wave = waveformRect(rect);
        for (int i = 0; i < kSeekSlices; ++i) {
            const int left = wave.left() + wave.width() * i / kSeekSlices;
            const int right = wave.left() + wave.width() * (i + 1) / kSeekSlices;
            const double fraction = (i + 0.5) / kSeekSlices;
            out.append({QLatin1String(kSeekPrefix) + QString::number(fraction, 'f', 3),
                        QRect(left, wave.top(), right - left, wave.height())});
        }
    }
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
    QStringList parts{QStringLiteral("Voice message"), VoiceMessageBubble::_getDurationText(m_data.mediaDuration)};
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
    const double ring = downloading ? m_data.downloadProgress.value_or(0.0) : m_data.uploadProgress;
    const bool showX = downloading || (uploading && m_data.uploadStatus != QStringLiteral("completed"));
    const QRect control = controlRect(rect);
    // A failed note's bubble is red already: its retry arrow takes the text colour.
    paintVoiceControl(painter, QRectF(control), shown, ring, std::nullopt, showX, content, content);

    painter.save();
    painter.setFont(m_small);
    painter.setPen(media_bubble::withAlpha(content, 0.7));
    if (downloading && m_data.downloadProgress)
        painter.drawText(QRect(control.left() - 4, control.bottom() + 1, control.width() + 8,
                               QFontMetrics(m_small).height()),
                         Qt::AlignHCenter | Qt::AlignTop, media_bubble::percent(*m_data.downloadProgress));

    const QRect wave = waveformRect(rect);
    const AudioPlaybackState& state = m_playback->state();
    const double progress = state.isAbout(m_data.messageId) ? std::clamp(state.progress(), 0.0, 1.0) : 0.0;
    const auto bars = std::make_shared<const QList<double>>(VoiceWaveform::prepareBars(m_data.waveform, wave.width()));
    painter.translate(wave.topLeft());
    VoiceWaveformPainter(bars, progress, content, media_bubble::withAlpha(content, 0.4))
        .paint(painter, QSizeF(wave.size()));
    painter.translate(-wave.topLeft());

    // While it plays, the length gives way to the position.
    const QString length = isLoadedHere() ? clockText(state.position) + QStringLiteral(" / ")
                                                + VoiceMessageBubble::_getDurationText(m_data.mediaDuration)
                                          : VoiceMessageBubble::_getDurationText(m_data.mediaDuration);
    painter.drawText(lengthRect(rect), Qt::AlignLeft | Qt::AlignVCenter, length);

    QFont chipFont = m_small;
    chipFont.setBold(true);
    media_bubble::paintPill(painter, chipRect(rect), speedText(), chipFont, media_bubble::withAlpha(content, 0.15),
                            content);
    painter.restore();
}
