#pragma once

#include "providers/audio_playback.h"
#include "widgets/message_bubble/media_bubble.h"
#include "widgets/voice/voice_message_bubble.h"

#include <memory>

// A voice message inside the message list: the round control, the waveform
// with its played part, the shared speed chip and the length. It is painted,
// so it reads the shared playback state each time it paints or is asked for
// its actions; the list repaints when that state changes.
//
// Actions: "toggleVoice", "voiceSpeed", "seekVoice:<fraction>" (one target
// per slice of the waveform) and the transfer ones ("cancelUpload",
// "retrySend", "cancelDownload", "retryDownload").
class VoiceMessageContent final : public MediaBubbleContent {
public:
    static constexpr int kWidth = 240;
    static constexpr int kControl = 40;
    static constexpr int kSeekSlices = 20;
    static constexpr const char* kSeekPrefix = "seekVoice:";

    VoiceMessageContent(const Message& message, bool isMe, const QFont& font);
    static std::unique_ptr<MediaBubbleContent> create(const MediaBubbles::Context& context);

    // The action a tap on the round control starts; empty when none.
    static QString controlAction(VoiceControl control, const VoiceBubbleData& data);
    // The seek fraction of a "seekVoice:" action; none for any other text or
    // a fraction outside 0..1.
    static std::optional<double> seekFraction(const QString& action);

    QSize measure(int maxWidth) override;
    void paint(QPainter& painter, const QRect& rect, const MessageBubble::Colors& colors) const override;
    QList<MediaBubbleAction> actions(const QRect& rect) const override;
    QString accessibleText() const override;
    bool showsAsSending() const override;

    VoiceControl control() const;

private:
    QRect controlRect(const QRect& rect) const;
    QRect waveformRect(const QRect& rect) const;
    QRect chipRect(const QRect& rect) const;
    QRect lengthRect(const QRect& rect) const;
    bool isLoadedHere() const;
    QString speedText() const;
    QString playbackWords() const;

    VoiceBubbleData m_data;
    QFont m_font;
    QFont m_small;
    std::shared_ptr<AudioPlayback> m_playback;
    std::shared_ptr<CurrentPlaybackSpeed> m_speed;
    int m_width = kWidth;
};
