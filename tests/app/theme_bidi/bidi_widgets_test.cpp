/*
 * Exercises the read-only BidiText widget and the editable BidiTextField, which detects direction
 * from the text in a QTextDocument. The label tests measure size, line breaking and drawn pixels;
 * the field tests change the document by key events or directly through a cursor, then read the
 * direction, height and scroll range back from the field. The document is owned by the test, and
 * the field only observes it. A QApplication must exist before these tests run, since they create
 * widgets and read the application font.
 */
#include "theme/app_theme.h"
#include "utils/bidi_text_handler.h"
#include "widgets/bidi_text.h"
#include "widgets/bidi_text_field.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

BidiTextStyle plainStyle()
{
    return BidiTextStyle{QApplication::font(), QColor()};
}

TEST(CreateBidiText, EmptyTextTakesNoSpaceButGapsStay)
{
    QWidget card;
    auto* layout = new QVBoxLayout(&card);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    std::unique_ptr<BidiText> title = BidiText::forText(QStringLiteral("Title"), plainStyle());
    std::unique_ptr<BidiText> empty = BidiText::forText(QString(), plainStyle());
    EXPECT_EQ(empty->sizeHint(), QSize(0, 0));
    EXPECT_EQ(empty->minimumSizeHint(), QSize(0, 0));
    // A plain pointer is kept for the check below, because release() empties the unique_ptr while
    // the widget lives on as a child of card.
    BidiText* emptyView = empty.get();
    layout->addWidget(title.release());
    layout->addWidget(empty.release());
    card.resize(200, 200);
    // Showing the card runs its layout, so the height read next is the one the layout really
    // assigned.
    card.show();
    EXPECT_EQ(emptyView->height(), 0);
}

TEST(CreateBidiText, DirectionFollowsTheRuleAndOptionsPassThrough)
{
    // The digits and space are neutral, so the Arabic letters set the direction although the
    // string starts with "12".
    const auto arabic = BidiText::forText(
        QStringLiteral("12 مرحبا"), plainStyle(),
        {.maxLines = 1, .overflow = TextOverflow::Ellipsis, .textAlign = Qt::AlignCenter});
    EXPECT_EQ(arabic->textDirection(), Qt::RightToLeft);
    EXPECT_EQ(arabic->layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(arabic->options().maxLines, 1);
    EXPECT_EQ(arabic->options().overflow, TextOverflow::Ellipsis);
    EXPECT_EQ(arabic->options().textAlign, Qt::Alignment(Qt::AlignCenter));

    const auto latin = BidiText::forText(QStringLiteral("10:45 ok"), plainStyle());
    EXPECT_EQ(latin->textDirection(), Qt::LeftToRight);
}

TEST(CreateBidiText, OneLineWithEllipsisCutsALongPreview)
{
    // Eight copies of a 40-character phrase make 320 characters, far more than fits in 150 pixels
    // on one line.
    const QString longText = QStringLiteral("a very long preview of the last message ").repeated(8);
    const auto preview = BidiText::forText(longText, plainStyle(),
                                                         {.maxLines = 1, .overflow = TextOverflow::Ellipsis});
    const QStringList lines = preview->linesForWidth(150);
    // Stops the test here if the count is wrong, since first() must not be called on an empty
    // list.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().endsWith(QChar(0x2026)));
    EXPECT_EQ(preview->heightForWidth(150), QFontMetrics(preview->font()).lineSpacing());

    const auto unlimited = BidiText::forText(longText, plainStyle());
    EXPECT_GT(unlimited->linesForWidth(150).size(), 1);
}

// Leftmost and rightmost columns with ink, on a white ground.
std::pair<int, int> inkColumns(const QImage& image)
{
    // Starting values lie outside the image, so the first dark pixel replaces both; an image with
    // no ink returns {width, -1}.
    int left = image.width();
    int right = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).lightnessF() < 0.5) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    return {left, right};
}

// Renders the widget without showing it. Black text on a filled white ground is what lets
// inkColumns separate ink by lightness, whatever palette the platform supplies, and the height is
// taken from heightForWidth so that wrapped lines are not cut off.
QImage drawn(BidiText& text, int width)
{
    QPalette palette = text.palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    text.setPalette(palette);
    text.setAutoFillBackground(true);
    text.resize(width, text.heightForWidth(width));
    return text.grab().toImage();
}

TEST(CreateBidiText, RightToLeftTextStartsAtTheRightEdge)
{
    const auto hebrew = BidiText::forText(QStringLiteral("שלום"), plainStyle());
    const auto [hebrewLeft, hebrewRight] = inkColumns(drawn(*hebrew, 300));
    // 150 is the middle of the 300 wide image, so the whole word has to lie in the right half.
    EXPECT_GT(hebrewLeft, 150);

    const auto latin = BidiText::forText(QStringLiteral("hello"), plainStyle());
    const auto [latinLeft, latinRight] = inkColumns(drawn(*latin, 300));
    EXPECT_LT(latinRight, 150);

    // An explicit centre holds in either direction.
    const auto centred = BidiText::forText(QStringLiteral("שלום"), plainStyle(),
                                                         {.textAlign = Qt::AlignHCenter});
    const auto [centredLeft, centredRight] = inkColumns(drawn(*centred, 300));
    // Centred ink must straddle the middle: it begins left of 150 and ends right of it.
    EXPECT_LT(centredLeft, 150);
    EXPECT_GT(centredRight, 150);
}

// Shared setup for the field tests: the one to five line limits drive the height tests, and the
// hint text is also expected as the accessible name.
BidiTextFieldOptions composerOptions()
{
    BidiTextFieldOptions options;
    options.hintText = QStringLiteral("Type a message...");
    options.border = false;
    options.minLines = 1;
    options.maxLines = 5;
    options.capitalization = TextCapitalization::Sentences;
    return options;
}

// Types as a keyboard does, one key event per character (any script).
void typeInto(QWidget* field, const QString& text)
{
    // A character outside the basic plane takes two UTF-16 units and must travel in one event, or
    // the field would receive half a surrogate pair. For an emoji at index 0, length is 2, i
    // becomes 1 here and the loop's own step moves it to 2.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype length = text.at(i).isHighSurrogate() ? 2 : 1;
        const QString character = text.mid(i, length);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
        // sendEvent delivers synchronously, so callers can check the field right after typing.
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, character);
        QApplication::sendEvent(field, &release);
        i += length - 1;
    }
}

class BidiTextFieldTest : public ::testing::Test {
protected:
    void type(const QString& text) { typeInto(m_field.get(), text); }
    // Empties the document directly rather than through the field, so the field has to notice the
    // change by watching the document.
    void clear() { m_controller.clear(); }

    // Must be declared before m_field, which is built with its address; members are destroyed in
    // reverse order, so the field goes first.
    QTextDocument m_controller;
    std::unique_ptr<BidiTextField> m_field = std::make_unique<BidiTextField>(&m_controller, composerOptions());
};

TEST_F(BidiTextFieldTest, FirstStrongLetterDecidesUntilTheFieldIsEmptied)
{
    // With no strong letter there is no detected direction, yet the field still has to show one,
    // here left-to-right.
    EXPECT_EQ(m_field->detectedDirection(), std::nullopt);
    EXPECT_EQ(m_field->shownDirection(), Qt::LeftToRight);

    type(QStringLiteral("م"));
    EXPECT_EQ(m_field->detectedDirection(), Qt::RightToLeft);
    EXPECT_EQ(m_field->layoutDirection(), Qt::RightToLeft);
    // The direction also reaches the document's default text option, which governs how its
    // paragraphs are laid out.
    EXPECT_EQ(m_controller.defaultTextOption().textDirection(), Qt::RightToLeft);

    // Latin letters that come after the Arabic one do not change the direction; only emptying the
    // field resets it.
    type(QStringLiteral(" hello world"));
    EXPECT_EQ(m_field->detectedDirection(), Qt::RightToLeft);

    clear();
    EXPECT_EQ(m_field->detectedDirection(), std::nullopt);
    type(QStringLiteral("h"));
    EXPECT_EQ(m_field->detectedDirection(), Qt::LeftToRight);
    EXPECT_EQ(m_field->layoutDirection(), Qt::LeftToRight);
}

TEST_F(BidiTextFieldTest, NeutralPrefixStaysUndetectedUntilAStrongLetter)
{
    type(QStringLiteral("12 34 "));
    EXPECT_EQ(m_field->detectedDirection(), std::nullopt);
    EXPECT_EQ(m_field->shownDirection(), Qt::LeftToRight);
    type(QStringLiteral("ש"));
    EXPECT_EQ(m_field->detectedDirection(), Qt::RightToLeft);
}

TEST_F(BidiTextFieldTest, PastedTextDecidesToo)
{
    // Inserting through a cursor sends no key events, so detection has to react to document
    // changes. The emoji is neutral and ש decides.
    QTextCursor(&m_controller).insertText(QStringLiteral("😀 שלום and more"));
    EXPECT_EQ(m_field->detectedDirection(), Qt::RightToLeft);
}

TEST_F(BidiTextFieldTest, GrowsFromOneToFiveLinesThenScrolls)
{
    // The width leaves room for these short lines, so only the line breaks add to the count.
    m_field->resize(300, m_field->height());
    EXPECT_EQ(m_field->visibleLines(), 1);
    const int oneLine = m_field->height();
    QTextCursor(&m_controller).insertText(QStringLiteral("1\n2\n3"));
    EXPECT_EQ(m_field->visibleLines(), 3);
    EXPECT_GT(m_field->height(), oneLine);
    // A new cursor starts at position 0 and has to be moved to the end before appending.
    QTextCursor cursor(&m_controller);
    cursor.movePosition(QTextCursor::End);
    // Four more breaks bring the text to seven lines, but maxLines holds the visible count at 5.
    cursor.insertText(QStringLiteral("\n4\n5\n6\n7"));
    EXPECT_EQ(m_field->visibleLines(), 5);
}

TEST_F(BidiTextFieldTest, ThemedFieldShowsItsLinesWithoutScrolling)
{
    // Styling can add padding and borders to the field, which its height has to allow for if three
    // lines are to fit without scrolling.
    m_field->setStyleSheet(AppTheme::lightTheme().styleSheet);
    m_field->resize(300, m_field->height());
    m_field->show();
    QTextCursor(&m_controller).insertText(QStringLiteral("one\ntwo\nthree"));
    // Lets pending resize and layout events run before the scroll range is read.
    QApplication::processEvents();
    EXPECT_EQ(m_field->visibleLines(), 3);
    EXPECT_EQ(m_field->verticalScrollBar()->maximum(), 0);
    // A sixth line is more than five: now it scrolls.
    QTextCursor cursor(&m_controller);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("\nfour\nfive\nsix"));
    QApplication::processEvents();
    EXPECT_EQ(m_field->visibleLines(), 5);
    // Six lines with five visible leave a range of 1, so the scroll bar counts in lines, not
    // pixels.
    EXPECT_EQ(m_field->verticalScrollBar()->maximum(), 1);
}

TEST_F(BidiTextFieldTest, CtrlEnterSubmitsAndEnterStartsANewLine)
{
    int submitted = 0;
    BidiTextFieldOptions options = composerOptions();
    options.onSubmitted = [&] { ++submitted; };
    // This second field works on the same document that the fixture's m_field is already watching.
    BidiTextField field(&m_controller, options);
    typeInto(&field, QStringLiteral("hi"));
    QTest::keyClick(&field, Qt::Key_Return);
    EXPECT_EQ(submitted, 0);
    // Plain Enter splits the text into "hi" and an empty block, which gives 2 without calling
    // onSubmitted.
    EXPECT_EQ(m_controller.blockCount(), 2);
    QTest::keyClick(&field, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(submitted, 1);
}

TEST(BidiTextFieldOwnership, ControllerOutlivesTheFieldAndIsNoLongerWatched)
{
    // Lives on the stack outside the inner scope, so the field must neither delete it nor take
    // ownership of it.
    QTextDocument controller;
    {
        BidiTextField field(&controller, composerOptions());
        EXPECT_EQ(field.document(), &controller);
        EXPECT_EQ(field.accessibleName(), QStringLiteral("Type a message..."));
    }
    // The field is gone; the controller is intact and usable.
    QTextCursor(&controller).insertText(QStringLiteral("still here"));
    EXPECT_EQ(controller.toPlainText(), QStringLiteral("still here"));
}

} // namespace
