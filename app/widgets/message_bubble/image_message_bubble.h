#pragma once

#include "widgets/message_bubble/media_bubble.h"

// The picture of an image message and the states of its transfer: the
// upload with its progress and cancel, "Failed to send" with SEND, the
// download with its progress and cancel, "Download failed" with Download,
// the picture itself (a tap opens the full view).
class ImageMessageBubble final : public MediaBubbleContent {
public:
    static constexpr int kAreaHeight = 200;
    static constexpr int kAreaWidth = 260;

    // What the picture area shows, first match wins.
    enum class View { Uploading, SendFailed, Downloading, DownloadFailed, Picture, Waiting };

    ImageMessageBubble(const Message& message, bool isMe, const QFont& font);
    static std::unique_ptr<MediaBubbleContent> create(const MediaBubbles::Context& context);

    static View viewFor(const Message& message, bool isMe);

    QSize measure(int maxWidth) override;
    void paint(QPainter& painter, const QRect& rect, const MessageBubble::Colors& colors) const override;
    QList<MediaBubbleAction> actions(const QRect& rect) const override;
    QString accessibleText() const override;
    bool showsAsSending() const override { return m_view == View::Uploading; }

private:
    void paintPicture(QPainter& painter, const QRect& rect) const;

    Message m_message;
    bool m_isMe;
    QFont m_font;
    View m_view;
};
