#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

class QLabel;
class VoiceRecordOverlay;

// The composer's microphone: press and hold to record, release to send,
// slide left to cancel, slide up to lock (then the composer sends or
// cancels). The keyboard does the same: hold Space or Enter, release to
// send, Escape cancels, Up locks. Recordings under one second are dropped.
class VoiceRecordButton : public QWidget {
    Q_OBJECT

public:
    struct Callbacks {
        std::function<void(QString path, QString durationText, QList<double> waveform)> onRecordingComplete;
        std::function<void()> onRecordingStarted;
        std::function<void()> onRecordingStopped;
        std::function<void()> onRecordingLocked;
        std::function<void(std::chrono::milliseconds)> onDurationChanged;
        std::function<void(std::function<void()> send, std::function<void()> cancel)> onLockedControls;
    };

    static constexpr int kSize = 44;
    static constexpr double kCancelDistance = 50;
    static constexpr double kLockDistance = 80;
    static constexpr std::chrono::milliseconds kMinimumLength{1000};
    static constexpr int kCancelHintMs = 200;

    explicit VoiceRecordButton(Callbacks callbacks, QWidget* parent = nullptr);
    ~VoiceRecordButton() override;

    // The strip that covers the composer while a recording is held: the red
    // dot, the elapsed time and the slide-to-cancel hint.
    QWidget* recordingPanel() const { return m_panel; }

    bool isRecording() const { return m_isRecording; }
    bool isLocked() const { return m_isLocked; }
    bool isProcessing() const { return m_isProcessing; }
    bool showsCancelUI() const { return m_showCancelUI; }
    bool showsLockHint() const { return m_showLockHint; }
    double dragOffset() const { return m_dragOffset; }
    std::chrono::milliseconds recordingDuration() const { return m_recordingDuration; }
    QString cancelHintText() const;
    // The hint's colour now: on-surface while calm, the error colour at 70 %
    // while showing "Release to cancel", and in between while it changes.
    QColor cancelHintColour() const;
    QVariantAnimation& cancelHintTransition() { return m_cancelHint; }

    // The pointer's steps, in this widget's coordinates; the mouse and the
    // keyboard both end up here.
    void pressAt(const QPointF& position);
    void moveTo(const QPointF& position);
    void release();
    // The system ended the held pointer: a held recording is cancelled.
    void pointerCancelled();

    void stopRecordingAndSend();
    void cancelRecording();

    // "0:03": minutes, ":", two-digit seconds.
    static QString _formatDuration(std::chrono::milliseconds duration);
    static QList<double> roundedWaveform(const QList<double>& bars);

signals:
    void recordingStateShown();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildPanel();
    void _startRecording();
    void onStarted(bool started);
    void lock();
    void onInterrupted();
    bool isHolding() const;
    void sendRecording();
    void cancelRecordingExternal();
    void resetAnimations();
    void resetDrag();
    void vibrate();
    void refresh();
    void placeOverlay();
    void paintCancelHint();
    void animateCancelHint();

    Callbacks m_callbacks;
    bool m_isRecording = false;
    bool m_isLocked = false;
    bool m_hasPermission = true;
    bool m_isRequestingPermission = false;
    bool m_isProcessing = false;
    bool m_releasedWhileStarting = false;
    bool m_cancelledWhileStarting = false;
    bool m_held = false;         // Space or Enter held
    bool m_pointerHeld = false;  // the mouse button held
    std::chrono::milliseconds m_recordingDuration{0};
    QList<double> m_waveform;
    QPointF m_pointerDownPosition;
    double m_dragOffset = 0;
    bool m_showLockHint = false;
    bool m_showCancelUI = false;

    QVariantAnimation m_scale;
    QVariantAnimation m_pulse;
    QVariantAnimation m_lock;
    QVariantAnimation m_cancelHint;
    QWidget* m_panel = nullptr;
    QLabel* m_panelTime = nullptr;
    QLabel* m_panelHint = nullptr;
    QPointer<VoiceRecordOverlay> m_overlay;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    friend class VoiceRecordOverlay;
};
