/*
 * Checks that a chat list row puts its name, preview, status dot, badge and time on the correct
 * side for its text direction, and that its grey text stays readable. Tiles are built from short
 * sample texts, laid out with layoutFor() and painted off screen with paint(); the tests then
 * compare the computed rectangles with each other or with the pixels drawn. Scanning helpers
 * reduce a band of the picture to its leftmost and rightmost marked columns. A QApplication must
 * exist before the tests run, since the fixture sets a property on it and the layouts use its
 * font. Two of the tests also save PNG pictures in both themes to the artifacts directory.
 */
#include "screens/chat_list/chat_list_tile.h"
#include "theme/app_theme.h"

#include "tests/support/artifacts.h"
#include "tests/support/build_paths.h"
#include "tests/support/text_contrast.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

constexpr int kRowWidth = 420;
const QString kMe = QStringLiteral("me");

// An inclusive range of picture columns. The value -1 means nothing was found, which works because
// the bands scanned lie inside the image, where x is never negative.
struct Ink {
    int left = -1;
    int right = -1;
    bool any() const { return left >= 0; }
};

// The columns in a band of the picture whose pixels stand out from the
// background, leaving out the columns of `skip`.
Ink inkIn(const QImage& image, const QRect& band, const QColor& background, const QRect& skip = {})
{
    Ink ink;
    for (int x = band.left(); x <= band.right(); ++x) {
        // Only the columns of `skip` count, not its height. The default QRect is empty, so nothing
        // is left out unless a caller asks for it. Ink on both sides of a skipped part still
        // merges into one range.
        if (!skip.isEmpty() && x >= skip.left() && x <= skip.right())
            continue;
        for (int y = band.top(); y <= band.bottom(); ++y) {
            const QColor c = image.pixelColor(x, y);
            // The three channel differences are summed. On a white background a pixel of 230, 230,
            // 230 gives 75 and is ignored as faint edge smoothing, while 200, 200, 200 gives 165
            // and counts as ink.
            const int distance = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green())
                                 + std::abs(c.blue() - background.blue());
            if (distance > 90) {
                // Columns are visited from left to right, so the first hit fixes `left` and each
                // later hit moves `right` outwards. One hit settles a column, hence the break.
                ink.left = ink.left < 0 ? x : ink.left;
                ink.right = x;
                break;
            }
        }
    }
    return ink;
}

// The columns where the read dot's green is drawn.
Ink greenIn(const QImage& image, const QRect& band)
{
    Ink ink;
    for (int x = band.left(); x <= band.right(); ++x)
        for (int y = band.top(); y <= band.bottom(); ++y) {
            const QColor c = image.pixelColor(x, y);
            // Green must be high while red and blue are both low. A neutral grey or white has
            // three equal channels and can never pass, so grey text beside the dot is not mistaken
            // for it.
            if (c.green() > 150 && c.red() < 110 && c.blue() < 110) {
                ink.left = ink.left < 0 ? x : ink.left;
                ink.right = x;
                break;
            }
        }
    return ink;
}

ChatListTile tileOf(const QString& name, const QString& preview, std::optional<QString> status, int unread = 0)
{
    ChatListTile tile;
    tile.name = name;
    tile.lastMessage = preview;
    tile.time = QStringLiteral("10m ago");
    tile.unreadCount = unread;
    tile.avatarUsername = QStringLiteral("x");
    tile.avatarId = QStringLiteral("avatar-") + name;
    tile.lastMessageStatus = std::move(status);
    // Sender and current user are the same, so each tile shows a message the user sent. Pass
    // std::nullopt as the status for a row without one.
    tile.lastMessageSenderId = kMe;
    tile.currentUserId = kMe;
    return tile;
}

QImage paintRow(const ChatListTile& tile, const AppColorScheme& colors)
{
    QImage image(kRowWidth, ChatListTile::kHeight, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels. Filling it first also gives inkIn() a known colour
    // to compare against.
    image.fill(colors.background);
    QPainter painter(&image);
    tile.paint(painter, image.rect(), colors, false, false);
    painter.end();
    return image;
}

class ChatListTileTest : public ::testing::Test {
protected:
    // Runs before each test, so the assets path is in place before any tile is painted.
    void SetUp() override { qApp->setProperty("yorvAssetsPath", yorv::test::buildDir() + QStringLiteral("/data")); }
};

// In one row the name and the preview start on the same side, the row's
// direction being the first strong character of the name (else of the
// preview); the read dot follows the preview towards the row's end, and
// time and badge keep the trailing column. Checked on the drawn pixels.
TEST_F(ChatListTileTest, NameAndPreviewStartOnTheRowsSide)
{
    struct Case {
        const char* label;
        QString name;
        QString preview;
        Qt::LayoutDirection direction;
    };
    // The mixed cases separate the rules: digits are not strong characters, so "2024 ليلى" is
    // decided by its Arabic letters, while "12 34" has no strong character at all and the preview
    // decides.
    const std::vector<Case> cases{
        {"Hebrew", QStringLiteral("נועם כהן"), QStringLiteral("שלום! מה שלומך היום?"), Qt::RightToLeft},
        {"Arabic", QStringLiteral("ليلى"), QStringLiteral("مرحبا، كيف حالك؟"), Qt::RightToLeft},
        {"Hebrew name, Latin preview", QStringLiteral("דנה"), QStringLiteral("See you at 7"), Qt::RightToLeft},
        {"digits then Arabic", QStringLiteral("2024 ليلى"), QStringLiteral("ok"), Qt::RightToLeft},
        {"Latin", QStringLiteral("Alice Martin"), QStringLiteral("See you at 7"), Qt::LeftToRight},
        {"Latin name, Hebrew preview", QStringLiteral("Dana"), QStringLiteral("שלום! מה שלומך?"), Qt::LeftToRight},
        {"neutral name, Arabic preview", QStringLiteral("12 34"), QStringLiteral("مرحبا"), Qt::RightToLeft},
    };
    for (const bool dark : {false, true}) {
        const AppColorScheme colors = AppTheme::themeFor(dark ? Brightness::Dark : Brightness::Light).colorScheme;
        for (const Case& test : cases) {
            // Adds the case label and theme to every failure reported inside this pass of the
            // loop.
            SCOPED_TRACE(std::string(test.label) + (dark ? " dark" : " light"));
            const ChatListTile tile = tileOf(test.name, test.preview, QStringLiteral("read"));
            EXPECT_EQ(tile.rowDirection(), test.direction);
            const QImage image = paintRow(tile, colors);
            const ChatListTile::Layout layout = tile.layoutFor(image.rect(), QApplication::font());
            EXPECT_EQ(layout.direction, test.direction);

            // The text column, clear of the avatar and the trailing column.
            const int columnLeft = layout.nameArea.left();
            const int columnRight = layout.nameArea.right();
            // Both bands use the name area's columns and differ only in their rows, so the ink of
            // name and preview is measured against the same two edges.
            const Ink name = inkIn(image, QRect(QPoint(columnLeft, layout.nameArea.top()),
                                                QPoint(columnRight, layout.nameArea.bottom())),
                                   colors.background);
            // The dot is drawn on the preview's line, so its columns, widened by 2 pixels each
            // side, are left out. Otherwise the dot would count as the preview's outermost ink.
            const Ink preview = inkIn(image, QRect(QPoint(columnLeft, layout.previewArea.top()),
                                                   QPoint(columnRight, layout.previewArea.bottom())),
                                      colors.background, layout.dot.adjusted(-2, 0, 2, 0));
            // These must stop the test: with nothing drawn, `left` would be -1 and a check such as
            // name.left <= columnLeft + 4 would pass on an empty row.
            ASSERT_TRUE(name.any());
            ASSERT_TRUE(preview.any());
            const Ink dot = greenIn(image, QRect(QPoint(columnLeft, layout.previewArea.top()),
                                                 QPoint(columnRight, layout.previewArea.bottom())));
            ASSERT_TRUE(dot.any());
            if (test.direction == Qt::RightToLeft) {
                // Both end at the column's right; the dot sits left of the preview.
                EXPECT_GE(name.right, columnRight - 4) << name.right << " of " << columnRight;
                // Ink seldom begins exactly at a text's edge, because glyphs carry their own side
                // spacing, so the two lines may differ by up to 4 pixels.
                EXPECT_LE(std::abs(name.right - preview.right), 4) << name.right << " " << preview.right;
                // With preview.left at 200, the dot must lie within columns 181 to 201: next to
                // the preview, not merely somewhere to its left.
                EXPECT_LT(dot.right, preview.left + 2);
                EXPECT_GT(dot.left, preview.left - 20);
                // Shows that the name leaves the column's left part free. A name filling the whole
                // column would touch the right edge whichever way it was aligned.
                EXPECT_GT(name.left, columnLeft + 40);
            } else {
                EXPECT_LE(name.left, columnLeft + 4) << name.left << " of " << columnLeft;
                EXPECT_LE(std::abs(name.left - preview.left), 4) << name.left << " " << preview.left;
                // The mirror of the case above: with preview.right at 200, the dot must lie within
                // columns 199 to 219.
                EXPECT_GT(dot.left, preview.right - 2);
                EXPECT_LT(dot.right, preview.right + 20);
            }
            // The drawn texts lie where the layout says.
            EXPECT_GE(name.left, layout.name.left() - 2);
            EXPECT_LE(name.right, layout.name.right() + 2);
            EXPECT_GE(preview.left, layout.preview.left() - 2);
            EXPECT_LE(preview.right, layout.preview.right() + 2);
            EXPECT_TRUE(QRect(layout.dot).adjusted(-2, -2, 2, 2).contains(QPoint(dot.left, layout.dot.center().y())));
            // The time keeps the trailing column.
            EXPECT_NEAR(layout.time.right(), image.width() - 1 - 16, 1);
        }
    }
}

// A left-to-right row is laid out as before: the texts right of the avatar,
// the dot after the preview, the count in the trailing column.
TEST_F(ChatListTileTest, ALeftToRightRowKeepsItsPlaces)
{
    const ChatListTile tile = tileOf(QStringLiteral("Sam Carter"), QStringLiteral("Sounds good"),
                                     QStringLiteral("delivered"), 3);
    const QRect row(0, 0, kRowWidth, ChatListTile::kHeight);
    const ChatListTile::Layout layout = tile.layoutFor(row, QApplication::font());
    const QRect avatar = ChatListTile::avatarRect(row);
    EXPECT_EQ(layout.direction, Qt::LeftToRight);
    // QRect::right() is the last column inside the rectangle, so the 1 steps just past the avatar
    // and 14 is the gap. The dot's 1 + 6 below works the same way.
    EXPECT_EQ(layout.name.left(), avatar.right() + 1 + 14);
    EXPECT_EQ(layout.preview.left(), layout.name.left());
    EXPECT_EQ(layout.previewArea.left(), layout.nameArea.left());
    EXPECT_EQ(layout.dot.left(), layout.preview.right() + 1 + 6);
    // The row's last column is 419, so the badge must end at 403 exactly, and the time within one
    // pixel of that.
    EXPECT_EQ(layout.badge.right(), row.right() - 16);
    EXPECT_NEAR(layout.time.right(), row.right() - 16, 1);
    EXPECT_LT(layout.nameArea.right(), layout.time.left());
}

// A long right-to-left preview is cut at its own end and still fills the
// column from the right, where its name ends.
TEST_F(ChatListTileTest, ALongRightToLeftPreviewFillsItsArea)
{
    const ChatListTile tile =
        tileOf(QStringLiteral("נועם כהן"),
               QStringLiteral("שלום! מה שלומך היום? רציתי לשאול אם אתה בא מחר לפגישה בבוקר או בערב"), std::nullopt, 2);
    const QRect row(0, 0, kRowWidth, ChatListTile::kHeight);
    const ChatListTile::Layout layout = tile.layoutFor(row, QApplication::font());
    EXPECT_EQ(layout.preview.right(), layout.name.right());
    // Text is cut between characters, so the shortened preview can fall a little short of its
    // area; up to 16 pixels are allowed.
    EXPECT_GE(layout.preview.width(), layout.previewArea.width() - 16);
    // Without a status there is no dot, and the layout reports that as an empty rectangle.
    EXPECT_TRUE(layout.dot.isEmpty());
}

// The grey of a read conversation's preview and time reads at 4.5:1 on its
// row as drawn, in both themes, on a plain row and on the washes of a row
// under the pointer, in keyboard focus and selected.
TEST_F(ChatListTileTest, AReadRowsPreviewAndTimeReadInEveryState)
{
    struct State {
        const char* name;
        bool selected;
        bool hovered;
        bool focused;
    };
    const State states[] = {
        {"plain", false, false, false},
        {"hovered", false, true, false},
        {"focused", false, false, true},
        {"selected", true, false, false},
    };
    ChatListTile tile = tileOf(QStringLiteral("Sam Carter"), QStringLiteral("Sounds good, see you then"),
                               QStringLiteral("delivered"));
    const QRect row(0, 0, kRowWidth, ChatListTile::kHeight);
    // Computed once and used for all four states and both themes, so the measurements rely on the
    // text staying in place when a row is hovered, focused or selected.
    const ChatListTile::Layout layout = tile.layoutFor(row, QApplication::font());
    for (const bool dark : {false, true}) {
        const AppColorScheme colors = AppTheme::themeFor(dark ? Brightness::Dark : Brightness::Light).colorScheme;
        QImage strip(kRowWidth, ChatListTile::kHeight * int(std::size(states)), QImage::Format_ARGB32);
        strip.fill(colors.background);
        QPainter stripPainter(&strip);
        for (size_t i = 0; i < std::size(states); ++i) {
            const State& state = states[i];
            const std::string where = std::string(state.name) + (dark ? " dark" : " light");
            // Selection belongs to the tile, while hover and focus are arguments of paint(). The
            // tile is reused, so the flag has to be set on every pass or the dark theme would
            // begin with a selected row.
            tile.isSelected = state.selected;
            QImage image(kRowWidth, ChatListTile::kHeight, QImage::Format_ARGB32);
            image.fill(colors.background);
            QPainter painter(&image);
            tile.paint(painter, row, colors, state.hovered, state.focused);
            // Painting must be finished before the picture is copied into the strip and measured.
            painter.end();
            stripPainter.drawImage(0, int(i) * ChatListTile::kHeight, image);
            for (const QRect& text : {layout.preview, layout.time}) {
                // The ground is read from the painted row rather than from colors.background, so
                // the contrast is measured against the wash actually behind the text.
                const QColor ground = yorv::test::dominantColor(image, text.adjusted(-2, -2, 2, 2));
                const QList<double> lines = yorv::test::lineContrasts(image, text, ground);
                // One line is expected per text. Stopping here also keeps first() from being
                // called on an empty list.
                ASSERT_EQ(lines.size(), 1) << where;
                EXPECT_GE(lines.first(), 4.5) << where << " on " << ground.name().toStdString();
            }
        }
        stripPainter.end();
        ASSERT_TRUE(strip.save(QDir(yorv::test::artifactsDir())
                                   .filePath(dark ? QStringLiteral("chat_list_row_states_dark.png")
                                                  : QStringLiteral("chat_list_row_states_light.png"))));
    }
}

// Paints mixed-direction rows, with and without unread counts, for viewing by eye; the only thing
// checked is that each picture is saved. Row i is painted at y = i * kHeight, so paint() also runs
// with rectangles that don't start at the origin.
TEST_F(ChatListTileTest, Screenshots)
{
    const QList<ChatListTile> rows{
        tileOf(QStringLiteral("Alice Martin"), QStringLiteral("See you at 7 🎉🍕"), QStringLiteral("delivered"), 3),
        tileOf(QStringLiteral("נועם כהן"), QStringLiteral("שלום! מה שלומך היום?"), QStringLiteral("read")),
        tileOf(QStringLiteral("ليلى"), QStringLiteral("مرحبا، كيف حالك؟ 😊"), QStringLiteral("delivered"), 120),
        tileOf(QStringLiteral("Dana"), QStringLiteral("שלום! מה שלומך?"), QStringLiteral("read")),
        tileOf(QStringLiteral("דנה"), QStringLiteral("See you tomorrow"), QStringLiteral("read"), 1),
    };
    for (const bool dark : {false, true}) {
        const AppColorScheme colors = AppTheme::themeFor(dark ? Brightness::Dark : Brightness::Light).colorScheme;
        QImage image(kRowWidth, ChatListTile::kHeight * int(rows.size()), QImage::Format_ARGB32);
        image.fill(colors.background);
        QPainter painter(&image);
        for (int i = 0; i < rows.size(); ++i)
            rows.at(i).paint(painter, QRect(0, i * ChatListTile::kHeight, kRowWidth, ChatListTile::kHeight), colors,
                             false, false);
        // The painter has to let go of the image before it is saved.
        painter.end();
        ASSERT_TRUE(image.save(QDir(yorv::test::artifactsDir())
                                   .filePath(dark ? QStringLiteral("chat_list_rtl_rows_dark.png")
                                                  : QStringLiteral("chat_list_rtl_rows_light.png"))));
    }
}

} // namespace
