#pragma once

#include "providers/audio_playback.h"
#include "widgets/message_bubble/media_bubble.h"
#include "widgets/voice/voice_bubble_rules.h"

#include <memory>

// A voice message inside the message list: the round control, the waveform
// with its played part, the shared speed chip and the length. It is painted,
// so it reads the shared playback state each time it paints or is asked for
// its actions; the list repaints when that state changes.
//
// Actions: "toggleVoice", "voiceSpeed", the seek target "seekVoice" over the
// waveform (a press and a drag there seek to "seekVoice:<fraction>"), the
// transfer ones ("cancelUpload", "retrySend", "cancelDownload",
// "retryDownload") and the time row's "SEND" chip of a failed own note,
// "resendVoice" (sent again as it stands, without starting over).
class VoiceMessageContent final : public MediaBubbleContent {
public:
    static constexpr int kControl = 40;
    static constexpr const char* kResendAction = "resendVoice";

    VoiceMessageContent(const Message& message, bool isMe, const QFont& font);
    static std::unique_ptr<MediaBubbleContent> create(const MediaBubbles::Context& context);

    // The action a tap on the round control starts; empty when none.
    static QString controlAction(VoiceControl control, const VoiceBubbleData& data);

    QSize measure(int maxWidth) override;
    void paint(QPainter& painter, const QRect& rect, const MessageBubble::Colors& colors) const override;
    // The length stands at the start of the time row, the time and mark at its end.
    QString timeRowLeadingText() const override;
    // Under the waveform, beside the control.
    int timeRowLeadingIndent() const override;
    int markDotSize() const override { return 8; }
    QList<MediaBubbleAction> actions(const QRect& rect) const override;
    QString accessibleText() const override;
    bool showsAsSending() const override;
    bool animates() const override;
    bool fillsRowShare() const override { return true; }
    FailureMark failureMark() const override { return FailureMark::SendChip; }
    QString sendChipAction() const override { return QLatin1String(kResendAction); }

    VoiceControl control() const;
    // Where the bars stand inside the content's rect.
    QRect waveformRect(const QRect& rect) const;

private:
    QRect controlRect(const QRect& rect) const;
    QRect chipRect(const QRect& rect) const;
    bool isLoadedHere() const;
    QString speedText() const;
    QString playbackWords() const;

    VoiceBubbleData m_data;
    QFont m_font;
    QFont m_small;
    std::shared_ptr<AudioPlayback> m_playback;
    std::shared_ptr<CurrentPlaybackSpeed> m_speed;
};
