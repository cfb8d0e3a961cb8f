#pragma once

#include "widgets/message_bubble/media_bubble.h"

// The picture of an image message and the states of its transfer: the
// upload with its progress and cancel, "Failed to send" with SEND, the
// download with its progress and cancel, "Download failed" with Download,
// the picture itself (a tap opens the full view).
class ImageMessageBubble final : public MediaBubbleContent {
public:
    static constexpr int kAreaHeight = 200;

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
    // The waiting box and a picture not decoded yet show a turning spinner.
    bool animates() const override;
    bool fillsRowShare() const override { return true; }
    bool bleedsToEdges() const override { return true; }

private:
    QString localPath() const;
    static View viewFor(const Message& message, bool isMe, bool hasLocalFile);
    bool pictureLoading() const;
    // The picture, or while it decodes a box with a spinner in the colour.
    // The picture, or its box: with the loading spinner when asked, else the
    // broken-picture mark where it cannot be read.
    void paintPicture(QPainter& painter, const QRect& rect, const MessageBubble::Colors& colors, bool spinner) const;
    // A picture that cannot be drawn: the broken-image symbol, with "Image
    // not found" when its file could not be read.
    void paintBrokenPicture(QPainter& painter, const QRect& rect, bool saysNotFound, const QColor& box) const;

    Message m_message;
    bool m_isMe;
    QFont m_font;
    // The file to draw, resolved once: a received row's is checked against
    // the disk, which no paint should repeat.
    QString m_localPath;
    View m_view;
};
