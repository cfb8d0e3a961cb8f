#pragma once

#include "database/tables/messages.h"
#include "theme/app_theme.h"
#include "widgets/message_bubble/media_bubble.h"
#include "widgets/message_bubble/message_bubble.h"
#include "widgets/message_bubble/message_links.h"

#include <QFont>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTextLayout>

#include <memory>
#include <vector>

class QPainter;

// The geometry of one message row at one width: the bubble, its folded or
// whole text with links, the time row with the delivery mark or the re-send
// chip, or the system card, or the row that stands for an attachment. Used
// for painting and for finding what a click hit, so both always agree.
class MessageBubbleLayout {
public:
    static constexpr int kCollapsedLines = 12;
    static constexpr double kMaxWidthShare = 0.7;
    // An attachment that fills its share: three quarters of the row, and at
    // most kMaxWidthShare of the window.
    static constexpr double kMediaRowShare = 0.75;
    static constexpr int kSystemCardMaxWidth = 280;

    struct Hit {
        enum class Kind { None, Bubble, Link, Fold, Retry, Media };
        Kind kind = Kind::None;
        QString link; // the matched text for Kind::Link, the action's name for Kind::Media
    };

    // screenWidth is the window's width (0: the row's), which bounds the
    // bubbles of attachments.
    MessageBubbleLayout(const Message& message, bool isMe, bool expanded, int rowWidth, const QFont& font,
                        const AppColorScheme& scheme, int screenWidth = 0);
    ~MessageBubbleLayout();
    MessageBubbleLayout(const MessageBubbleLayout&) = delete;
    MessageBubbleLayout& operator=(const MessageBubbleLayout&) = delete;

    // The whole row: bubble and the gaps around it.
    QSize size() const { return m_size; }
    QRect bubbleRect() const { return m_bubble; }
    // The bubble's fill and the colour of what it holds.
    MessageBubble::Colors colors() const { return m_colors; }
    BubbleKind kind() const { return m_kind; }
    // The text needs more than the collapsed lines, so a fold link shows.
    bool foldable() const { return m_foldable; }
    bool expanded() const { return m_expanded; }
    // Lines of content text laid out (the collapsed fold lays out no more).
    int contentLineCount() const;
    Qt::LayoutDirection contentDirection() const { return m_direction; }
    QString timeText() const { return m_timeText; }
    QString foldLinkText() const;
    QRect foldLinkRect() const { return m_foldRect; }
    QRect retryChipRect() const { return m_retryRect; }
    // The clock before the time of a video still on its way; null otherwise.
    QRect pendingClockRect() const { return m_clockRect; }
    // The failure icon after the time of an attachment; null otherwise.
    QRect failureIconRect() const { return m_failureIconRect; }
    // The time text, the delivery dot, and the text before them at the
    // row's start (a voice note's length); null where there is none.
    QRect timeRect() const { return m_timeRect; }
    QRect markRect() const { return m_markRect; }
    QRect leadingRect() const { return m_leadingRect; }
    // The attachment's own content (picture, document card …), when its kind has one.
    const MediaBubbleContent* media() const { return m_media.get(); }
    QRect mediaRect() const { return m_mediaRect; }
    QList<LinkMatch> links() const { return m_links; }
    // Where each link is drawn, row coordinates: one rectangle per line piece.
    QList<QRect> linkRects(int linkIndex) const;

    Hit hitTest(const QPoint& rowPosition) const;
    void paint(QPainter& painter, const QPoint& rowOrigin) const;
    // The link colour that reads on a bubble of that colour.
    static QColor linkColorOn(const QColor& background);
    // The width of a bubble whose attachment fills its share of the row.
    static int mediaBubbleWidth(int rowWidth, int screenWidth);

private:
    struct TextBlock {
        std::unique_ptr<QTextLayout> layout;
        QPoint origin; // in row coordinates
        int width = 0;
        int height = 0;
    };

    void layoutTextBubble(const Message& message, int rowWidth, int screenWidth);
    int maxBubbleWidth(int rowWidth, int screenWidth) const;
    // Lays out the time row's pieces from its top at y, left of rowRight.
    void layoutTimeRow(int y, int rowRight, int rowHeight);
    int timeRowWidth() const;
    // The leading text of the time row with its gap (0 without one), and
    // the side of the delivery dot.
    int leadingWidth() const;
    int dotSize() const;
    int timeRowHeight() const;
    MediaBubbleContent::FailureMark failureMark() const;
    void layoutSystemCard(const Message& message, int rowWidth);
    void layoutContent(const QString& text, int maxWidth);
    int foldBlockWidth() const;
    void placeBubble(int contentWidth, int contentHeight, int rowWidth, int leading);
    TextBlock makeCentredLine(const QString& text, const QFont& font, int width) const;
    void paintTextBubble(QPainter& painter) const;
    void paintSystemCard(QPainter& painter) const;
    void paintTimeRow(QPainter& painter, const MessageBubble::Colors& colors) const;
    int hitLink(const QPoint& rowPosition) const;

    Message m_message;
    AppColorScheme m_scheme;
    MessageBubble::Colors m_colors;
    bool m_isMe = false;
    bool m_expanded = false;
    BubbleKind m_kind = BubbleKind::Text;
    QFont m_font;
    QFont m_timeFont;
    QFont m_boldFont;
    Qt::LayoutDirection m_direction = Qt::LeftToRight;

    std::unique_ptr<MediaBubbleContent> m_media;
    QRect m_mediaRect;
    QString m_kindTitle;    // attachment rows: what the attachment is
    QString m_fileName;     // attachment rows: its name, elided
    QRect m_kindTitleRect;
    QRect m_fileNameRect;

    std::unique_ptr<QTextLayout> m_content;
    QPoint m_contentOrigin;
    int m_contentWidth = 0;
    int m_contentHeight = 0;
    QList<LinkMatch> m_links;
    bool m_foldable = false;
    bool m_folded = false; // collapsed and cut at the last collapsed line
    QRect m_foldRect;
    QRect m_delimiterRect;

    QString m_timeText;
    QRect m_timeRect;
    QRect m_markRect;
    QRect m_leadingRect;
    QRect m_retryRect;
    QRect m_clockRect;
    QRect m_failureIconRect;
    DeliveryMark m_mark = DeliveryMark::None;
    QFont m_chipFont;

    std::vector<TextBlock> m_systemLines;
    QRect m_badgeRect;

    QRect m_bubble;
    QSize m_size;
};
