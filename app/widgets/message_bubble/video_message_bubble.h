#pragma once

#include "widgets/message_bubble/media_bubble.h"

#include <QImage>

// The thumbnail area of a video message: the picture (its own thumbnail,
// one made from a received file, or the placeholder), one overlay by the
// state of the transfer, and the length in the corner. A tap plays the
// video; the overlays' controls cancel, retry or send again.
class VideoMessageBubble final : public MediaBubbleContent {
public:
    static constexpr int kAreaHeight = 200;

    // The one overlay over the picture, first match wins.
    enum class Overlay { SendAgain, Upload, Play, Download, DownloadFailed, None };

    VideoMessageBubble(const Message& message, bool isMe, const QFont& font);
    static std::unique_ptr<MediaBubbleContent> create(const MediaBubbles::Context& context);

    // Still on its way out: neither played nor timed yet.
    static bool isSendingState(const Message& message);
    static Overlay overlayFor(const Message& message, bool isMe);
    // 65,000 ms -> "01:05"; 3,723,000 ms -> "01:02:03".
    static QString formatDuration(qint64 milliseconds);
    // The line under the upload ring.
    static QString uploadStatusText(const Message& message);
    // The length badge, or empty when there is none to show.
    static QString durationBadge(const Message& message);
    // The file a tap plays: an own local file as it stands, otherwise the
    // downloaded copy; empty when there is none yet.
    static QString pathToPlay(const Message& message, bool isMe);

    QSize measure(int maxWidth) override;
    void paint(QPainter& painter, const QRect& rect, const MessageBubble::Colors& colors) const override;
    QList<MediaBubbleAction> actions(const QRect& rect) const override;
    QString accessibleText() const override;
    bool showsAsSending() const override { return m_sending; }
    bool fillsRowShare() const override { return true; }
    bool bleedsToEdges() const override { return true; }
    FailureMark failureMark() const override { return FailureMark::SendChip; }
    bool showsPendingClock() const override { return m_pending; }

private:
    QString thumbnailPath() const;
    // The thumbnail, or the grey of a missing one (false).
    bool paintPicture(QPainter& painter, const QRect& rect) const;
    // The camera and "Video" on that grey; `bubble` is the fill under it.
    void paintPlaceholderLabel(QPainter& painter, const QRect& rect, const QColor& bubble) const;
    void paintOverlay(QPainter& painter, const QRect& rect) const;
    void paintBadge(QPainter& painter, const QRect& rect) const;

    Message m_message;
    bool m_isMe;
    QFont m_font;
    bool m_sending;
    bool m_pending;
    Overlay m_overlay;
};
