/*
 * Shows one voice note as a bubble and carries out what the user does on it. The row data, the
 * watched playback and speed holders and the theme feed rebuild(), which works out the look of the
 * children again whenever one of them changes. Input goes the other way, from the round control,
 * waveform and chips to the playback holder, the upload manager or a resend coroutine. Drawing and
 * tapping both ask control(), so a tap acts on the rule that chose the picture.
 */
#include "widgets/voice/voice_message_bubble.h"

#include "providers/message_service_provider.h"
#include "services/background_download_manager.h"
#include "services/background_upload_manager.h"
#include "services/database_service.h"
#include "theme/app_theme.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "widgets/image_picker/message_bar.h"
#include "widgets/message_bubble/message_bubble.h"
#include "widgets/voice/voice_waveform.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace {

const QColor kRed(QRgb(0xF44336));
const QColor kReadGreen(74, 181, 75);
constexpr int kControlSize = 40;

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(alpha);
    return color;
}

// Awaits an operation and turns its exception into a log entry, for callers that do not await the
// result. Both arguments are taken by value, so the coroutine frame owns them while it is
// suspended.
QCoro::Task<void> logged(QCoro::Task<void> operation, QString what)
{
    try {
        co_await std::move(operation);
    } catch (...) {
        Logger::error(what + failureText(std::current_exception()));
    }
}

} // namespace

namespace {

// Leaves the painter without a pen, which the play and pause shapes drawn on top rely on to have
// no outline.
void paintDisc(QPainter& p, const QPointF& c, double radius, const QColor& content)
{
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(content, 0.15));
    p.drawEllipse(c, radius, radius);
}

// The sign d mirrors the arrow, as y grows downwards: pointing up, d is -1, the shaft runs from y
// 8 to its tip at y -8, and the two barbs go from the tip to y -2, six pixels to either side.
void paintArrow(QPainter& p, const QPointF& c, const QColor& color, bool up)
{
    p.setPen(QPen(color, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const double d = up ? -1 : 1;
    p.drawLine(c + QPointF(0, -8 * d), c + QPointF(0, 8 * d));
    p.drawLine(c + QPointF(0, 8 * d), c + QPointF(-6, 2 * d));
    p.drawLine(c + QPointF(0, 8 * d), c + QPointF(6, 2 * d));
}

} // namespace

QString voiceControlName(VoiceControl control)
{
    switch (control) {
    case VoiceControl::UploadRing: return QObject::tr("Cancel upload");
    case VoiceControl::RetrySend: return QObject::tr("Retry sending");
    case VoiceControl::DownloadRing: return QObject::tr("Cancel download");
    case VoiceControl::RetryDownload: return QObject::tr("Retry download");
    case VoiceControl::Play: return QObject::tr("Play voice message");
    case VoiceControl::Pause: return QObject::tr("Pause voice message");
    }
    // Only a value outside the enumeration gets here; leaving out a default case lets the compiler
    // warn when a new control has no name.
    return {};
}

// Draws a control around the centre of the square. Glyphs and ring have fixed pixel sizes and only
// the disc follows the square. A given spinAngle takes precedence over ringProgress, and without
// an arrow colour the retry arrow for sending is red. The painter is saved and restored, so the
// caller's pen and brush survive.
void paintVoiceControl(QPainter& p, const QRectF& square, VoiceControl control, double ringProgress,
                       std::optional<double> spinAngle, bool showX, const QColor& content, std::optional<QColor> arrow)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = square.center();
    // One pixel is kept free so that the smoothed edge is not cut off: a 40-pixel square gives a
    // radius of 19.
    const double radius = square.width() / 2.0 - 1;
    switch (control) {
    case VoiceControl::UploadRing:
    case VoiceControl::DownloadRing: {
        const QRectF ring(c.x() - 15, c.y() - 15, 30, 30);
        p.setPen(QPen(withAlpha(content, 0.25), 2.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(ring);
        p.setPen(QPen(content, 2.5, Qt::SolidLine, Qt::RoundCap));
        // Qt measures arcs in sixteenths of a degree, anticlockwise from three o'clock, so
        // negative values run clockwise. The spinner is a quarter arc whose start moves with the
        // angle; a progress of 0.25 starts at twelve o'clock and sweeps -1440, which ends at
        // three.
        if (spinAngle)
            p.drawArc(ring, static_cast<int>(-*spinAngle * 16), 90 * 16);
        else
            p.drawArc(ring, 90 * 16, static_cast<int>(-360 * 16 * std::clamp(ringProgress, 0.0, 1.0)));
        if (showX) {
            p.setPen(QPen(content, 2, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(c + QPointF(-5, -5), c + QPointF(5, 5));
            p.drawLine(c + QPointF(5, -5), c + QPointF(-5, 5));
        }
        break;
    }
    case VoiceControl::RetrySend:
        paintDisc(p, c, radius, content);
        paintArrow(p, c, arrow.value_or(kRed), true);
        break;
    case VoiceControl::RetryDownload:
        paintDisc(p, c, radius, content);
        paintArrow(p, c, content, false);
        break;
    case VoiceControl::Play: {
        paintDisc(p, c, radius, content);
        QPainterPath triangle;
        // The corners' x values -5, 9 and -5 average about -0.3, so the triangle's weight sits on
        // the centre although its box does not.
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
        // The bars cover x -7 to -2 and 2 to 7, leaving an even gap of 4 around the centre.
        p.drawRoundedRect(QRectF(c.x() - 7, c.y() - 8, 5, 16), 1, 1);
        p.drawRoundedRect(QRectF(c.x() + 2, c.y() - 8, 5, 16), 1, 1);
        break;
    }
    p.restore();
}

// The round control as a button, with its meaning as its name.
class VoicePlayControl : public QToolButton {
public:
    explicit VoicePlayControl(QWidget* parent) : QToolButton(parent)
    {
        setFixedSize(kControlSize, kControlSize);
        setAutoRaise(true);
        setCursor(Qt::PointingHandCursor);
        // The animation serves as a clock: its value goes from 0 to 360 degrees each second and
        // loops until stopped. A change of value only asks for a repaint, and paintEvent() reads
        // the angle then.
        m_spin.setStartValue(0.0);
        m_spin.setEndValue(360.0);
        m_spin.setDuration(1000);
        m_spin.setLoopCount(-1);
        connect(&m_spin, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }

    // Takes over everything the button displays. It hides QWidget::show() under the same name, so
    // a call with these arguments sets the state and does not make the widget visible.
    void show(VoiceControl control, double ringProgress, bool spinning, bool showX, QColor content)
    {
        m_control = control;
        m_ring = ringProgress;
        m_showX = showX;
        m_content = content;
        // A running animation is left alone, so repeated calls during a download do not make the
        // ring jump.
        if (spinning && m_spin.state() != QAbstractAnimation::Running)
            m_spin.start();
        else if (!spinning)
            m_spin.stop();
        setAccessibleName(voiceControlName(control));
        setToolTip(accessibleName());
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // An angle is passed on only while the animation runs; without one the ring is drawn as
        // progress from m_ring.
        const bool spinning = m_spin.state() == QAbstractAnimation::Running;
        paintVoiceControl(p, QRectF(rect()), m_control, m_ring,
                          spinning ? std::optional<double>(m_spin.currentValue().toDouble()) : std::nullopt, m_showX,
                          m_content);
        // This paint event replaces the tool button's own, so keyboard focus has to be drawn here
        // to be seen.
        if (hasFocus()) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(withAlpha(m_content, 0.6), 1.5, Qt::DotLine));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
    }

private:
    VoiceControl m_control = VoiceControl::Play;
    double m_ring = 0;
    bool m_showX = false;
    QColor m_content;
    QVariantAnimation m_spin;
};

// --- data and rules -------------------------------------------------------------

VoiceBubbleData VoiceBubbleData::fromMessage(const Message& message, bool isMe)
{
    VoiceBubbleData data;
    data.messageId = message.id;
    // A missing path becomes an empty string, which activateControl() and the retry test for
    // before they use it.
    data.mediaPath = message.mediaPath.value_or(QString());
    // A waveform that is not at most 200 heights from 0 to 1 is refused; the
    // bubble then draws its default bars.
    const QString stored = message.waveformData.value_or(QString());
    if (!stored.isEmpty()) {
        // Bad waveform data costs only the waveform: the list stays empty and the remaining fields
        // are still filled.
        try {
            data.waveform = MessageBubble::parseWaveformData(stored);
        } catch (const std::exception& error) {
            Logger::warning(QStringLiteral("⚠️ VOICE BUBBLE: Waveform refused for ") + message.id + QStringLiteral(": ")
                            + QString::fromUtf8(error.what()));
        }
    }
    data.mediaDuration = message.mediaDuration;
    data.isMe = isMe;
    data.status = message.status;
    data.timeText = MessageBubble::formatTime(message.createdAt);
    data.downloadStatus = message.downloadStatus;
    data.downloadProgress = message.downloadProgress;
    data.uploadStatus = message.uploadStatus;
    data.uploadProgress = message.uploadProgress;
    data.conversationId = message.conversationId;
    return data;
}

// Tells whether the note is still on its way out. A failed or cancelled upload of an own note
// answers no, even for an id starting with "temp_", so that controlFor() can reach its retry case.
// A completed upload still counts as sending while the row status is, say, "inserting".
bool VoiceMessageBubble::_isSendingState(const VoiceBubbleData& data)
{
    if (data.isMe && data.uploadStatus) {
        const QString& upload = *data.uploadStatus;
        if (upload == QLatin1String("cancelled") || upload == QLatin1String("failed"))
            return false;
        if (upload == QLatin1String("pending") || upload == QLatin1String("uploading"))
            return true;
    }
    static const QStringList sending{QStringLiteral("pending"), QStringLiteral("encrypting"),
                                     QStringLiteral("uploading"), QStringLiteral("inserting"),
                                     QStringLiteral("sending")};
    if (sending.contains(data.status))
        return true;
    return data.messageId.startsWith(QLatin1String("temp_"));
}

// The order of the checks is the rule: sending hides everything else, then the upload status
// decides for own notes and the download status for received ones. An own note with a completed
// upload and the status "sending" therefore keeps its ring, and offers play or pause only once
// that status has moved on.
VoiceControl VoiceMessageBubble::controlFor(const VoiceBubbleData& data, bool playing)
{
    const VoiceControl playOrPause = playing ? VoiceControl::Pause : VoiceControl::Play;
    if (_isSendingState(data))
        return VoiceControl::UploadRing;
    if (data.isMe && data.uploadStatus) {
        const QString& upload = *data.uploadStatus;
        if (upload == QLatin1String("failed") || upload == QLatin1String("cancelled"))
            return VoiceControl::RetrySend;
        if (upload == QLatin1String("completed"))
            return playOrPause;
        // An upload value not named above offers Play even while the note is playing.
        return VoiceControl::Play;
    }
    if (!data.isMe && data.downloadStatus) {
        const QString& download = *data.downloadStatus;
        if (download == QLatin1String("downloading") || download == QLatin1String("pending"))
            return VoiceControl::DownloadRing;
        if (download == QLatin1String("failed") || download == QLatin1String("cancelled"))
            return VoiceControl::RetryDownload;
        if (download == QLatin1String("completed"))
            return playOrPause;
        return VoiceControl::Play;
    }
    // Without a status for its direction, a note is treated as ready to play.
    return playOrPause;
}

QString VoiceMessageBubble::_getDurationText(std::optional<qint64> mediaDurationMs)
{
    if (!mediaDurationMs || *mediaDurationMs <= 0)
        return QStringLiteral("?:??");
    // Whole seconds only, and minutes run past 59: 65999 ms reads 1:05 and 3600000 ms reads 60:00.
    const qint64 seconds = *mediaDurationMs / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString VoiceMessageBubble::speedText(double speed)
{
    // The comparison is exact, so a speed that differs in its last digits is printed by the
    // general form below.
    for (const double allowed : VoiceMessageManager::allowedSpeeds())
        if (speed == allowed)
            return QString::number(allowed, 'f', 1) + QStringLiteral("×");
    return QString::number(speed) + QStringLiteral("×");
}

std::optional<qint64> VoiceMessageBubble::seekTarget(const AudioPlaybackState& state, const QString& messageId,
                                                     double fraction)
{
    // The state may describe another note, whose length must not be used for this one, and a
    // length of 0 gives nothing to seek in.
    if (!state.isAbout(messageId) || state.duration.count() <= 0)
        return std::nullopt;
    // In a note of 10000 ms, 0.25 lands at 2500, and 1.2 is held at the end, 10000.
    return std::llround(static_cast<double>(state.duration.count()) * std::clamp(fraction, 0.0, 1.0));
}

// --- the view ---------------------------------------------------------------------

VoiceMessageBubble::VoiceMessageBubble(VoiceBubbleData data, QWidget* parent)
    : QWidget(parent), m_data(std::move(data))
{
    setObjectName(QStringLiteral("voice_bubble_") + m_data.messageId);
    setAttribute(Qt::WA_StyledBackground, false);
    ProviderScope& scope = ProviderScope::root();
    m_playback = watchAudioPlayback(scope);
    m_speed = watchPlaybackSpeed(scope);
    // rebuild() reads both holders and writes to the children, so it may run only after the
    // holders are set and the widgets built.
    build();
    // The bubble is redrawn before it reacts. Passing it as the context ends the connection when
    // it is destroyed.
    connect(m_playback.get(), &StateHolder::changed, this, [this] {
        rebuild();
        reactToPlayback();
    });
    connect(m_speed.get(), &StateHolder::changed, this, &VoiceMessageBubble::rebuild);
    rebuild();
}

VoiceMessageBubble::~VoiceMessageBubble() = default;

// Replaces the whole row and redraws. It does not run reactToPlayback(), so new data alone neither
// repeats an error message nor starts playback.
void VoiceMessageBubble::setData(VoiceBubbleData data)
{
    m_data = std::move(data);
    rebuild();
}

// Creates the children once and arranges them: the control with its percentage on the left, the
// waveform and speed above the length, time, resend chip and mark on the right. Whatever depends
// on data or theme is left to rebuild().
void VoiceMessageBubble::build()
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 12, 8);
    row->setSpacing(10);

    auto* controlColumn = new QVBoxLayout;
    controlColumn->setSpacing(0);
    m_control = new VoicePlayControl(this);
    connect(m_control, &QToolButton::clicked, this, &VoiceMessageBubble::activateControl);
    m_percent = new QLabel(this);
    m_percent->setAlignment(Qt::AlignHCenter);
    controlColumn->addWidget(m_control, 0, Qt::AlignHCenter);
    controlColumn->addWidget(m_percent, 0, Qt::AlignHCenter);
    // The stretch takes up spare height, which holds the control at the top of its column.
    controlColumn->addStretch(1);
    row->addLayout(controlColumn);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    m_waveform = new VoiceWaveformWidget(this);
    connect(m_waveform, &VoiceWaveformWidget::seekRequested, this, &VoiceMessageBubble::_handleSeek);
    m_speedChip = new QToolButton(this);
    m_speedChip->setObjectName(QStringLiteral("voiceSpeedChip"));
    m_speedChip->setCursor(Qt::PointingHandCursor);
    connect(m_speedChip, &QToolButton::clicked, this, &VoiceMessageBubble::cycleSpeed);
    top->addWidget(m_waveform, 1);
    top->addWidget(m_speedChip, 0, Qt::AlignVCenter);
    column->addLayout(top);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(4);
    m_length = new QLabel(this);
    m_length->setObjectName(QStringLiteral("voiceLength"));
    m_time = new QLabel(this);
    m_resendChip = new QToolButton(this);
    m_resendChip->setText(tr("SEND"));
    m_resendChip->setAccessibleName(tr("Send again"));
    connect(m_resendChip, &QToolButton::clicked, this, &VoiceMessageBubble::directResend);
    m_mark = new QLabel(this);
    m_mark->setFixedSize(8, 8);
    bottom->addWidget(m_length);
    bottom->addStretch(1);
    bottom->addWidget(m_time);
    bottom->addWidget(m_resendChip);
    bottom->addWidget(m_mark);
    column->addLayout(bottom);
    row->addLayout(column, 1);
    setMinimumWidth(240);
}

bool VoiceMessageBubble::isPlayingHere() const
{
    // The playback state names the message it belongs to, so a playing status counts only when
    // that is this note.
    const AudioPlaybackState& state = m_playback->state();
    return state.isAbout(m_data.messageId) && state.status == AudioPlaybackStatus::playing;
}

double VoiceMessageBubble::playbackProgress() const
{
    const AudioPlaybackState& state = m_playback->state();
    // A note the state is not about shows no played part.
    return state.isAbout(m_data.messageId) ? std::clamp(state.progress(), 0.0, 1.0) : 0.0;
}

VoiceControl VoiceMessageBubble::control() const
{
    return controlFor(m_data, isPlayingHere());
}

QString VoiceMessageBubble::speedChipText() const
{
    return speedText(m_speed->state());
}

QColor VoiceMessageBubble::backgroundColor() const
{
    const AppColorScheme scheme = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme;
    // An own note on its way out is grey in both themes; afterwards it takes the primary colour.
    if (m_data.isMe && _isSendingState(m_data))
        return QColor(QRgb(0x9E9E9E));
    return m_data.isMe ? scheme.primary : scheme.surfaceContainerHighest;
}

QColor VoiceMessageBubble::contentColor() const
{
    const AppColorScheme scheme = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme;
    // This has to be the same test as in backgroundColor(), or the text colour meant for the grey
    // would land on the primary colour.
    if (m_data.isMe && _isSendingState(m_data))
        return scheme.brightness == Brightness::Light ? QColor(Qt::white) : QColor(Qt::black);
    return m_data.isMe ? scheme.onPrimary : scheme.onSurface;
}

// Works out again what the children show, so callers need not know what changed. It can be called
// at any time after build(); the one thing that carries on between calls is the control's turning
// ring.
void VoiceMessageBubble::rebuild()
{
    const QColor content = contentColor();
    const VoiceControl shown = control();
    const bool downloading = shown == VoiceControl::DownloadRing;
    const double downloadProgress = m_data.downloadProgress.value_or(0.0);
    // The ring turns only for a download without progress and fills once a fraction above 0 is
    // known. The cross marks a ring that can be cancelled: an absent upload status differs from
    // "completed" and keeps it, while a completed upload loses it, in line with activateControl().
    m_control->show(shown, downloading ? downloadProgress : m_data.uploadProgress,
                    downloading && downloadProgress <= 0,
                    downloading || (shown == VoiceControl::UploadRing && m_data.uploadStatus != QStringLiteral("completed")),
                    content);
    // Unknown progress shows no number at all, though it is counted as 0 for the ring.
    m_percent->setVisible(downloading && m_data.downloadProgress.has_value());
    m_percent->setText(QString::number(std::llround(downloadProgress * 100)) + QStringLiteral("%"));
    // The colour name must carry its alpha, as the plain form would drop the transparency; a style
    // sheet reads the eight digits as alpha, red, green, blue.
    m_percent->setStyleSheet(QStringLiteral("font-size: 9px; color: %1;").arg(withAlpha(content, 0.7).name(QColor::HexArgb)));

    // Bars are prepared for the waveform's width at this moment, but for no less than 40 pixels
    // however narrow it is.
    const double available = std::max(40, m_waveform->width());
    m_waveform->setWaveform(VoiceWaveform::prepareBars(m_data.waveform, available), playbackProgress(), content,
                            withAlpha(content, 0.4));

    m_speedChip->setText(speedChipText());
    m_speedChip->setAccessibleName(tr("Playback speed %1").arg(speedChipText()));
    m_speedChip->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border-radius: 8px; "
                                              "padding: 2px 6px; font-size: 11px; font-weight: 600; }")
                                   .arg(content.name(QColor::HexArgb), withAlpha(content, 0.15).name(QColor::HexArgb)));

    const QString muted = QStringLiteral("font-size: 11px; color: %1;").arg(withAlpha(content, 0.7).name(QColor::HexArgb));
    m_length->setText(_getDurationText(m_data.mediaDuration));
    m_length->setAccessibleName(tr("Length %1").arg(m_length->text()));
    m_length->setStyleSheet(muted);
    m_time->setText(m_data.timeText);
    m_time->setStyleSheet(muted);

    // The chip follows the row status while the retry control follows the upload status, so either
    // can appear without the other.
    const bool failed = m_data.isMe && m_data.status == QLatin1String("failed");
    m_resendChip->setVisible(failed);
    m_resendChip->setStyleSheet(QStringLiteral("QToolButton { font-size: 10px; color: %1; background: %2; "
                                               "border-radius: 4px; padding: 1px 4px; }")
                                    .arg(content.name(QColor::HexArgb), withAlpha(content, 0.2).name(QColor::HexArgb)));
    const bool delivered = m_data.isMe && m_data.status == QLatin1String("delivered");
    const bool read = m_data.isMe && m_data.status == QLatin1String("read");
    m_mark->setVisible(delivered || read);
    // The mark is a coloured dot without text, so its meaning is given to screen readers as a
    // name.
    m_mark->setAccessibleName(read ? tr("Read") : delivered ? tr("Delivered") : QString());
    m_mark->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;")
                              .arg((read ? kReadGreen : withAlpha(content, 0.7)).name(QColor::HexArgb)));
    setAccessibleName(tr("Voice message, %1").arg(m_length->text()));
    // The bubble paints its own background, whose colour depends on the same data, so it needs a
    // repaint besides the children's.
    update();
}

// Handles the two playback states that call for an action: an error of this note and an auto-play
// request naming it. Both act from a zero timer, once control is back in the event loop, so the
// playback state is not changed from inside its own change signal.
void VoiceMessageBubble::reactToPlayback()
{
    const AudioPlaybackState& state = m_playback->state();
    if (state.isAbout(m_data.messageId) && state.status == AudioPlaybackStatus::error) {
        // The text is copied now because the state may have moved on when the timer fires.
        const QString text = state.error.value_or(tr("Failed to play voice message"));
        QPointer<VoiceMessageBubble> self(this);
        QTimer::singleShot(0, this, [self, text] {
            if (self)
                MessageBar::post(self, text, kRed, std::chrono::seconds(3));
        });
    }
    if (state.status == AudioPlaybackStatus::autoPlayNext && state.nextMessageId == m_data.messageId) {
        Logger::info(QStringLiteral("🎵 VOICE BUBBLE: Auto-play detected for ") + m_data.messageId);
        QPointer<VoiceMessageBubble> self(this);
        QTimer::singleShot(0, this, [self] {
            // setData() may have run in between, so the path is read and checked only at this
            // point.
            if (self && !self->m_data.mediaPath.isEmpty())
                self->m_playback->playMessage(self->m_data.mediaPath, self->m_data.messageId);
        });
    }
}

// Asks control() at the moment of the tap rather than remembering the last drawing, so a status or
// playback change that came in before it is respected.
void VoiceMessageBubble::activateControl()
{
    switch (control()) {
    case VoiceControl::UploadRing:
        // An absent upload status is unequal to "completed" and so can be cancelled.
        if (m_data.uploadStatus != QStringLiteral("completed")) {
            try {
                // logged() catches what the awaited task throws; the catch below covers an
                // exception raised before there is a task to await.
                QCoro::Task<void> run = logged(BackgroundUploadManager::instance()->cancelUpload(m_data.messageId),
                                               QStringLiteral("❌ Cancel upload failed: "));
            } catch (...) {
                Logger::error(QStringLiteral("❌ Cancel upload failed: ") + failureText(std::current_exception()));
            }
        }
        break;
    case VoiceControl::DownloadRing:
        Logger::info(QStringLiteral("⛔ Cancel download requested for ") + m_data.messageId);
        break;
    case VoiceControl::RetryDownload:
        Logger::info(QStringLiteral("🔄 Retry download requested for ") + m_data.messageId);
        break;
    case VoiceControl::RetrySend:
        _retrySendFromBeginning();
        break;
    case VoiceControl::Pause:
        m_playback->pause();
        break;
    case VoiceControl::Play:
        // An empty path means there is nothing to play, so the tap ends in the log without
        // touching the playback of another note.
        if (m_data.mediaPath.isEmpty()) {
            Logger::info(QStringLiteral("🎵 VOICE BUBBLE: No audio path for ") + m_data.messageId);
            break;
        }
        m_playback->togglePlayback(m_data.mediaPath, m_data.messageId);
        break;
    }
}

void VoiceMessageBubble::cycleSpeed()
{
    VoiceMessageManager::instance().cyclePlaybackSpeed();
    // The chip takes its text from the holder and not from the manager, so the holder has to be
    // refreshed after the manager's speed changes.
    m_speed->refreshSpeed();
}

void VoiceMessageBubble::_handleSeek(double fraction)
{
    // The target is empty when the state is about another note or has no length yet; the current
    // playback is then left where it is.
    const std::optional<qint64> target = seekTarget(m_playback->state(), m_data.messageId, fraction);
    if (!target) {
        Logger::info(QStringLiteral("⚠️ SEEK: Audio not loaded yet, cannot seek"));
        return;
    }
    m_playback->seekTo(std::chrono::milliseconds(*target));
}

namespace {

// Sends a stored note again under its existing message id. The row is passed by value and the
// bubble as a guarded pointer, because the widget can be destroyed while the coroutine is
// suspended: the copied path and waveform stay usable, and the pointer turns null.
QCoro::Task<void> resendVoice(QPointer<VoiceMessageBubble> bubble, VoiceBubbleData data, bool fromBeginning)
{
    try {
        // A retry from the beginning writes the upload status back to pending before the service
        // is asked; a direct resend leaves the stored status as it is.
        if (fromBeginning)
            co_await DatabaseService::instance().updateMessageUploadStatus(data.messageId, QStringLiteral("pending"), std::nullopt, 0.0);
        const std::shared_ptr<MessageService> service = ProviderScope::root().read(messageServiceProvider).service();
        // A missing service is thrown, so that it ends in the same handler as a failed send.
        if (!service)
            throw std::runtime_error("No message service");
        // A retry without a known length sends 0 ms; directResend() has already turned that case
        // away.
        const bool sent = co_await service->sendVoiceMessage(data.conversationId,
                                                             std::chrono::milliseconds(data.mediaDuration.value_or(0)),
                                                             data.mediaPath, data.messageId, data.waveform);
        Logger::info(QStringLiteral("🔄 Voice resend result for ") + data.messageId + (sent ? QStringLiteral(": true")
                                                                                          : QStringLiteral(": false")));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Voice resend failed: ") + failureText(std::current_exception()));
        // Only a retry from the round control reports on screen, and only while its bubble still
        // exists; the log entry is written in either case.
        if (bubble && fromBeginning)
            MessageBar::post(bubble, QObject::tr("Failed to retry sending"), kRed, std::chrono::seconds(2));
    }
}

} // namespace

void VoiceMessageBubble::_retrySendFromBeginning()
{
    // The recording itself is sent again, so without a path there is nothing to start.
    if (m_data.mediaPath.isEmpty()) {
        Logger::info(QStringLiteral("❌ Cannot retry: No audio path"));
        return;
    }
    QCoro::Task<void> run = resendVoice(QPointer<VoiceMessageBubble>(this), m_data, true);
}

void VoiceMessageBubble::directResend()
{
    // The SEND chip needs a recorded length and does nothing without one; a stored length of 0
    // passes.
    if (!m_data.mediaDuration)
        return;
    QCoro::Task<void> run = resendVoice(QPointer<VoiceMessageBubble>(this), m_data, false);
}

// Paints the rounded background by hand; Qt draws the child widgets on top afterwards.
void VoiceMessageBubble::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(backgroundColor());
    painter.drawRoundedRect(QRectF(rect()), 16, 16);
}

void VoiceMessageBubble::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The children hold colours worked out earlier in their style sheets, so a new palette reaches
    // them only through a rebuild.
    if (event->type() == QEvent::PaletteChange)
        rebuild();
}

// Only announces the wish to delete, with the message id, and removes nothing itself. Accepting
// the event keeps it from going on to the parent widget.
void VoiceMessageBubble::contextMenuEvent(QContextMenuEvent* event)
{
    emit deleteRequested(m_data.messageId);
    event->accept();
}
