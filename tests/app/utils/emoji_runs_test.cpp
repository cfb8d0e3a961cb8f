#include "utils/emoji_runs.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace {

struct RunCase {
    const char* text;
    QList<std::pair<int, int>> runs; // start, length in UTF-16 units
};

TEST(EmojiRuns, FindsWholeSequencesAndLeavesTextAlone)
{
    const RunCase cases[] = {
        {"plain text 123", {}},
        {"😂😄😊", {{0, 6}}},
        {"ok 🎉 go", {{3, 2}}},
        {"👍🏽", {{0, 4}}},                    // skin tone stays with its hand
        {"👨‍👩‍👧 family", {{0, 8}}},          // joined people are one picture
        {"🇩🇪🇫🇷", {{0, 8}}},                  // two flags side by side, one run
        {"1️⃣ first", {{0, 3}}},               // keycap
        {"❤️ and ❤", {{0, 2}}},               // a symbol only with its selector
        {"✓ done ✕", {}},                     // interface symbols are text
        {"a😂", {{1, 2}}},
        {"😂", {{0, 2}}},
        {"\xe2\x80\x8d", {}},                 // a lone joiner
    };
    for (const RunCase& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        QList<std::pair<int, int>> found;
        for (const EmojiRuns::Run& run : EmojiRuns::find(text))
            found.append({run.start, run.length});
        EXPECT_EQ(found, c.runs) << c.text;
    }
}

// Whether the picture has a pixel far from grey: a colour glyph, not an outline.
bool hasColour(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.hsvSaturation() > 120 && pixel.value() > 80)
                return true;
        }
    return false;
}

QImage drawn(const QString& text, bool withRuns)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(28);
    QTextLayout layout(text, font);
    if (withRuns)
        layout.setFormats(EmojiRuns::formats(text, font));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(400);
    layout.endLayout();
    QImage image(420, 60, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    layout.draw(&painter, QPointF(4, 4));
    painter.end();
    return image;
}

// The faces the text font has outlines for come in colour like the others.
TEST(EmojiRuns, FacesTheTextFontCarriesAreDrawnInColour)
{
    ASSERT_FALSE(EmojiRuns::colourFamily().isEmpty()) << "no colour emoji font installed";
    for (const char* face : {"😂", "😄", "😊", "🎉"}) {
        const QString text = QString::fromUtf8(face);
        EXPECT_TRUE(hasColour(drawn(text, true))) << face;
    }
}

} // namespace
