/*
 * Draws real message lists, grabs them as images and checks what was painted: scroll bar, bubble
 * fills, contrast and emoji size. A test applies a theme, fills a view, waits until its rows are
 * laid out and only then grabs, since an earlier picture could miss rows or show a passing state.
 * Pictures are also saved to the artifacts directory for a person to look at. The theme belongs to
 * the whole application, so the tests leave the light one in place when they finish.
 */
#include "tests/app/widgets_messages/message_test_rows.h"

#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "widgets/message_bubble/message_bubble_layout.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"
#include "tests/support/artifacts.h"
#include "tests/support/emoji_ink.h"

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using yorv::test::messageRow;
using yorv::test::waitUntil;

namespace {

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");

using yorv::test::artifactsDir;

// A conversation over three days with every kind of row the area draws.
QList<Message> sampleConversation()
{
    // Days are counted from the current date, so the sample spans today, yesterday and a day more
    // than a week back, whenever it is run.
    const QDate today = QDate::currentDate();
    const QDate yesterday = today.addDays(-1);
    const QDate lastWeek = today.addDays(-9);
    qint64 seq = 0;
    QList<Message> oldestFirst;
    // Returns a reference into the list, good only until the next add, which may move the
    // elements. The voice and document rows below therefore set their file name straight away. The
    // default id is evaluated per call, so each row that names none gets its own.
    const auto add = [&](const QString& sender, const QString& content, const QDate& day, QTime time,
                         const QString& status = QStringLiteral("read"), const QString& type = QStringLiteral("text"),
                         const QString& id = yorv::test::messageUuid()) -> Message& {
        oldestFirst.append(messageRow(sender, content, QDateTime(day, time), ++seq, status, type, id));
        return oldestFirst.last();
    };
    add(kPeer, QStringLiteral("Conversation secured\nMessages are end-to-end encrypted.\nOnly you and Dana can read them."),
        lastWeek, QTime(18, 2), QStringLiteral("delivered"), QStringLiteral("system"));
    add(kPeer, QStringLiteral("Hey! Did you get the tickets for Saturday? 🎟️"), lastWeek, QTime(18, 4));
    add(kMe, QStringLiteral("Yes 🎉 two seats, row 12"), lastWeek, QTime(18, 6));
    add(kPeer, QStringLiteral("مرحبا! هل وصلت بالسلامة؟ نراك غداً في المحطة"), yesterday, QTime(21, 40));
    add(kMe, QStringLiteral("שלום! הגעתי, הכל בסדר. נתראה מחר ב־10"), yesterday, QTime(21, 45),
        QStringLiteral("delivered"));
    // A right-to-left text long enough to wrap over many lines, the counterpart of the long
    // English one further down.
    add(kPeer,
        QStringLiteral("تذكير سريع: القطار يغادر في التاسعة وأربعين دقيقة من المحطة المركزية، ويصل في العاشرة وخمس دقائق. "
                       "إذا تأخر سأرسل لك رسالة من الرصيف. لنلتقِ عند الساعة الكبيرة في القاعة الرئيسية بجانب المخبز "
                       "ذي اللافتة الزرقاء. أحضر التذاكر المطبوعة احتياطاً لأن التطبيق قد لا يعمل، فقد واجه المكان "
                       "مشاكل مع أجهزة المسح في المرة الماضية. بعد العرض يمكننا المشي إلى النهر والبحث عن مكان نأكل "
                       "فيه؛ هناك مطعم صغير يقدم زلابية رائعة ويبقى مفتوحاً حتى وقت متأخر. عليّ أيضاً أن أستلم طرداً "
                       "في طريق العودة، ولن يستغرق ذلك أكثر من عشر دقائق. ولا تنسَ سترة، فالطقس سيصبح بارداً وعاصفاً "
                       "بعد الغروب. إذا تغير أي شيء سأخبرك الليلة. لا أستطيع الانتظار، سيكون يوماً رائعاً!"),
        yesterday, QTime(21, 46));
    Message& voice = add(kPeer, QString(), yesterday, QTime(21, 47), QStringLiteral("delivered"), QStringLiteral("voice"));
    voice.originalFilename = QStringLiteral("voice_note.m4a");
    add(kPeer,
        QStringLiteral("Quick plan for tomorrow so we don't lose each other: I'll take the 9:40 train from the "
                       "central station, it gets in at 10:05. If it's late I'll text you from the platform. "
                       "Meet me by the big clock in the main hall, next to the bakery with the blue sign. "
                       "Bring the printed tickets just in case the app doesn't load, the venue had trouble "
                       "with their scanners last time. After the show we could walk down to the river and "
                       "find somewhere to eat; there is a small place with great dumplings that stays open "
                       "late. I also need to pick up a parcel on the way back, it should only take ten "
                       "minutes. Oh, and don't forget a jacket, the forecast says it will get cold and windy "
                       "after sunset. If anything changes I'll let you know tonight. Can't wait, it's going "
                       "to be a great day!"),
        today, QTime(8, 12));
    add(kMe, QStringLiteral("Perfect, see you at the clock ⏰"), today, QTime(8, 20));
    add(kMe, QStringLiteral("Here's the venue map: https://www.example.com/venue/map?hall=B"), today, QTime(8, 21));
    add(kPeer, QStringLiteral("Thanks!! Also yorv.app has a neat seat finder 😄"), today, QTime(8, 25));
    Message& document = add(kMe, QString(), today, QTime(8, 30), QStringLiteral("delivered"), QStringLiteral("document"));
    document.originalFilename = QStringLiteral("tickets_saturday.pdf");
    add(kMe, QStringLiteral("😂😂🔥"), today, QTime(8, 31), QStringLiteral("sent"));
    add(kMe, QStringLiteral("This one did not go through"), today, QTime(8, 33), QStringLiteral("failed"));
    // The one row that passes its own id, one with the "temp_" prefix, together with the status
    // "sending".
    add(kMe, QStringLiteral("On my way now"), today, QTime(8, 34), QStringLiteral("sending"), QStringLiteral("text"),
        QStringLiteral("temp_1765786440000"));
    // Rows are added in reading order, which keeps seq rising with time, and are handed over
    // reversed, newest first.
    QList<Message> newestFirst(oldestFirst.crbegin(), oldestFirst.crend());
    return newestFirst;
}

class MessageScreenshotTest : public ::testing::TestWithParam<bool> {};

TEST_P(MessageScreenshotTest, ConversationLooksRight)
{
    const bool dark = GetParam();
    // Applied before the view is built, so the widgets are created under the theme they are tested
    // with.
    AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
    MessageListView view;
    view.setCurrentUserId(kMe);
    view.setContactName(QStringLiteral("Dana"));
    view.resize(560, 1300);
    view.setMessages(sampleConversation());
    view.show();
    // Settled: at the newest message, the scroll bar shown only when there
    // is something to scroll (the list hides it on the next pass of the
    // event loop once the rows near the view are measured).
    QScrollBar* bar = view.listView()->verticalScrollBar();
    ASSERT_TRUE(waitUntil([&] {
        // Read again at each poll, because a row count taken before the wait could be out of date
        // by the time the list has settled.
        const int last = view.model()->rowCount() - 1;
        return view.listView()->visualRect(view.model()->index(last)).isValid() &&
               view.listView()->offsetFromBottom() == 0 && bar->isVisible() == (bar->maximum() > 0);
    }));
    const QImage image = view.grab().toImage();
    ASSERT_FALSE(image.isNull());
    const QString name = dark ? QStringLiteral("conversation_dark.png") : QStringLiteral("conversation_light.png");
    // No pixel is judged in this test: it passes once the list has settled and the picture is
    // saved. How the conversation looks is for whoever opens the file.
    EXPECT_TRUE(image.save(QDir(artifactsDir()).filePath(name)));
    AppTheme::apply(AppTheme::lightTheme());
}

// A long conversation shows its scroll bar in the theme's colours: a thin
// handle over the list's own background, never a dark strip on a light page
// (or a light one on a dark page).
TEST_P(MessageScreenshotTest, LongConversationScrollBarFollowsTheTheme)
{
    const bool dark = GetParam();
    AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
    MessageListView view;
    view.setCurrentUserId(kMe);
    view.resize(480, 700);
    QList<Message> rows;
    // 300 rows one minute apart, starting 18,000 seconds or five hours ago, so the last one lies a
    // minute before now. Every third row, from the first on, is the user's own.
    const QDateTime start = QDateTime::currentDateTime().addSecs(-60 * 300);
    for (int i = 0; i < 300; ++i)
        rows.append(messageRow(i % 3 ? kPeer : kMe, QStringLiteral("Message number %1 of a long conversation").arg(i),
                               start.addSecs(60 * i), i + 1));
    view.setMessages(rows);
    view.show();
    QScrollBar* bar = view.listView()->verticalScrollBar();
    ASSERT_TRUE(waitUntil([&] { return bar->isVisible() && view.listView()->offsetFromBottom() == 0; }));
    // Half way down, the handle stands clear of both ends, so the picture has track above and
    // below it.
    bar->setValue(bar->maximum() / 2);
    const QImage image = view.grab().toImage();
    ASSERT_FALSE(image.isNull());
    const QString name = dark ? QStringLiteral("conversation_long_dark.png") : QStringLiteral("conversation_long_light.png");
    EXPECT_TRUE(image.save(QDir(artifactsDir()).filePath(name)));

    // The bar's column, top to bottom, on average stays on the page's side
    // of mid-grey.
    const QRect barRect(bar->mapTo(&view, QPoint(0, 0)), bar->size());
    double lightness = 0;
    int samples = 0;
    // Takes every fourth line but each pixel across, and counts them in the inner loop's step. A
    // bar 8 wide and 700 high gives 175 lines of 8, or 1400 samples.
    for (int y = barRect.top(); y <= barRect.bottom(); y += 4)
        for (int x = barRect.left(); x <= barRect.right(); ++x, ++samples)
            lightness += QColor(image.pixel(x, y)).lightnessF();
    ASSERT_GT(samples, 0);
    // An average lets the handle differ from the track. A strip of the wrong theme along the whole
    // bar would still push it past 0.5.
    const double mean = lightness / samples;
    if (dark)
        EXPECT_LT(mean, 0.5);
    else
        EXPECT_GT(mean, 0.5);
    AppTheme::apply(AppTheme::lightTheme());
}

// Relative luminance and contrast as WCAG 2 defines them.
double luminance(const QColor& colour)
{
    // Undoes the sRGB curve for one 8-bit channel. Values up to 10 take the straight part, since
    // 10 / 255 is about 0.039; from 11 on the power applies.
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so black gives 0 and white 1.
    return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) + 0.0722 * channel(colour.blue());
}

// The lighter colour goes on top whichever way round the two are passed, so the result is at least
// 1. Black and white give 1.05 / 0.05 = 21, two equal colours 1.
double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Gives the opaque colour seen when ink is laid over fill at this strength, because contrast has
// to be worked out on what reaches the eye. A channel of 200 at 0.7 over 100 becomes 140 + 30 =
// 170. Only the alpha argument counts; any alpha in ink itself is ignored.
QColor over(QColor ink, double alpha, const QColor& fill)
{
    const auto mixed = [&](int a, int b) { return static_cast<int>(std::lround(a * alpha + b * (1.0 - alpha))); };
    return QColor(mixed(ink.red(), fill.red()), mixed(ink.green(), fill.green()), mixed(ink.blue(), fill.blue()));
}

// On the dark page a received bubble reads as a bubble: as drawn, the fill
// of a text bubble and of an attachment's stands at least 8 % above the page
// in lightness. What is written on either keeps 4.5:1 (text, its time at
// 70 %, a link), and so does an empty field's hint on the field's fill.
TEST(ReceivedBubbleLook, StandsOutOfTheDarkPageAndWhatIsWrittenOnItReads)
{
    const ThemeData theme = AppTheme::darkTheme();
    AppTheme::apply(theme);
    MessageListView view;
    view.setCurrentUserId(kMe);
    view.resize(480, 360);
    const QDateTime now = QDateTime::currentDateTime();
    Message document = messageRow(kPeer, QString(), now, 2, QStringLiteral("delivered"), QStringLiteral("document"));
    document.originalFilename = QStringLiteral("tickets_saturday.pdf");
    view.setMessages({document, messageRow(kPeer, QStringLiteral("Are you coming tonight? see yorv.app"), now.addSecs(-60), 1,
                                           QStringLiteral("delivered"))});
    view.show();
    ASSERT_TRUE(waitUntil([&] {
        return view.listView()->bubbleRect(0).isValid() && view.listView()->bubbleRect(1).isValid();
    }));
    const QImage image = view.grab().toImage();
    EXPECT_TRUE(image.save(QDir(artifactsDir()).filePath(QStringLiteral("received_bubbles_dark.png"))));

    for (int row = 0; row < view.model()->rowCount(); ++row) {
        const QString type = view.model()->messageAt(row).type;
        SCOPED_TRACE(type.toStdString());
        // bubbleRect is in the viewport's coordinates and the image in the view's, so the corner
        // is mapped and the size kept.
        const QRect bubble(view.listView()->viewport()->mapTo(&view, view.listView()->bubbleRect(row).topLeft()),
                           view.listView()->bubbleRect(row).size());
        const int middle = bubble.center().y();
        // Three pixels in from the left edge at mid-height, a point meant to hit bare fill and not
        // the outline or the content.
        const QColor fill = image.pixelColor(bubble.left() + 3, middle);
        const QColor page = image.pixelColor(view.width() - 24, middle);
        // Also proves that the point near the right edge hit the page. Had it landed on something
        // else, the lightness step below would be measured against the wrong colour.
        EXPECT_EQ(page, theme.colorScheme.background);
        EXPECT_GE(fill.lightnessF() - page.lightnessF(), 0.08)
            << fill.name().toStdString() << " on " << page.name().toStdString();
        const QColor text = theme.colorScheme.onSurface;
        // These inks are worked out from the theme and not sampled, because smoothed glyph edges
        // blend with the fill and would give a false contrast.
        const struct {
            const char* what;
            QColor ink;
        } written[] = {
            {"text", text},
            {"time", over(text, 0.7, fill)},
            {"link", MessageBubbleLayout::linkColorOn(fill)},
        };
        for (const auto& w : written)
            EXPECT_GE(contrast(w.ink, fill), 4.5) << w.what;
    }
    EXPECT_GE(contrast(theme.palette.color(QPalette::PlaceholderText), theme.colorScheme.surfaceContainer), 4.5);
    AppTheme::apply(AppTheme::lightTheme());
}

// An emoji is drawn at its text's size, as the text's own font would draw
// it: a face or a party popper as tall as the letters "Hg" before it
// (ascender to descender), measured on the drawn bubble.
TEST(EmojiInABubble, IsAsTallAsTheLettersBesideIt)
{
    const ThemeData theme = AppTheme::lightTheme();
    AppTheme::apply(theme);
    MessageListView view;
    view.setCurrentUserId(kMe);
    view.resize(480, 300);
    view.show();
    for (const QString& emoji : {QStringLiteral("😀"), QStringLiteral("😂"), QStringLiteral("🎉"), QStringLiteral("👍")}) {
        SCOPED_TRACE(emoji.toStdString());
        // Sent by the peer, so the bubble has the surfaceContainer fill that the measurement below
        // is given as background. The letters "Hg" supply the height to compare with, as H rises
        // and g descends.
        const Message message = messageRow(kPeer, QStringLiteral("Hg ") + emoji, QDateTime::currentDateTime(), 1);
        view.setMessages({message});
        MessageItemView* list = view.listView();
        ASSERT_TRUE(waitUntil([&] { return list->bubbleRect(0).isValid(); }));
        const QImage image = view.grab().toImage();
        // The content line: the bubble above its time row.
        const MessageBubbleLayout layout(message, false, false, list->rowWidth(), list->font(), theme.colorScheme,
                                         list->screenWidth());
        const QRect bubble(list->viewport()->mapTo(&view, list->bubbleRect(0).topLeft()), list->bubbleRect(0).size());
        // The view does not report where the time row starts, so a layout built from the same
        // message, width and font tells it. Only the difference of its two tops is used, which
        // holds wherever the bubble stands in the view.
        const int contentHeight = layout.timeRect().top() - layout.bubbleRect().top();
        // One pixel is left out at the top and sides to keep the bubble's edge out of the
        // measurement. Starting one lower and being one shorter, the area ends just above the time
        // row.
        const QRect content(bubble.left() + 1, bubble.top() + 1, bubble.width() - 2, contentHeight - 1);
        const yorv::test::EmojiInk ink = yorv::test::measureEmojiInk(image, content, theme.colorScheme.surfaceContainer);
        if (emoji == QStringLiteral("😀"))
            image.copy(bubble).save(QDir(artifactsDir()).filePath(QStringLiteral("emoji_in_bubble_light.png")));
        // Without this, a picture in which nothing was found would pass: with both heights 0, the
        // two limits below hold.
        ASSERT_GT(ink.textHeight, 0);
        // Allows for differences between fonts: beside letters 20 pixels tall, an emoji may
        // measure 18 to 28.
        EXPECT_GE(ink.emojiHeight, ink.textHeight * 0.9) << ink.emojiHeight << " beside " << ink.textHeight;
        EXPECT_LE(ink.emojiHeight, ink.textHeight * 1.4) << ink.emojiHeight << " beside " << ink.textHeight;
    }
}

// Bool() supplies false and then true, so both TEST_P bodies run once per theme. The names replace
// the default index and tell in the test's output which theme failed; they must be unique and free
// of spaces. The plain TEST cases above choose their own theme and run once.
INSTANTIATE_TEST_SUITE_P(Themes, MessageScreenshotTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Dark") : std::string("Light");
                         });

} // namespace
