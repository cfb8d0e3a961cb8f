#pragma once

#include "database/tables/messages.h"
#include "providers/audio_playback.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPainter;
class QToolButton;
class VoicePlayControl;
class VoiceWaveformWidget;

// What a voice bubble shows of its message row.
struct VoiceBubbleData {
    QString messageId;
    QString mediaPath;
    QList<double> waveform;
    std::optional<qint64> mediaDuration;
    bool isMe = false;
    QString status;
    QString timeText;
    std::optional<QString> downloadStatus;
    std::optional<double> downloadProgress;
    std::optional<QString> uploadStatus;
    double uploadProgress = 0;
    QString conversationId;

    static VoiceBubbleData fromMessage(const Message& message, bool isMe);
};

// What the round control of a voice bubble offers.
enum class VoiceControl { UploadRing, RetrySend, DownloadRing, RetryDownload, Play, Pause };

// Draws the round control into a square: the play or pause disc, a transfer
// ring (spinning when spinAngle is set) with an optional X, or a retry arrow.
// The retry-send arrow is red unless arrow names another colour (on a red
// bubble).
void paintVoiceControl(QPainter& painter, const QRectF& square, VoiceControl control, double ringProgress,
                       std::optional<double> spinAngle, bool showX, const QColor& content,
                       std::optional<QColor> arrow = std::nullopt);
QString voiceControlName(VoiceControl control);

// One voice message: the play control, the waveform with its played part,
// the shared speed chip, the length, the time and, for own messages, the
// delivery mark. It plays, pauses and seeks through the shared playback
// state and starts itself when the previous voice message hands over.
class VoiceMessageBubble : public QWidget {
    Q_OBJECT

public:
    explicit VoiceMessageBubble(VoiceBubbleData data, QWidget* parent = nullptr);
    ~VoiceMessageBubble() override;

    void setData(VoiceBubbleData data);
    const VoiceBubbleData& data() const { return m_data; }

    // The rules of the bubble, shared with tests.
    static bool _isSendingState(const VoiceBubbleData& data);
    static VoiceControl controlFor(const VoiceBubbleData& data, bool playing);
    static QString _getDurationText(std::optional<qint64> mediaDurationMs);
    static QString speedText(double speed);
    static std::optional<qint64> seekTarget(const AudioPlaybackState& state, const QString& messageId,
                                            double fraction);

    bool isPlayingHere() const;
    double playbackProgress() const;
    VoiceControl control() const;
    QString speedChipText() const;

    // The control's action, as a click does it.
    void activateControl();
    void cycleSpeed();
    void _handleSeek(double fraction);

signals:
    void deleteRequested(const QString& messageId);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void build();
    void rebuild();
    void reactToPlayback();
    void _retrySendFromBeginning();
    void directResend();
    QColor contentColor() const;
    QColor backgroundColor() const;

    VoiceBubbleData m_data;
    std::shared_ptr<AudioPlayback> m_playback;
    std::shared_ptr<CurrentPlaybackSpeed> m_speed;
    VoicePlayControl* m_control = nullptr;
    QLabel* m_percent = nullptr;
    VoiceWaveformWidget* m_waveform = nullptr;
    QToolButton* m_speedChip = nullptr;
    QLabel* m_length = nullptr;
    QLabel* m_time = nullptr;
    QToolButton* m_resendChip = nullptr;
    QLabel* m_mark = nullptr;
    std::optional<QString> m_lastErrorShown;
};
