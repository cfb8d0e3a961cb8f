#include "tests/app/widgets_messages/message_test_rows.h"

#include "theme/app_theme.h"
#include "widgets/message_bubble/message_bubble_layout.h"
#include "widgets/voice/voice_message_content.h"

#include <QFont>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

using yorv::test::messageRow;

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString kPicture = QStringLiteral("/nowhere/picture.jpg");

Message attachment(const QString& type, const QString& sender, const QString& status,
                   std::optional<QString> upload = std::nullopt, const QString& id = yorv::test::messageUuid())
{
    Message row = messageRow(sender, QString(), QDateTime::currentDateTime(), 1, status, type, id);
    row.uploadStatus = upload;
    row.uploadProgress = 0.5;
    row.mediaPath = kPicture;
    row.mediaDuration = 65000;
    row.originalFilename = QStringLiteral("report.pdf");
    return row;
}

MessageBubbleLayout layoutOf(const Message& row, bool isMe, const AppColorScheme& scheme, int rowWidth = 560,
                             int screenWidth = 0)
{
    return MessageBubbleLayout(row, isMe, false, rowWidth, QFont(), scheme, screenWidth);
}

const QStringList kKinds{QStringLiteral("image"), QStringLiteral("video"), QStringLiteral("document"),
                         QStringLiteral("voice")};

// A picture or a video fills the bubble's top from edge to edge, clipped to
// its shape; a voice note and a document keep the padding.
TEST(MediaBubbleLook, PicturesRunToTheBubblesEdgesAndOtherAttachmentsKeepThePadding)
{
    const AppColorScheme scheme = AppTheme::lightTheme().colorScheme;
    for (const QString& kind : kKinds) {
        for (const bool isMe : {true, false}) {
            const Message row = attachment(kind, isMe ? kMe : kPeer, QStringLiteral("read"),
                                           isMe ? std::optional<QString>(QStringLiteral("completed")) : std::nullopt);
            const MessageBubbleLayout layout = layoutOf(row, isMe, scheme);
            const QRect bubble = layout.bubbleRect();
            const QRect media = layout.mediaRect();
            const bool picture = kind == QLatin1String("image") || kind == QLatin1String("video");
            const std::string where = kind.toStdString() + (isMe ? " own" : " received");
            EXPECT_EQ(media.top() == bubble.top(), picture) << where;
            EXPECT_EQ(media.left() == bubble.left() && media.right() == bubble.right(), picture) << where;
            // The time row stays inside the padding under the picture.
            EXPECT_GT(layout.timeRect().top(), media.bottom()) << where;
            EXPECT_LT(layout.timeRect().right(), bubble.right()) << where;
        }
    }
}

// A video without a picture shows the camera and "Video" in its corner and
// the play disc alone in the centre, the two never over each other.
TEST(MediaBubbleLook, AnUnreadableVideoKeepsItsCameraApartFromThePlayDisc)
{
    const AppColorScheme scheme = AppTheme::darkTheme().colorScheme;
    Message row = attachment(QStringLiteral("video"), kPeer, QStringLiteral("delivered"));
    row.mediaPath = QStringLiteral("http://127.0.0.1:9/storage/v1/object/public/media_files/x.enc");
    row.mediaDuration.reset();
    const MessageBubbleLayout layout = layoutOf(row, false, scheme);
    QImage image(layout.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    layout.paint(painter, QPoint());
    painter.end();
    const QRect media = layout.mediaRect();
    const auto lightIn = [&](const QRect& box) {
        int light = 0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                if (image.pixelColor(x, y).lightness() > 150)
                    ++light;
        return light;
    };
    const QPoint centre = media.center();
    // The disc: white round the centre (the triangle in it is dark).
    EXPECT_GT(lightIn(QRect(centre.x() - 24, centre.y() - 10, 6, 20)), 20);
    // The camera in the upper left corner.
    EXPECT_GT(lightIn(QRect(media.left() + 8, media.top() + 6, 32, 30)), 20);
    // Nothing light between the disc and the area's lower edge.
    EXPECT_EQ(lightIn(QRect(media.left() + 40, centre.y() + 34, media.width() - 80, media.bottom() - centre.y() - 40)), 0);
}

// A voice note's length and its time with the mark share one row: the
// length at the start, the time and an 8-pixel dot at the end.
TEST(MediaBubbleLook, AVoiceNotesLengthAndTimeShareOneRow)
{
    const AppColorScheme scheme = AppTheme::darkTheme().colorScheme;
    for (const bool isMe : {true, false}) {
        Message row = attachment(QStringLiteral("voice"), isMe ? kMe : kPeer, QStringLiteral("delivered"),
                                 isMe ? std::optional<QString>(QStringLiteral("completed")) : std::nullopt);
        const MessageBubbleLayout layout = layoutOf(row, isMe, scheme);
        const std::string where = isMe ? "own" : "received";
        ASSERT_FALSE(layout.leadingRect().isNull()) << where;
        EXPECT_EQ(layout.media()->timeRowLeadingText(), QStringLiteral("1:05")) << where;
        EXPECT_EQ(layout.leadingRect().top(), layout.timeRect().top()) << where;
        EXPECT_LT(layout.leadingRect().right(), layout.timeRect().left()) << where;
        // Under the waveform, beside the play control.
        EXPECT_EQ(layout.leadingRect().left(), layout.mediaRect().left() + VoiceMessageContent::kControl + 10) << where;
        EXPECT_GT(layout.leadingRect().top(), layout.mediaRect().bottom()) << where;
        if (isMe) {
            EXPECT_EQ(layout.markRect().size(), QSize(8, 8));
            EXPECT_GT(layout.markRect().left(), layout.timeRect().right());
        } else {
            EXPECT_TRUE(layout.markRect().isNull());
        }
    }
    // Other kinds have no leading text.
    const Message text = messageRow(kMe, QStringLiteral("hi"), QDateTime::currentDateTime(), 1, QStringLiteral("delivered"));
    EXPECT_TRUE(layoutOf(text, true, scheme).leadingRect().isNull());
}

// Own attachments on their way are grey, other own ones the primary
// container, received ones the highest surface container; a failure keeps
// the colour of its case.
TEST(MediaBubbleLook, ColoursFollowWhetherTheMessageIsOnItsWayNeverItsFailure)
{
    enum class Expect { Grey, PrimaryContainer, HighestSurface };
    struct Case {
        const char* name;
        bool isMe;
        const char* status;
        std::optional<QString> upload;
        Expect expect;
    };
    const QList<Case> cases{
        {"own uploading", true, "sending", QStringLiteral("uploading"), Expect::Grey},
        {"own sending, no upload yet", true, "sending", std::nullopt, Expect::Grey},
        {"own read", true, "read", QStringLiteral("completed"), Expect::PrimaryContainer},
        {"own failed upload", true, "failed", QStringLiteral("failed"), Expect::PrimaryContainer},
        {"own cancelled while sending", true, "sending", QStringLiteral("cancelled"), Expect::PrimaryContainer},
        {"own failed before the hand-over", true, "failed", std::nullopt, Expect::PrimaryContainer},
        {"received", false, "delivered", std::nullopt, Expect::HighestSurface},
        {"received, row says sending", false, "sending", std::nullopt, Expect::HighestSurface},
    };
    for (const ThemeData& theme : {AppTheme::lightTheme(), AppTheme::darkTheme()}) {
        const AppColorScheme& s = theme.colorScheme;
        const bool light = s.brightness == Brightness::Light;
        for (const QString& kind : kKinds) {
            for (const Case& c : cases) {
                const Message row = attachment(kind, c.isMe ? kMe : kPeer, QString::fromLatin1(c.status), c.upload);
                const MessageBubble::Colors colours = layoutOf(row, c.isMe, s).colors();
                const std::string where = kind.toStdString() + ", " + c.name + (light ? ", light" : ", dark");
                switch (c.expect) {
                case Expect::Grey:
                    EXPECT_EQ(colours.background, QColor(QRgb(0x9E9E9E))) << where;
                    EXPECT_EQ(colours.text, QColor(Qt::black)) << where;
                    break;
                case Expect::PrimaryContainer:
                    EXPECT_EQ(colours.background, s.primaryContainer) << where;
                    EXPECT_EQ(colours.text, s.onPrimaryContainer) << where;
                    break;
                case Expect::HighestSurface:
                    EXPECT_EQ(colours.background, s.surfaceContainerHighest) << where;
                    EXPECT_EQ(colours.text, s.onSurface) << where;
                    break;
                }
                EXPECT_NE(colours.background, s.failedBubble) << where;
            }
        }
    }
    // A failed text still turns red.
    const Message text = messageRow(kMe, QStringLiteral("hi"), QDateTime::currentDateTime(), 1, QStringLiteral("failed"));
    EXPECT_EQ(layoutOf(text, true, AppTheme::lightTheme().colorScheme).colors().background,
              AppTheme::lightTheme().colorScheme.failedBubble);
}

// Pictures, videos and voice notes take three quarters of the row, never
// more than 70 % of the window; a document keeps its card.
TEST(MediaBubbleLook, AttachmentsTakeThreeQuartersOfTheRowAndAtMostSeventyPercentOfTheWindow)
{
    struct Case {
        int row;
        int screen;
        int width;
    };
    const QList<Case> cases{
        {560, 560, 392},   // one pane: the window's 70 % is the smaller
        {649, 1000, 486},  // beside the conversation list: three quarters of the row
        {400, 2000, 300},
        {560, 0, 392},     // no window known: the row stands for it
        {800, 900, 600},   // three quarters of 800 under 70 % of 900 (630)
    };
    const AppColorScheme scheme = AppTheme::lightTheme().colorScheme;
    for (const Case& c : cases) {
        EXPECT_EQ(MessageBubbleLayout::mediaBubbleWidth(c.row, c.screen), c.width) << c.row << " in " << c.screen;
        for (const QString& kind : {QStringLiteral("image"), QStringLiteral("video"), QStringLiteral("voice")}) {
            for (const bool isMe : {true, false}) {
                const Message row = attachment(kind, isMe ? kMe : kPeer, QStringLiteral("read"),
                                               isMe ? std::optional<QString>(QStringLiteral("completed")) : std::nullopt);
                const MessageBubbleLayout layout = layoutOf(row, isMe, scheme, c.row, c.screen);
                EXPECT_EQ(layout.bubbleRect().width(), c.width) << kind.toStdString() << " " << c.row << "/" << c.screen;
                // On the right for own messages, on the left otherwise.
                const int rightGap = c.row - layout.bubbleRect().right() - 1;
                EXPECT_EQ(layout.bubbleRect().left() > rightGap, isMe) << kind.toStdString();
            }
        }
        const Message document = attachment(QStringLiteral("document"), kPeer, QStringLiteral("delivered"));
        const MessageBubbleLayout card = layoutOf(document, false, scheme, c.row, c.screen);
        EXPECT_LE(card.bubbleRect().width(), int((c.screen > 0 ? c.screen : c.row) * 0.7));
        EXPECT_LE(card.bubbleRect().right(), c.row);
    }
    // A voice note keeps 4 pixels above and below its bubble.
    const MessageBubbleLayout voice =
        layoutOf(attachment(QStringLiteral("voice"), kPeer, QStringLiteral("delivered")), false, scheme);
    EXPECT_EQ(voice.bubbleRect().top(), 4);
    EXPECT_EQ(voice.size().height(), voice.bubbleRect().height() + 8);
}

// What each kind's time row shows around the time of an own message.
TEST(MediaBubbleLook, TheTimeRowShowsTheClockChipOrIconEachKindAsksFor)
{
    enum class After { Nothing, Chip, Icon, Dot };
    struct Case {
        const char* kind;
        const char* status;
        const char* id;
        bool clock;
        After after;
        const char* chipAction;
    };
    const QList<Case> cases{
        {"video", "sending", nullptr, true, After::Nothing, ""},
        {"video", "pending", nullptr, true, After::Nothing, ""},
        {"video", "sent", "temp_1700000000000", true, After::Nothing, ""},
        {"video", "sent", nullptr, false, After::Nothing, ""},
        {"video", "failed", nullptr, false, After::Chip, "retrySend"},
        {"video", "delivered", nullptr, false, After::Dot, ""},
        {"voice", "failed", nullptr, false, After::Chip, VoiceMessageContent::kResendAction},
        {"voice", "sending", nullptr, false, After::Nothing, ""},
        {"image", "failed", nullptr, false, After::Icon, ""},
        {"image", "sending", nullptr, false, After::Nothing, ""},
        {"document", "failed", nullptr, false, After::Nothing, ""},
        {"document", "read", nullptr, false, After::Dot, ""},
        {"text", "failed", nullptr, false, After::Chip, ""},
    };
    const AppColorScheme scheme = AppTheme::darkTheme().colorScheme;
    for (const Case& c : cases) {
        const QString id = c.id ? QString::fromLatin1(c.id) : yorv::test::messageUuid();
        Message row = attachment(QString::fromLatin1(c.kind), kMe, QString::fromLatin1(c.status), std::nullopt, id);
        if (row.type == QLatin1String("text"))
            row.content = QStringLiteral("hello");
        const MessageBubbleLayout layout = layoutOf(row, true, scheme);
        const std::string where = std::string(c.kind) + " " + c.status;
        EXPECT_EQ(!layout.pendingClockRect().isNull(), c.clock) << where;
        EXPECT_EQ(!layout.retryChipRect().isNull(), c.after == After::Chip) << where;
        EXPECT_EQ(!layout.failureIconRect().isNull(), c.after == After::Icon) << where;
        if (c.clock) {
            EXPECT_LT(layout.pendingClockRect().right(), layout.bubbleRect().right());
        }
        if (c.after == After::Chip) {
            // The chip follows the time, inside the bubble, and its tap is the kind's re-send.
            EXPECT_GT(layout.retryChipRect().left(), layout.bubbleRect().left() + layout.bubbleRect().width() / 2)
                << where;
            EXPECT_TRUE(layout.bubbleRect().contains(layout.retryChipRect())) << where;
            const MessageBubbleLayout::Hit hit = layout.hitTest(layout.retryChipRect().center());
            if (row.type == QLatin1String("text")) {
                EXPECT_EQ(hit.kind, MessageBubbleLayout::Hit::Kind::Retry) << where;
            } else {
                EXPECT_EQ(hit.kind, MessageBubbleLayout::Hit::Kind::Media) << where;
                EXPECT_EQ(hit.link, QString::fromLatin1(c.chipAction)) << where;
            }
        }
    }
}

} // namespace
