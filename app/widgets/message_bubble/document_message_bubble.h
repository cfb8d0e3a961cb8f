#pragma once

#include "widgets/message_bubble/media_bubble.h"

#include <QStringList>

// The card of a document message: the type tile (with the transfer's ring,
// SEND or error overlay), the name, the type label, the state line and the
// open or download icon.
class DocumentMessageBubble final : public MediaBubbleContent {
public:
    static constexpr int kTile = 44;
    static constexpr int kCardWidth = 280;

    DocumentMessageBubble(const Message& message, bool isMe, const QFont& font);
    static std::unique_ptr<MediaBubbleContent> create(const MediaBubbles::Context& context);

    // The name shown: the stored file name, else the path's last part, else
    // "Document"; never with direction overrides or control characters.
    static QString displayName(const Message& message);
    // The state line under the name; empty when there is none.
    static QString stateText(const Message& message, bool isMe);
    // The name in at most two lines of that width, wrapped between words
    // (inside a word only where one word is wider than a line); a longer
    // name loses its middle to "…" and keeps its end with the extension.
    static QStringList nameLines(const QString& name, const QFont& font, int width);

    QSize measure(int maxWidth) override;
    void paint(QPainter& painter, const QRect& rect, const MessageBubble::Colors& colors) const override;
    QList<MediaBubbleAction> actions(const QRect& rect) const override;
    QString accessibleText() const override;
    bool showsAsSending() const override { return m_sending; }
    // A failed document's time row keeps only the time: its tile says SEND.
    FailureMark failureMark() const override { return FailureMark::Nothing; }

private:
    enum class Overlay { None, Send, Upload, Download, Error };
    int textWidth(int width) const;
    const QStringList& linesFor(int width) const;
    QRect tileRect(const QRect& rect) const;
    QRect iconRect(const QRect& rect) const;
    bool showsActionIcon() const;
    bool peerDownloading() const;

    Message m_message;
    bool m_isMe;
    QFont m_font;
    bool m_sending;
    // The download as the bubble shows it, read once: a received row's
    // address is checked against the disk.
    QString m_download;
    Overlay m_overlay = Overlay::None;
    QString m_name;
    QString m_label;
    QString m_state;
    int m_height = kTile;
    mutable QStringList m_lines;
    mutable int m_linesWidth = -1;
};
