/*
 * Runs the rules behind bubbles, separators, links, attachment names and the delete menu on fixed
 * inputs and compares the returned texts, colours, rectangles and indexes; no widget is shown.
 * Many tests loop over a table of cases. The time tests judge against one fixed noon, so their
 * results do not depend on the day of the run. Qt's default locale, the developer log sink and the
 * waveform cache outlive a test, so tests that touch one put it back or empty it for those that
 * follow.
 */
#include "tests/app/widgets_messages/message_test_rows.h"

#include "utils/logger.h"
#include "widgets/message_bubble/message_bubble.h"
#include "widgets/message_bubble/message_delete_helper.h"
#include "widgets/message_bubble/message_links.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"

#include <QLocale>

#include <gtest/gtest.h>

using yorv::test::messageRow;

namespace {

// Tuesday 15 December 2026, noon, local time.
const QDateTime kNow(QDate(2026, 12, 15), QTime(12, 0));

// Subtracts calendar days, not 24-hour spans: daysBefore(2) is Sunday 13 December 2026 at 16:15,
// whatever the hour in kNow.
QDateTime daysBefore(int days, QTime time = QTime(16, 15))
{
    return QDateTime(kNow.date().addDays(-days), time);
}

// The locale the texts are written in, for one test; the one before after it.
class LocaleForTest {
public:
    explicit LocaleForTest(const QLocale& locale) { QLocale::setDefault(locale); }
    ~LocaleForTest() { QLocale::setDefault(m_before); }

private:
    // Filled before the constructor's body runs. A default-built QLocale is a copy of the current
    // default, so this holds the locale from before setDefault.
    QLocale m_before;
};

const QLocale kUnitedStates(QLocale::English, QLocale::UnitedStates);

TEST(DateSeparatorText, NamesTodayYesterdayWeekdayOrDate)
{
    // Needs a name: a temporary would be destroyed at the semicolon and bring the former locale
    // back before the first case.
    const LocaleForTest locale(kUnitedStates);
    struct Case {
        QDateTime time;
        const char* expected;
    };
    // The limits are calendar days, not hours passed: 23:59 today lies after kNow and is still
    // "Today", and 0:00 yesterday is 36 hours back and still "Yesterday". Weekday names reach six
    // days back; at seven the name would be Tuesday again, like today's, so the date takes over.
    const Case cases[] = {
        {QDateTime(kNow.date(), QTime(0, 1)), "Today"},
        {QDateTime(kNow.date(), QTime(23, 59)), "Today"},
        {daysBefore(1, QTime(23, 59)), "Yesterday"},
        {daysBefore(1, QTime(0, 0)), "Yesterday"},
        {daysBefore(2), "Sunday"},
        {daysBefore(6), "Wednesday"},
        {daysBefore(7), "12/8/26"},
        {QDateTime(QDate(2024, 3, 5), QTime(10, 0)), "3/5/24"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageListModel::_formatDateSeparator(c.time, kNow), QString::fromUtf8(c.expected))
            << c.time.toString(Qt::ISODate).toStdString();
}

TEST(MessageTimeText, TwelveHourClockWithDayPrefix)
{
    const LocaleForTest locale(kUnitedStates);
    struct Case {
        QDateTime time;
        const char* expected;
    };
    // The day limits match the separator's, but the weekday is shortened and today has no prefix.
    // 0:30 and 12:30 cover the two hours where the hour modulo 12 would print 0.
    const Case cases[] = {
        {QDateTime(kNow.date(), QTime(9, 5)), "9:05 AM"},
        {QDateTime(kNow.date(), QTime(0, 30)), "12:30 AM"},
        {QDateTime(kNow.date(), QTime(12, 30)), "12:30 PM"},
        {QDateTime(kNow.date(), QTime(23, 10)), "11:10 PM"},
        {daysBefore(1, QTime(9, 5)), "Yesterday 9:05 AM"},
        {daysBefore(6), "Wed 4:15 PM"},
        {daysBefore(7), "12/8/26 4:15 PM"},
        {QDateTime(QDate(2025, 3, 7), QTime(16, 15)), "3/7/25 4:15 PM"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageBubble::formatTime(c.time, kNow), QString::fromUtf8(c.expected));
}

// The day separator and the bubble beside it write an older day in one
// order, the locale's: day first where the locale puts it first.
TEST(MessageTimeText, SeparatorAndBubbleWriteADayInTheLocalesOrder)
{
    const struct {
        QLocale locale;
        const char* day;
    } cases[] = {
        {kUnitedStates, "7/12/26"},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), "12/07/2026"},
        {QLocale(QLocale::German, QLocale::Germany), "12.07.26"},
    };
    // 12 July can be written 7/12 or 12/7, so a swapped day and month shows. It is also more than
    // six days before kNow, which makes both functions write a date and not a weekday.
    const QDateTime sent(QDate(2026, 7, 12), QTime(18, 4));
    for (const auto& c : cases) {
        const LocaleForTest locale(c.locale);
        const QString separator = MessageListModel::_formatDateSeparator(sent, kNow);
        EXPECT_EQ(separator, QString::fromUtf8(c.day)) << c.locale.name().toStdString();
        // The added space makes the bubble's date end just where the separator's does. The time
        // after it is left open, as its form varies with the locale.
        EXPECT_TRUE(MessageBubble::formatTime(sent, kNow).startsWith(separator + QLatin1Char(' ')))
            << MessageBubble::formatTime(sent, kNow).toStdString();
    }
}

TEST(MessageLinksTest, FindsAddressesAsTheUserWroteThem)
{
    struct Case {
        const char* text;
        QStringList expected;
    };
    // Expected strings keep the typed characters: no scheme is added and no case changed. A
    // newline ends an address as a space does, and two addresses in one text come back in reading
    // order.
    const Case cases[] = {
        {"see https://example.com/a?b=1 now", {"https://example.com/a?b=1"}},
        {"www.test.org and http://x.io", {"www.test.org", "http://x.io"}},
        {"visit mycompany.company today", {"mycompany.com"}},
        {"HTTPS://EXAMPLE.COM", {"HTTPS://EXAMPLE.COM"}},
        {"docs at example.org/path/x.html\nnext line", {"example.org/path/x.html"}},
        // The first listed ending that fits wins, here "de" before "dev".
        {"see example.dev", {"example.de"}},
        {"a.b is too short, no links here", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        QStringList found;
        for (const LinkMatch& m : MessageLinks::find(QString::fromUtf8(c.text)))
            found.append(m.text);
        EXPECT_EQ(found, c.expected) << c.text;
    }
}

TEST(MessageLinksTest, AddressGetsHttpsUnlessItHasAnExactScheme)
{
    EXPECT_EQ(MessageLinks::addressFor(QStringLiteral("https://a.com")), QStringLiteral("https://a.com"));
    EXPECT_EQ(MessageLinks::addressFor(QStringLiteral("http://a.com")), QStringLiteral("http://a.com"));
    EXPECT_EQ(MessageLinks::addressFor(QStringLiteral("www.a.com")), QStringLiteral("https://www.a.com"));
    EXPECT_EQ(MessageLinks::addressFor(QStringLiteral("HTTPS://A.COM")), QStringLiteral("https://HTTPS://A.COM"));
    EXPECT_TRUE(MessageLinks::canOpen(QUrl(QStringLiteral("https://www.a.com/x"))));
    EXPECT_FALSE(MessageLinks::canOpen(QUrl(QStringLiteral("file:///etc/passwd"))));
    EXPECT_FALSE(MessageLinks::canOpen(QUrl(QStringLiteral("javascript:alert(1)"))));
}

TEST(MessageBubbleRules, KindByType)
{
    const std::pair<const char*, BubbleKind> cases[] = {
        {"text", BubbleKind::Text},       {"location", BubbleKind::Text}, {"sticker", BubbleKind::Text},
        {"system", BubbleKind::System},   {"voice", BubbleKind::Voice},   {"audio", BubbleKind::Voice},
        {"image", BubbleKind::Image},     {"video", BubbleKind::Video},   {"document", BubbleKind::Document},
    };
    for (const auto& [type, kind] : cases) {
        Message m = messageRow(QStringLiteral("me"), QStringLiteral("x"), kNow, 1, QStringLiteral("sent"),
                               QString::fromLatin1(type));
        EXPECT_EQ(MessageBubble::kindOf(m), kind) << type;
    }
}

TEST(MessageBubbleRules, ColoursAndMarksByStatus)
{
    // Read from the theme without applying it. The table needs failedBubble and primary to be
    // different colours, as the first failed row must match one and not the other.
    const AppColorScheme s = AppTheme::lightTheme().colorScheme;
    struct Case {
        const char* id;
        const char* status;
        bool isMe;
        DeliveryMark mark;
        // Both flags are compared for equality, so false demands that the background differ from
        // that colour. Two falses, as for "sending", mean some other fill.
        bool errorColour;
        bool plainPrimary;
    };
    // With the id "temp_1" a failed message keeps its mark but gets neither the error fill nor the
    // primary one. In the last row the status is "read" again, but the message is a received one,
    // so there is no mark.
    const Case cases[] = {
        {"a", "sent", true, DeliveryMark::None, false, true},
        {"a", "delivered", true, DeliveryMark::Delivered, false, true},
        {"a", "read", true, DeliveryMark::Read, false, true},
        {"a", "failed", true, DeliveryMark::Failed, true, false},
        {"temp_1", "failed", true, DeliveryMark::Failed, false, false},
        {"a", "sending", true, DeliveryMark::None, false, false},
        {"a", "read", false, DeliveryMark::None, false, false},
    };
    for (const Case& c : cases) {
        Message m = messageRow(QStringLiteral("me"), QStringLiteral("x"), kNow, 1, QString::fromLatin1(c.status),
                               QStringLiteral("text"), QString::fromLatin1(c.id));
        EXPECT_EQ(MessageBubble::markFor(m, c.isMe), c.mark) << c.id << c.status;
        const MessageBubble::Colors colours = MessageBubble::colorsFor(m, c.isMe, s);
        EXPECT_EQ(colours.background == s.failedBubble, c.errorColour) << c.id << c.status;
        EXPECT_EQ(colours.background == s.primary, c.plainPrimary) << c.id << c.status;
        if (!c.isMe) {
            EXPECT_EQ(colours.background, s.surfaceContainer);
        }
    }
}

TEST(MessageBubbleRules, SystemCardLinesAndDrawnText)
{
    // The result has three entries whatever the content holds: missing lines become empty strings,
    // a fourth is dropped, and absent content gives three empty ones.
    Message m = messageRow(QStringLiteral("x"), QStringLiteral("Title\nOne line"), kNow, 1);
    EXPECT_EQ(MessageBubble::systemLines(m), (QStringList{"Title", "One line", ""}));
    m.content = QStringLiteral("a\nb\nc\nd");
    EXPECT_EQ(MessageBubble::systemLines(m), (QStringList{"a", "b", "c"}));
    m.content.reset();
    EXPECT_EQ(MessageBubble::systemLines(m), (QStringList{"", "", ""}));

    // The newline becomes U+2028, at which Qt's text layout breaks the line without a new
    // paragraph. The other control characters go, except the tab; with its escape gone, "[31m"
    // stays as ordinary characters.
    const QString drawn = MessageBubble::displayText(QStringLiteral("a\nb\r\x01\x1b[31mc\td"));
    EXPECT_EQ(drawn, QStringLiteral("a") + QChar::LineSeparator + QStringLiteral("b[31mc\td"));
}

TEST(MessageBubbleRules, WaveformParsingAndCacheBound)
{
    QStringList warnings;
    Logger::setDeveloperLogSink([&](const DeveloperLogEntry& e) { warnings.append(e.message); });
    // Each call goes through the cache under its id, so a case that tests the parsing needs an id
    // not used before.
    const auto bars = [](const QString& id, const std::optional<QString>& data) {
        Message m = messageRow(QStringLiteral("x"), QString(), kNow, 1, QStringLiteral("sent"), QStringLiteral("voice"), id);
        m.waveformData = data;
        return MessageBubble::getCachedWaveform(m);
    };
    EXPECT_EQ(bars(QStringLiteral("w1"), QStringLiteral("[0.25,0.5]")), (QList<double>{0.25, 0.5}));
    EXPECT_EQ(bars(QStringLiteral("w2"), QStringLiteral("0.25, 0.75")), (QList<double>{0.25, 0.75}));
    // Whole numbers are read as well: older senders wrote them without a decimal.
    EXPECT_EQ(bars(QStringLiteral("w3"), QStringLiteral("[1,0]")), (QList<double>{1.0, 0.0}));
    // Unreadable data does not give an empty list: a default pattern of 50 bars takes over, and
    // the warning quotes the rejected text.
    const QList<double> fallback = bars(QStringLiteral("w4"), QStringLiteral("noise"));
    ASSERT_EQ(fallback.size(), 50);
    EXPECT_EQ(fallback.at(0), 0.3);
    EXPECT_EQ(fallback.at(1), 0.7);
    EXPECT_TRUE(std::any_of(warnings.cbegin(), warnings.cend(), [](const QString& line) {
        return line.startsWith(QStringLiteral("⚠️ Error parsing waveform data: ")) &&
               line.endsWith(QStringLiteral(" (data: noise)"));
    }));
    EXPECT_EQ(bars(QStringLiteral("w5"), std::nullopt).size(), 50);
    // The cached entry wins over new data for the same id.
    EXPECT_EQ(bars(QStringLiteral("w1"), QStringLiteral("0.9")), (QList<double>{0.25, 0.5}));
    // The sink holds a reference to the local list of warnings, so it must be gone before the test
    // returns.
    Logger::setDeveloperLogSink(nullptr);

    // Takes out this test's own entries so that the count below starts at zero; an entry left by
    // another test in the same process would fail the check.
    for (const char* id : {"w1", "w2", "w3", "w4", "w5"})
        MessageBubble::clearWaveformCache(id);
    EXPECT_EQ(MessageBubble::waveformCacheSize(), 0);
    // 51 entries go in and 31 remain, so 20 were dropped on the way. Changing the cache's limit,
    // or how much it sheds, changes this number.
    for (int i = 0; i < 51; ++i)
        bars(QStringLiteral("c%1").arg(i), QStringLiteral("0.5"));
    EXPECT_EQ(MessageBubble::waveformCacheSize(), 31);
    // Clears every id because the test does not track which 31 survived.
    for (int i = 0; i < 51; ++i)
        MessageBubble::clearWaveformCache(QStringLiteral("c%1").arg(i));
}

// A video's stored dimensions are a JSON object of whole numbers; anything
// else is logged and gives none, an absent or empty text none without a line.
TEST(MessageBubbleRules, VideoDimensionsAreWholeNumbersOrNone)
{
    // Two flags, because absent and empty text give no object and yet no log line, unlike broken
    // JSON.
    struct Case {
        std::optional<QString> stored;
        bool parsed;
        bool logs;
    };
    // An object without fields still parses. 1e12 is a whole number, but it is beyond a 32-bit int
    // and is refused like the fraction and the quoted number.
    const QList<Case> cases{
        {QStringLiteral(R"({"width":1280,"height":720})"), true, false},
        {QStringLiteral(R"({})"), true, false},
        {std::nullopt, false, false},
        {QString(), false, false},
        {QStringLiteral(R"({"width":1280.5,"height":720})"), false, true},
        {QStringLiteral(R"({"width":"1280","height":720})"), false, true},
        {QStringLiteral(R"({"width":null})"), false, true},
        {QStringLiteral(R"({"width":1e12})"), false, true},
        {QStringLiteral(R"([1280,720])"), false, true},
        {QStringLiteral(R"({"width":12)"), false, true},
    };
    for (const Case& c : cases) {
        QStringList lines;
        Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { lines.append(entry.message); });
        const std::optional<QJsonObject> dimensions = MessageBubble::parseVideoDimensions(c.stored);
        Logger::setDeveloperLogSink({});
        const std::string where = c.stored.value_or(QStringLiteral("(none)")).toStdString();
        EXPECT_EQ(dimensions.has_value(), c.parsed) << where;
        EXPECT_EQ(!lines.isEmpty() && lines.first().startsWith(QLatin1String("Failed to parse video dimensions: ")), c.logs)
            << where;
        // The check above would also pass if a line with some other text were logged; this one
        // demands silence wherever logs is false.
        EXPECT_EQ(lines.isEmpty(), !c.logs) << where;
    }
    EXPECT_EQ(MessageBubble::parseVideoDimensions(QStringLiteral(R"({"width":1280,"height":720})"))->value("height").toInt(),
              720);
}

TEST(MessageDeleteHelperTest, NamesTheKindInTheQuestion)
{
    struct Case {
        const char* kind;
        const char* title;
        const char* text;
    };
    // "AUDIO" shows that case does not matter, and "sticker" that a kind without its own wording
    // falls back to "Message".
    const Case cases[] = {
        {"image", "Delete Image", "This image will be permanently deleted from your device. This action cannot be undone."},
        {"video", "Delete Video", "This video will be permanently deleted from your device. This action cannot be undone."},
        {"voice", "Delete Voice Message",
         "This voice message will be permanently deleted from your device. This action cannot be undone."},
        {"AUDIO", "Delete Voice Message",
         "This voice message will be permanently deleted from your device. This action cannot be undone."},
        {"document", "Delete Document",
         "This document will be permanently deleted from your device. This action cannot be undone."},
        {"sticker", "Delete Message", "This message will be permanently deleted from your device. This action cannot be undone."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageDeleteHelper::dialogTitle(QString::fromLatin1(c.kind)), QString::fromLatin1(c.title));
        EXPECT_EQ(MessageDeleteHelper::dialogText(QString::fromLatin1(c.kind)), QString::fromLatin1(c.text));
    }
}

TEST(MessageDeleteHelperTest, MenuAnchorStaysInsideTheOverlay)
{
    // The menu is 150 wide, as high as the last argument, and stands on the bubble's top edge. The
    // first bubble spans 300 to 400, so the left edge is 350 - 75 = 275 and the top 300 - 56 =
    // 244. Further right, 780 - 75 = 705 is held to 800 - 150 = 650.
    const QSize overlay(800, 600);
    // Centred above the bubble.
    EXPECT_EQ(MessageDeleteHelper::menuAnchor(QRect(300, 300, 100, 40), overlay, 56), QRect(275, 244, 150, 56));
    // Near the top: clamped to the top edge.
    EXPECT_EQ(MessageDeleteHelper::menuAnchor(QRect(300, 20, 100, 40), overlay, 100).top(), 0);
    // At the right edge: the left edge is overlay width - 150.
    EXPECT_EQ(MessageDeleteHelper::menuAnchor(QRect(760, 300, 40, 40), overlay, 56).left(), 650);
    // The middle is at -40, which would put the left edge at -115; it is held to 0.
    EXPECT_EQ(MessageDeleteHelper::menuAnchor(QRect(-50, 300, 20, 40), overlay, 56).left(), 0);
}

TEST(FloatingHeader, IndexFromOffset)
{
    struct Case {
        double offset;
        int count;
        std::optional<int> index;
    };
    // There is no header up to an offset of 100. Above it the rows fit a step of 60 per index: 119
    // gives 1, 120 gives 2, and 720 would give 12 but is held to 2, the last of three. An empty
    // list gives none even past 100.
    const Case cases[] = {
        {0, 10, std::nullopt},  {100, 10, std::nullopt}, {101, 10, 1}, {120, 10, 2},
        {119, 10, 1},           {720, 3, 2},             {101, 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageListView::floatingHeaderIndex(c.offset, c.count), c.index) << c.offset;
}

} // namespace

namespace {

TEST(MessageBubbleRules, AttachmentNamesLoseOverridesAndControls)
{
    Message m = messageRow(QStringLiteral("x"), QString(), kNow, 1, QStringLiteral("sent"), QStringLiteral("document"));
    // U+202E makes what follows run right to left, so with it this name would appear as
    // "invoiceexe.pdf". Without it the real ending shows.
    m.originalFilename = QStringLiteral("invoice\u202Efdp.exe");
    EXPECT_EQ(MessageBubble::attachmentName(m), QStringLiteral("invoicefdp.exe"));
    m.originalFilename = QStringLiteral("a\x01\nb\u2067.pdf");
    EXPECT_EQ(MessageBubble::attachmentName(m), QStringLiteral("ab.pdf"));
    m.originalFilename.reset();
    m.mediaPath = QStringLiteral("/home/u/.local/share/yorv/document_messages/report.pdf");
    EXPECT_EQ(MessageBubble::attachmentName(m), QStringLiteral("report.pdf"));
    // A peer's address is never shown as a file name.
    m.mediaPath = QStringLiteral("https://host/storage/v1/object/x");
    // Empty, and not "x", which taking the last part of the path, as for the local file above,
    // would give.
    EXPECT_EQ(MessageBubble::attachmentName(m), QString());
}

} // namespace
