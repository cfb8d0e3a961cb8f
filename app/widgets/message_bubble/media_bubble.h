#pragma once

#include "database/tables/messages.h"
#include "theme/app_theme.h"
#include "widgets/message_bubble/message_bubble.h"

#include <QFont>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class QPainter;

// One tap target of an attachment's content: the action's name (what the
// message list reports) and where it is, in row coordinates.
struct MediaBubbleAction {
    QString name;
    QRect rect;
};

// The attachment part of a bubble (the picture, the document card, the
// voice player …) above the caption and time row. Made per message and
// width by the bubble layout; kept only as long as that layout.
class MediaBubbleContent {
public:
    virtual ~MediaBubbleContent() = default;
    // The content's size at most maxWidth wide.
    virtual QSize measure(int maxWidth) = 0;
    // Paints into rect, in row coordinates.
    virtual void paint(QPainter& painter, const QRect& rect, const MessageBubble::Colors& colors) const = 0;
    // Tap targets inside rect; the first that holds a point wins.
    virtual QList<MediaBubbleAction> actions(const QRect& rect) const = 0;
    // What a screen reader says for the attachment.
    virtual QString accessibleText() const = 0;
    // Whether the bubble takes the grey "still being sent" colour (own
    // messages only).
    virtual bool showsAsSending() const { return false; }
    // Whether it paints a moving picture (a spinner, a ring turning while a
    // transfer has not started): the list paints it again while it shows.
    virtual bool animates() const { return false; }
    // Whether it fills the bubble's share of the row (three quarters of the
    // row, at most 70 % of the window) rather than taking its own width.
    virtual bool fillsRowShare() const { return false; }
    // Whether it runs to the bubble's edges at its top, clipped to the
    // bubble's shape (a picture), rather than sitting inside its padding.
    virtual bool bleedsToEdges() const { return false; }

    // What the time row of a failed own message shows after the time.
    enum class FailureMark { Icon, SendChip, Nothing };
    virtual FailureMark failureMark() const { return FailureMark::Icon; }
    // The action of the time row's "SEND" chip.
    virtual QString sendChipAction() const { return QStringLiteral("retrySend"); }
    // A clock before the time while the message is still on its way.
    virtual bool showsPendingClock() const { return false; }
    // Text at the start of the time row, across from the time (a voice
    // note's length), in the time's muted colour; empty for none.
    virtual QString timeRowLeadingText() const { return {}; }
    // How far from the content's start the leading text begins.
    virtual int timeRowLeadingIndent() const { return 0; }
    // The side of the delivered and read dots after the time.
    virtual int markDotSize() const { return 7; }
};

// Where the bubble of each attachment kind comes from. A new kind adds one
// line to registerMediaBubbleKinds() (media_bubble_kinds.cpp); kinds without
// an entry show the plain attachment row.
class MediaBubbles {
public:
    struct Context {
        const Message& message;
        bool isMe;
        const AppColorScheme& scheme;
        const QFont& font;
    };
    using Factory = std::function<std::unique_ptr<MediaBubbleContent>(const Context&)>;

    MediaBubbles() = delete;

    static void add(BubbleKind kind, Factory factory);
    static std::unique_ptr<MediaBubbleContent> create(BubbleKind kind, const Context& context);
};

// The built-in kinds; defined in media_bubble_kinds.cpp.
void registerMediaBubbleKinds();
