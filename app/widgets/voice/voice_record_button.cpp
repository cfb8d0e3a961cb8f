/*
 * Records a voice message while the button is held, and sends, cancels or locks it depending on
 * how the hold ends. Mouse and keyboard both feed pressAt(), moveTo() and release(), which start
 * and end the recording through coroutines on the shared VoiceRecordingService. The service
 * reports back by signals that update m_isRecording, the duration and the waveform, and refresh()
 * brings the panel and the overlay in line with them. m_isProcessing covers the time while a start
 * or stop is under way, and a release or cancel that arrives during a start is remembered in a
 * flag for onStarted(). Locking hands the composer two functions to send or cancel.
 */
#include "widgets/voice/voice_record_button.h"

#include "services/media/voice_recording_service.h"
#include "theme/app_theme.h"
#include "utils/logger.h"
#include "widgets/composer/composer_icons.h"
#include "widgets/image_picker/message_bar.h"

#include <QCoroTask>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

const QColor kRecordRed = kErrorRed;
// How far the overlay reaches beyond the button to the left and above. Widgets cannot paint
// outside their own rectangle, so a microphone dragged further than this is cut off, and the lock
// hint needs the room above.
constexpr int kOverlayLeft = 220;
constexpr int kOverlayAbove = 120;
// The held microphone glows with the pulse; a locked one more softly and
// closer in.
constexpr double kHeldGlowAlpha = 0.3;
constexpr double kLockedGlowAlpha = 0.25;
constexpr double kLockedGlowBase = 1.18;
constexpr double kLockedGlowSwing = 0.6;
// "Release to cancel" is drawn in the error colour faded to this opacity,
// as far as it still reads on the composer.
constexpr double kCancelHintAlpha = 0.7;

// Declared ahead because the constructor and pressAt() use it before its body, which stands with
// the other coroutines further down.
QCoro::Task<void> runPermission(QPointer<VoiceRecordButton> button, bool ask, std::function<void(bool)> done);

} // namespace

// Draws the recording microphone, which follows the pointer to the left and
// grows past the button's own square, and the lock hint above it. It never
// takes the pointer: the button keeps the press.
class VoiceRecordOverlay : public QWidget {
public:
    // The window is the parent, not the button, because a child of the button would be clipped to
    // the button's small square. The button therefore has to delete the overlay itself.
    explicit VoiceRecordOverlay(VoiceRecordButton* button)
        : QWidget(button->window()), m_button(button)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setObjectName(QStringLiteral("voiceRecordOverlay"));
    }

    // Where the button's centre is inside the overlay.
    QPointF centre() const { return QPointF(kOverlayLeft + VoiceRecordButton::kSize / 2.0, kOverlayAbove + VoiceRecordButton::kSize / 2.0); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!m_button)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const VoiceRecordButton& b = *m_button;
        const double scale = b.m_scale.currentValue().toDouble();
        const double pulse = b.m_pulse.currentValue().toDouble();
        if (b.m_isLocked) {
            paintLockedGlow(painter, centre(), pulse);
            return;
        }
        // Only a drag to the left moves the microphone: an offset of -60 shifts it by 60 pixels,
        // while an offset of 40 to the right leaves it in place.
        QPointF c = centre() + QPointF(std::min(0.0, b.m_dragOffset), 0);
        const double radius = VoiceRecordButton::kSize / 2.0 * scale;
        // The grown microphone stays whole inside the window, also when the
        // button sits at its edge.
        if (parentWidget()) {
            // The window's width is turned into overlay coordinates by taking off x(). With a
            // window 800 wide, the overlay at 540 and a radius of 30, the centre may go no further
            // right than 226, which keeps 4 pixels free at the edge.
            c.setX(std::min(c.x(), parentWidget()->width() - x() - radius - 4));
            c.setY(std::min(c.y(), parentWidget()->height() - y() - radius - 4));
        }
        QColor glow = kRecordRed;
        glow.setAlphaF(kHeldGlowAlpha);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        // Both animations multiply: fully grown at 1.5 and at the top of the pulse at 1.3, the
        // glow reaches 1.95 times half the button's size.
        painter.drawEllipse(c, radius * pulse, radius * pulse);
        painter.setBrush(kRecordRed);
        painter.drawEllipse(c, radius, radius);
        const QIcon mic = ComposerIcons::icon(ComposerIcons::Kind::Microphone, Qt::white);
        const int icon = 24;
        mic.paint(&painter, QRect(qRound(c.x() - icon / 2.0), qRound(c.y() - icon / 2.0), icon, icon));
        if (b.m_showLockHint)
            paintLockHint(painter, b.m_lock.currentValue().toDouble());
    }

private:
    // Once locked the composer's send button lies over the microphone: a
    // gentler glow around it tells that the recording goes on.
    static void paintLockedGlow(QPainter& painter, const QPointF& c, double pulse)
    {
        const double inner = VoiceRecordButton::kSize / 2.0;
        // The swing of the pulse is damped: at 1.0 the glow ends at 1.18 times the button's
        // radius, and at 1.3 it ends at 1.18 + 0.3 * 0.6 = 1.36 times.
        const double outer = inner * (kLockedGlowBase + (pulse - 1.0) * kLockedGlowSwing);
        QPainterPath ring;
        // With the odd-even rule the area inside both circles stays unpainted, so only a ring is
        // tinted and the control in the middle keeps its colour.
        ring.setFillRule(Qt::OddEvenFill);
        ring.addEllipse(c, outer, outer);
        ring.addEllipse(c, inner, inner);
        QColor glow = kRecordRed;
        glow.setAlphaF(kLockedGlowAlpha);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawPath(ring);
    }

    void paintLockHint(QPainter& painter, double t)
    {
        const AppColorScheme colors = AppTheme::themeFor(AppTheme::brightnessOf(m_button)).colorScheme;
        painter.save();
        painter.setOpacity(t);
        // While t goes from 0 to 1 the hint fades in and rises from 70 to 80 pixels above the
        // button's centre. Its circle then ends 98 pixels above the centre, still inside the room
        // kept by kOverlayAbove.
        const QPointF c = centre() - QPointF(0, 70 + 10 * t);
        painter.setPen(QPen(colors.outline, 1));
        painter.setBrush(colors.surfaceContainer);
        painter.drawEllipse(c, 18, 18);
        // An open padlock: body and a shackle lifted on the right.
        painter.setPen(QPen(colors.onSurface, 2, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(c.x() - 7, c.y() - 1, 14, 10), 2, 2);
        QPainterPath shackle;
        shackle.moveTo(c.x() - 4, c.y() - 1);
        shackle.lineTo(c.x() - 4, c.y() - 6);
        // The arc starts at the left leg and runs clockwise over the top, because a negative sweep
        // is clockwise in Qt. It ends 5 pixels above the body on the right, which makes the lock
        // look open.
        shackle.arcTo(QRectF(c.x() - 4, c.y() - 11, 8, 10), 180, -180);
        painter.drawPath(shackle);
        // The up arrow below the circle.
        const QPointF a = c + QPointF(0, 30);
        painter.drawLine(a + QPointF(0, 8), a - QPointF(0, 6));
        painter.drawLine(a - QPointF(0, 6), a + QPointF(-5, -1));
        painter.drawLine(a - QPointF(0, 6), a + QPointF(5, -1));
        painter.restore();
    }

    QPointer<VoiceRecordButton> m_button;
};

VoiceRecordButton::VoiceRecordButton(Callbacks callbacks, QWidget* parent)
    : QWidget(parent), m_callbacks(std::move(callbacks))
{
    setObjectName(QStringLiteral("voice"));
    setAccessibleName(tr("Record voice message"));
    setToolTip(tr("Hold to record, release to send"));
    setFixedSize(kSize, kSize);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // A move without the button down tells that its release went elsewhere.
    setMouseTracking(true);

    // The microphone grows from its normal size to one and a half times. resetAnimations() runs
    // the same animation backwards.
    m_scale.setStartValue(1.0);
    m_scale.setEndValue(1.5);
    m_scale.setDuration(150);
    m_scale.setEasingCurve(QEasingCurve::OutCubic);
    m_pulse.setStartValue(1.0);
    m_pulse.setKeyValueAt(0.5, 1.3);
    m_pulse.setEndValue(1.0);
    m_pulse.setDuration(3000); // 1.5 s out and 1.5 s back
    m_pulse.setEasingCurve(QEasingCurve::InOutSine);
    m_pulse.setLoopCount(-1);
    m_lock.setStartValue(0.0);
    m_lock.setEndValue(1.0);
    m_lock.setDuration(200);
    m_lock.setEasingCurve(QEasingCurve::OutCubic);
    m_cancelHint.setStartValue(0.0);
    m_cancelHint.setEndValue(1.0);
    m_cancelHint.setDuration(kCancelHintMs);
    m_cancelHint.setEasingCurve(QEasingCurve::InOutQuad);
    // This animation changes only the colour of the panel's label, so it restyles the label and
    // does not redraw the overlay as the other three do.
    connect(&m_cancelHint, &QVariantAnimation::valueChanged, this, &VoiceRecordButton::paintCancelHint);
    for (QVariantAnimation* animation : {&m_scale, &m_pulse, &m_lock})
        connect(animation, &QVariantAnimation::valueChanged, this, [this] {
            // The shrinking animations can go on after the recording has ended and the overlay is
            // gone, hence the check.
            if (m_overlay)
                m_overlay->update();
        });
    // The panel has to exist before the service's signals are connected and before refresh() runs,
    // since refresh() writes to its labels.
    buildPanel();

    VoiceRecordingService& service = VoiceRecordingService::instance();
    // This is where m_isRecording goes back to false: stopping and cancelling do not clear it
    // themselves but rely on the service's signal.
    connect(&service, &VoiceRecordingService::recordingStateChanged, this, [this](bool recording) {
        m_isRecording = recording;
        refresh();
    });
    connect(&service, &VoiceRecordingService::durationChanged, this, [this](std::chrono::milliseconds elapsed) {
        m_recordingDuration = elapsed;
        if (m_callbacks.onDurationChanged)
            m_callbacks.onDurationChanged(elapsed);
        refresh();
    });
    connect(&service, &VoiceRecordingService::waveformChanged, this,
            [this](const QList<double>& bars) { m_waveform = bars; });
    // A failed recording yields nothing to send, so a lock is dropped as well, unlike an
    // interruption, which keeps what was recorded.
    connect(&service, &VoiceRecordingService::recordingFailed, this, [this](const QString&) {
        MessageBar::post(this, tr("Recording stopped: the microphone stopped working."), kRecordRed,
                         std::chrono::seconds(3));
        resetAnimations();
        m_isLocked = false;
        resetDrag();
        if (m_callbacks.onRecordingStopped)
            m_callbacks.onRecordingStopped();
        refresh();
    });
    connect(&service, &VoiceRecordingService::recordingInterrupted, this, [this](const QString&) { onInterrupted(); });
    m_isRecording = false;
    // Passing false looks the permission up instead of requesting it. If it is already granted,
    // the first press can record at once.
    QCoro::Task<void> known = runPermission(QPointer<VoiceRecordButton>(this), false,
                                            [this](bool granted) { m_hasPermission = granted; });
    // A QCoro task starts running when it is called and goes on after its Task object is
    // destroyed, so the result can be dropped here and in the calls below.
    Q_UNUSED(known);
    refresh();
}

// A recording whose button goes away stops and releases the microphone.
VoiceRecordButton::~VoiceRecordButton()
{
    *m_alive = false;
    // The overlay is a child of the window and would otherwise stay behind there.
    delete m_overlay;
    if (VoiceRecordingService::instance().isRecording() && (m_isRecording || m_isProcessing)) {
        QCoro::Task<void> cancel = VoiceRecordingService::instance().cancelRecording();
        Q_UNUSED(cancel);
    }
}

void VoiceRecordButton::buildPanel()
{
    m_panel = new QWidget;
    m_panel->setObjectName(QStringLiteral("voiceRecordingPanel"));
    m_panel->setAccessibleName(tr("Recording"));
    auto* row = new QHBoxLayout(m_panel);
    row->setContentsMargins(16, 2, 12, 2);
    row->setSpacing(8);
    auto* dot = new QLabel(m_panel);
    dot->setFixedSize(10, 10);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(kErrorRed.name()));
    m_panelTime = new QLabel(m_panel);
    m_panelTime->setObjectName(QStringLiteral("voiceRecordingTime"));
    m_panelTime->setProperty("keepInView", true);
    m_panelHint = new QLabel(m_panel);
    m_panelHint->setObjectName(QStringLiteral("voiceCancelHint"));
    row->addWidget(dot);
    row->addWidget(m_panelTime);
    // The stretch pushes the hint to the right end, from where refresh() moves it left by widening
    // its right margin.
    row->addStretch(1);
    row->addWidget(m_panelHint);
    m_panel->hide();
    // The composer takes the panel into its layout; until then it is ours.
    m_panel->setParent(this);
}

QString VoiceRecordButton::cancelHintText() const
{
    return m_showCancelUI ? tr("Release to cancel") : tr("Slide to cancel");
}

// Brings all visible parts in line with the state fields and may be called at any time after the
// panel is built. The hint's right margin follows a drag to the left up to 120 pixels: an offset
// of -50 gives 50, -300 gives 120, and a drag to the right gives 0.
void VoiceRecordButton::refresh()
{
    m_panelTime->setText(_formatDuration(m_recordingDuration));
    m_panelTime->setAccessibleName(tr("Recording time %1").arg(m_panelTime->text()));
    m_panelHint->setText(QStringLiteral("‹  ") + cancelHintText());
    m_panelHint->setAccessibleName(cancelHintText());
    paintCancelHint();
    // The hint follows the pointer to the left.
    m_panelHint->setContentsMargins(0, 0, static_cast<int>(std::min(120.0, -std::min(0.0, m_dragOffset))), 0);
    // The panel belongs to a held recording only. Once locked, the composer takes over with its
    // own controls.
    const bool recordingHeld = m_isRecording && !m_isLocked;
    m_panel->setVisible(recordingHeld);
    // A held microphone follows the pointer; a locked one rests in its slot
    // under the composer's send button, with its glow around it.
    if (m_isRecording && !m_overlay) {
        m_overlay = new VoiceRecordOverlay(this);
        placeOverlay();
        m_overlay->show();
    } else if (!m_isRecording && m_overlay) {
        // The check below relies on m_overlay reading as null once its widget is deleted.
        delete m_overlay;
    }
    if (m_overlay) {
        m_overlay->raise();
        m_overlay->update();
    }
    setAccessibleDescription(m_isLocked ? tr("Recording locked") : m_isRecording ? tr("Recording") : QString());
    update();
    // Sent last, so that a listener finds the panel, the overlay and the texts already up to date.
    emit recordingStateShown();
}

QColor VoiceRecordButton::cancelHintColour() const
{
    const AppColorScheme colors = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme;
    QColor faded = colors.error;
    faded.setAlphaF(kCancelHintAlpha);
    const QColor cancel = AppTheme::readableOn(faded, {colors.surface});
    const QColor& calm = colors.onSurface;
    // Blends from the calm colour at 0 to the cancel colour at 1, channel by channel and including
    // opacity, so 0.5 lies halfway between the two.
    const double t = m_cancelHint.currentValue().toDouble();
    const auto mix = [t](float from, float to) { return from + (to - from) * t; };
    return QColor::fromRgbF(mix(calm.redF(), cancel.redF()), mix(calm.greenF(), cancel.greenF()),
                            mix(calm.blueF(), cancel.blueF()), mix(calm.alphaF(), cancel.alphaF()));
}

void VoiceRecordButton::paintCancelHint()
{
    // The name has to carry the alpha channel, because the plain form of name() would drop the
    // fading worked out in cancelHintColour().
    m_panelHint->setStyleSheet(QStringLiteral("color: %1;").arg(cancelHintColour().name(QColor::HexArgb)));
}

// The hint's colour follows a change of showCancelUI over 200 ms; the
// words change at once.
void VoiceRecordButton::animateCancelHint()
{
    const auto direction = m_showCancelUI ? QAbstractAnimation::Forward : QAbstractAnimation::Backward;
    const double target = m_showCancelUI ? 1.0 : 0.0;
    // moveTo() calls this for every pointer move, so nothing may restart when the hint already
    // rests at its target or is on its way there. Comparing exactly is fine, as the animation ends
    // on its key values 0.0 and 1.0.
    if (m_cancelHint.currentValue().toDouble() == target && m_cancelHint.state() != QAbstractAnimation::Running)
        return;
    if (m_cancelHint.direction() == direction && m_cancelHint.state() == QAbstractAnimation::Running)
        return;
    // A running animation turns round where it is: at 0.4 on the way up it goes back down from 0.4
    // without a jump. A stopped one is started, and backwards it begins at its end.
    m_cancelHint.setDirection(direction);
    if (m_cancelHint.state() != QAbstractAnimation::Running)
        m_cancelHint.start();
}

void VoiceRecordButton::placeOverlay()
{
    if (!m_overlay)
        return;
    // The overlay is placed in window coordinates, offset by the same two constants that centre()
    // adds again, so its centre falls on the button's centre.
    const QPoint origin = mapTo(window(), QPoint(0, 0));
    m_overlay->setGeometry(origin.x() - kOverlayLeft, origin.y() - kOverlayAbove, kOverlayLeft + kSize + 24,
                           kOverlayAbove + kSize + 12);
}

void VoiceRecordButton::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    placeOverlay();
}

void VoiceRecordButton::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeOverlay();
}

void VoiceRecordButton::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The hint's colour is fixed text in a style sheet and does not follow the palette by itself,
    // so it is worked out again.
    if (event->type() == QEvent::PaletteChange)
        refresh();
}

void VoiceRecordButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_isRecording) {
        if (!m_isLocked)
            return; // the overlay draws the held microphone
        painter.setPen(Qt::NoPen);
        painter.setBrush(kRecordRed);
        painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
        ComposerIcons::icon(ComposerIcons::Kind::Microphone, Qt::white)
            .paint(&painter, QRect((kSize - 22) / 2, (kSize - 22) / 2, 22, 22));
        return;
    }
    const AppColorScheme colors = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme;
    if (hasFocus()) {
        painter.setPen(QPen(colors.primary, 2));
        painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
    }
    const QIcon mic = ComposerIcons::icon(ComposerIcons::Kind::Microphone, colors.outline);
    mic.paint(&painter, QRect((kSize - 22) / 2, (kSize - 22) / 2, 22, 22));
}

// --- pointer and keyboard -----------------------------------------------------

void VoiceRecordButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_pointerHeld = true;
        pressAt(event->position());
    }
}

void VoiceRecordButton::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() & Qt::LeftButton) {
        moveTo(event->position());
    } else if (m_pointerHeld) {
        // The release went elsewhere (another window took the grab).
        const bool holding = isHolding();
        // isHolding() depends on this field, so its answer is taken before the field is cleared.
        m_pointerHeld = false;
        if (holding)
            pointerCancelled();
    }
}

void VoiceRecordButton::mouseReleaseEvent(QMouseEvent* event)
{
    // The exchange makes a release count once, and only after a press seen here. If the hold was
    // already given up in mouseMoveEvent(), a late release does nothing.
    if (event->button() == Qt::LeftButton && std::exchange(m_pointerHeld, false))
        release();
}

void VoiceRecordButton::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
        // A held key sends repeated presses, and only the first may start a recording. It counts
        // as a press in the middle of the button.
        if (!event->isAutoRepeat() && !m_held)
            pressAt(QPointF(kSize / 2.0, kSize / 2.0));
        m_held = true;
        return;
    }
    // Escape ends a locked recording too, as cancelRecording() does not ask about the lock.
    if (key == Qt::Key_Escape && m_isRecording) {
        cancelRecording();
        return;
    }
    if (key == Qt::Key_Up && m_isRecording && !m_isLocked) {
        // Plays a pointer move straight up by one pixel more than the lock distance, so the key
        // takes the same path through moveTo() as a drag. The sideways distance is 0 and cannot
        // trigger a cancel.
        moveTo(m_pointerDownPosition - QPointF(0, kLockDistance + 1));
        return;
    }
    QWidget::keyPressEvent(event);
}

void VoiceRecordButton::keyReleaseEvent(QKeyEvent* event)
{
    const int key = event->key();
    // Releases that come from key repeat are ignored, or holding the key down would end the
    // recording.
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && !event->isAutoRepeat()) {
        m_held = false;
        release();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void VoiceRecordButton::pressAt(const QPointF& position)
{
    // Moves are measured from here, also those that come after a slow start of the recorder.
    m_pointerDownPosition = position;
    if (m_isLocked)
        return; // presses are not taken; the composer ends the recording
    if (m_isProcessing || m_isRequestingPermission)
        return;
    // Either flag can be left over from an earlier press, for example when the recorder did not
    // start, and would end the new recording at once.
    m_releasedWhileStarting = false;
    m_cancelledWhileStarting = false;
    if (m_hasPermission) {
        _startRecording();
        return;
    }
    // The press that grants the permission does not record; the next does.
    m_isRequestingPermission = true;
    QCoro::Task<void> run = runPermission(QPointer<VoiceRecordButton>(this), true, [this](bool granted) {
        m_hasPermission = granted;
        m_isRequestingPermission = false;
        if (!granted)
            MessageBar::post(this, tr("Microphone permission is required to record voice messages."), kRecordRed,
                             std::chrono::seconds(3));
    });
    Q_UNUSED(run);
}

void VoiceRecordButton::moveTo(const QPointF& position)
{
    if (!m_isRecording || m_isLocked)
        return;
    // Leftward drags give a negative dx and upward drags a positive dy, since Qt's y axis points
    // down.
    const double dx = position.x() - m_pointerDownPosition.x();
    const double dy = m_pointerDownPosition.y() - position.y();
    m_dragOffset = dx;
    m_showCancelUI = dx < -kCancelDistance;
    animateCancelHint();
    const double screenWidth = window() ? window()->width() : 0;
    // Past kCancelDistance the drag only arms the cancel, which then happens on release. Past half
    // the window's width it cancels at once: in a window 800 wide, when dx goes below -400. This
    // comes before the lock test, so a far diagonal drag cancels.
    if (dx < -screenWidth / 2) {
        vibrate();
        cancelRecording();
        return;
    }
    if (dy > kLockDistance) {
        lock();
        return;
    }
    refresh();
}

void VoiceRecordButton::release()
{
    if (m_isProcessing && !m_isRecording) {
        // Released while the recorder was still starting: it ends at once.
        m_releasedWhileStarting = true;
        return;
    }
    // The release that follows a drag up to the lock arrives here and must not end the recording.
    if (m_isLocked)
        return;
    if (m_showCancelUI) {
        cancelRecording();
        return;
    }
    if (m_isRecording)
        stopRecordingAndSend();
}

void VoiceRecordButton::pointerCancelled()
{
    m_held = false;
    if (m_isProcessing && !m_isRecording) {
        m_cancelledWhileStarting = true; // cancelled as soon as it starts
        return;
    }
    // This runs later than the event that caused it, so the state is checked again: by now the
    // recording may have been locked or may have ended.
    if (m_isRecording && !m_isLocked)
        cancelRecording();
}

// The system took the held pointer away: the window lost its activation, a
// modal dialog took the input, the button was hidden, or a touch was
// cancelled. A held recording goes with it; a locked one stays. The cancel
// runs after the event: Qt is still handing it to the window's other
// widgets, and cancelling redraws the composer.
bool VoiceRecordButton::event(QEvent* event)
{
    const QEvent::Type type = event->type();
    const bool pointerTaken = type == QEvent::TouchCancel || type == QEvent::WindowBlocked
                              || type == QEvent::WindowDeactivate || type == QEvent::Hide
                              || (type == QEvent::FocusOut && m_held); // the held keys no longer reach it
    if (pointerTaken && isHolding())
        QMetaObject::invokeMethod(this, &VoiceRecordButton::pointerCancelled, Qt::QueuedConnection);
    return QWidget::event(event);
}

bool VoiceRecordButton::isHolding() const
{
    // A start that is still under way counts as holding too, so that losing the pointer at that
    // moment is not missed.
    return !m_isLocked && (m_pointerHeld || m_held) && (m_isRecording || m_isProcessing);
}

// --- recording ------------------------------------------------------------------

namespace {

// The button and the callback are taken by value, because the coroutine goes on after its caller
// has returned and references could dangle. The callbacks capture the bare this pointer, so done
// may only be called after the button has been found alive.
QCoro::Task<void> runPermission(QPointer<VoiceRecordButton> button, bool ask, std::function<void(bool)> done)
{
    VoiceRecordingService& service = VoiceRecordingService::instance();
    // Not a conditional expression around co_await: g++ 12 miscounts what
    // such an expression's result holds.
    bool granted = false;
    if (ask)
        granted = co_await service.requestMicrophonePermission();
    else
        granted = co_await service.hasMicrophonePermission();
    if (button)
        done(granted);
}

QCoro::Task<void> runStart(QPointer<VoiceRecordButton> button, std::function<void(bool)> done)
{
    const bool started = co_await VoiceRecordingService::instance().startRecording();
    if (button) {
        done(started);
    } else if (started) {
        // The destructor cancels only a recorder that already runs. One that comes up after the
        // button is gone has to be ended here, or it would keep the microphone.
        co_await VoiceRecordingService::instance().cancelRecording(); // the button went away meanwhile
    }
}

QCoro::Task<void> runStop(QPointer<VoiceRecordButton> button, std::function<void(std::optional<QString>)> done)
{
    // The button is checked after the wait, not before it, as it can be destroyed while the
    // recorder is stopping.
    const std::optional<QString> path = co_await VoiceRecordingService::instance().stopRecording();
    if (button)
        done(path);
}

} // namespace

void VoiceRecordButton::_startRecording()
{
    if (m_isProcessing)
        return;
    // Set before runStart(), because the task begins to run within the call and may report back
    // before it returns.
    m_isProcessing = true;
    vibrate();
    QCoro::Task<void> run = runStart(QPointer<VoiceRecordButton>(this), [this](bool started) { onStarted(started); });
    Q_UNUSED(run);
}

void VoiceRecordButton::onStarted(bool started)
{
    m_isProcessing = false;
    // A cancel is looked at before a release, so if both arrived during the start nothing is sent.
    // If the start failed, the flag stays set until pressAt() clears it.
    if (started && std::exchange(m_cancelledWhileStarting, false)) {
        // The system took the pointer while the recorder started.
        QCoro::Task<void> cancel = VoiceRecordingService::instance().cancelRecording();
        Q_UNUSED(cancel);
        return;
    }
    if (!started) {
        Logger::debug(QStringLiteral("Could not start recording - likely rapid tap"));
        const QString reason = VoiceRecordingService::instance().lastStartError();
        // Trying to start while a recording already runs is not worth a message to the user, and
        // neither is a failure without a reason.
        if (!reason.isEmpty() && reason != QLatin1String("Already recording"))
            MessageBar::post(this, tr("Could not record: %1").arg(reason), kRecordRed, std::chrono::seconds(3));
        return;
    }
    m_isRecording = true;
    m_recordingDuration = std::chrono::milliseconds(0);
    m_waveform.clear();
    // Both m_isRecording and this field must be set before resetDrag(), which keeps the lock hint
    // only when both are true and never turns it on.
    m_showLockHint = true;
    resetDrag();
    if (m_callbacks.onRecordingStarted)
        m_callbacks.onRecordingStarted();
    m_scale.setDirection(QAbstractAnimation::Forward);
    m_scale.start();
    m_pulse.start();
    m_lock.setDirection(QAbstractAnimation::Forward);
    m_lock.start();
    refresh();
    // The pointer was let go before the recorder was ready. The duration has just been set to 0,
    // which is below the minimum length, so the call ends in a cancel.
    if (m_releasedWhileStarting) {
        m_releasedWhileStarting = false;
        stopRecordingAndSend(); // under a second: cancelled
    }
}

// The microphone went away: what was recorded waits, locked, for the user
// to send or delete it from the composer; nothing goes by itself.
void VoiceRecordButton::onInterrupted()
{
    if (!m_isRecording)
        return;
    // lock() also gives the composer its send and cancel functions; a recording that was already
    // locked has handed them over before.
    if (!m_isLocked)
        lock();
    m_pulse.stop();
    MessageBar::post(this, tr("The microphone stopped working. Send or delete what was recorded."), kRecordRed,
                     std::chrono::seconds(4));
    refresh();
}

void VoiceRecordButton::lock()
{
    // The lock is set before the callbacks run, because the functions handed to the composer do
    // nothing unless m_isLocked is true.
    m_isLocked = true;
    m_showLockHint = false;
    m_showCancelUI = false;
    m_dragOffset = 0;
    vibrate();
    if (m_callbacks.onRecordingLocked)
        m_callbacks.onRecordingLocked();
    if (m_callbacks.onLockedControls) {
        // The composer may keep these functions longer than the button lives, so they hold a
        // guarded pointer and then do nothing.
        QPointer<VoiceRecordButton> self(this);
        m_callbacks.onLockedControls(
            [self] {
                if (self)
                    self->sendRecording();
            },
            [self] {
                if (self)
                    self->cancelRecordingExternal();
            });
    }
    refresh();
}

void VoiceRecordButton::sendRecording()
{
    // Until the stop has finished the button stays locked, so a second click on send gets through
    // here but is turned away by m_isProcessing in the next method.
    if (m_isRecording && m_isLocked)
        stopRecordingAndSend();
}

void VoiceRecordButton::cancelRecordingExternal()
{
    if (m_isRecording && m_isLocked)
        cancelRecording();
}

void VoiceRecordButton::stopRecordingAndSend()
{
    if (!m_isRecording || m_isProcessing)
        return;
    m_isProcessing = true;
    if (m_recordingDuration < kMinimumLength) {
        Logger::debug(QStringLiteral("Recording too short: %1ms").arg(m_recordingDuration.count()));
        // The flag is cleared again because no stop coroutine follows on this path that would do
        // it.
        m_isProcessing = false;
        cancelRecording();
        return;
    }
    resetAnimations();
    // The text and the bars are copied before the stop begins, since the service's signals can
    // still change both fields while the coroutine waits.
    const QString durationText = _formatDuration(m_recordingDuration);
    const QList<double> waveform = roundedWaveform(m_waveform);
    QCoro::Task<void> run = runStop(QPointer<VoiceRecordButton>(this), [this, durationText, waveform](std::optional<QString> path) {
        // The finished message is handed over before onRecordingStopped tells the composer that
        // recording is over. The clean-up further down runs with or without a path, so a failed
        // stop leaves the button ready for the next press.
        if (path && m_callbacks.onRecordingComplete)
            m_callbacks.onRecordingComplete(*path, durationText, waveform);
        const QString failure = VoiceRecordingService::instance().lastStopError();
        if (!path && !failure.isEmpty())
            MessageBar::post(this, tr("The voice message was not sent: %1").arg(failure), kRecordRed,
                             std::chrono::seconds(3));
        m_isProcessing = false;
        m_isLocked = false;
        resetDrag();
        if (m_callbacks.onRecordingStopped)
            m_callbacks.onRecordingStopped();
        refresh();
    });
    Q_UNUSED(run);
}

void VoiceRecordButton::cancelRecording()
{
    // Several ways of ending can follow one another, such as a far drag and then the release. Once
    // the service has reported the end, a further call does nothing.
    if (!m_isRecording)
        return;
    resetAnimations();
    QCoro::Task<void> run = VoiceRecordingService::instance().cancelRecording();
    Q_UNUSED(run);
    m_isLocked = false;
    resetDrag();
    if (m_callbacks.onRecordingStopped)
        m_callbacks.onRecordingStopped();
    refresh();
}

void VoiceRecordButton::resetDrag()
{
    // This can only keep the hint or drop it, so it stays hidden when resetAnimations() has
    // already cleared it.
    m_showLockHint = m_isRecording && !m_isLocked && m_showLockHint;
    m_showCancelUI = false;
    m_dragOffset = 0;
    // The next recording starts from the calm hint.
    m_cancelHint.stop();
    // The animation had to be stopped first, or it would run on from time 0 towards the cancel
    // colour.
    m_cancelHint.setDirection(QAbstractAnimation::Forward);
    m_cancelHint.setCurrentTime(0);
}

void VoiceRecordButton::resetAnimations()
{
    m_pulse.stop();
    for (QVariantAnimation* animation : {&m_scale, &m_lock}) {
        // A running animation turns round on the spot. One at rest is started, and going backwards
        // it begins at its end value, so the microphone shrinks from full size.
        animation->setDirection(QAbstractAnimation::Backward);
        if (animation->state() != QAbstractAnimation::Running)
            animation->start();
    }
    m_showLockHint = false;
}

void VoiceRecordButton::vibrate()
{
    Logger::debug(QStringLiteral("Vibration not available: this device has no vibration service"));
}

QString VoiceRecordButton::_formatDuration(std::chrono::milliseconds duration)
{
    // Part seconds are cut off, not rounded: 65900 ms gives 65 s and so "1:05".
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QList<double> VoiceRecordButton::roundedWaveform(const QList<double>& bars)
{
    QList<double> rounded;
    rounded.reserve(bars.size());
    // Keeps two decimals for each bar, so 0.4567 becomes 0.46. The number and order of the bars
    // stay the same, and an empty list gives an empty list.
    for (const double value : bars)
        rounded.append(std::round(value * 100.0) / 100.0);
    return rounded;
}
