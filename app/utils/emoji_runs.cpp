/*
 * Finds the emoji in a text and builds the format ranges that draw them in a colour font. find()
 * decodes the text into code points, groups them into sequences and reports positions in UTF-16
 * units, which is how QTextLayout counts. formats() then gives each run the family from
 * colourFamily() and a scaled size; without a family or an emoji it returns no ranges and skips
 * the font measurements.
 */
#include "utils/emoji_runs.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QTextCharFormat>
#include <QStringList>

namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kEmojiPresentation = 0xFE0F;
constexpr char32_t kKeycap = 0x20E3;

// Pictographs that are emoji whatever follows them.
bool isPictograph(char32_t c)
{
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x1FC00 && c <= 0x1FFFD);
}

// Symbols drawn as emoji only when the emoji presentation selector follows.
bool isSymbol(char32_t c)
{
    return (c >= 0x2190 && c <= 0x21FF) || (c >= 0x2300 && c <= 0x23FF) || (c >= 0x25A0 && c <= 0x27BF)
           || (c >= 0x2900 && c <= 0x297F) || (c >= 0x2B00 && c <= 0x2BFF) || c == 0x00A9 || c == 0x00AE
           || c == 0x203C || c == 0x2049 || c == 0x2122 || c == 0x2139 || c == 0x3030 || c == 0x303D
           || c == 0x3297 || c == 0x3299;
}

// On their own these are ordinary text, so a caller must also look at the character that follows.
bool isKeycapBase(char32_t c) { return (c >= U'0' && c <= U'9') || c == U'#' || c == U'*'; }

// Characters that stay inside the sequence before them.
bool continues(char32_t c)
{
    // Besides the selector and the keycap these are the skin tones and the tag characters, which
    // spell out regional flags such as Scotland's.
    return c == kEmojiPresentation || c == kKeycap || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

} // namespace

namespace EmojiRuns {

QString colourFamily()
{
    // The names are tried in order and the first installed one wins. The answer, even an empty
    // one, is kept for the life of the process, so a font installed later is not noticed.
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        for (const char* name : {"Noto Color Emoji", "Apple Color Emoji", "Segoe UI Emoji", "Twemoji", "JoyPixels",
                                 "Emoji One"}) {
            if (installed.contains(QString::fromLatin1(name), Qt::CaseInsensitive))
                return QString::fromLatin1(name);
        }
        return QString();
    }();
    return family;
}

QList<Run> find(const QString& text)
{
    // Decoding joins surrogate pairs, so the tests see whole characters. From here i counts code
    // points and offset counts UTF-16 units; both must move together.
    const QList<uint> points = text.toUcs4();
    QList<Run> runs;
    int offset = 0; // in UTF-16 units
    const auto units = [](uint c) { return c > 0xFFFF ? 2 : 1; };
    for (int i = 0; i < points.size();) {
        const char32_t c = points.at(i);
        const char32_t next = i + 1 < points.size() ? char32_t(points.at(i + 1)) : 0;
        // A bare U+00A9 is text, but with U+FE0F after it a run starts. A "1" starts one before
        // U+FE0F or directly before U+20E3, so the digits of "10" stay text.
        const bool starts = isPictograph(c) || ((isSymbol(c) || isKeycapBase(c)) && next == kEmojiPresentation)
                            || (isKeycapBase(c) && next == kKeycap);
        if (!starts) {
            offset += units(c);
            ++i;
            continue;
        }
        Run run{offset, 0};
        const bool flag = c >= 0x1F1E6 && c <= 0x1F1FF;
        run.length += units(c);
        ++i;
        // A flag is a pair of regional indicators, so just one partner is taken: 2 + 2 = 4 units.
        // A lone indicator still forms a run of 2.
        if (flag && i < points.size() && points.at(i) >= 0x1F1E6 && points.at(i) <= 0x1F1FF) {
            run.length += units(points.at(i));
            ++i;
        }
        while (i < points.size()) {
            const char32_t more = points.at(i);
            if (continues(more)) {
                run.length += units(more);
                ++i;
            } else if (more == kZeroWidthJoiner && i + 1 < points.size()) {
                // The joiner takes in whatever character follows it: U+1F469 U+200D U+1F4BB gives
                // 2 + 1 + 2 = 5 units. A joiner at the very end of the text has nothing to join
                // and stays outside the run.
                run.length += units(more) + units(points.at(i + 1));
                i += 2;
            } else {
                break;
            }
        }
        // In "a" followed by two U+1F600 the sequences start at 1 and 3. The first ends at 1 + 2 =
        // 3, where the second begins, so they merge into start 1, length 4.
        offset += run.length;
        // Neighbouring sequences become one run.
        if (!runs.isEmpty() && runs.last().start + runs.last().length == run.start)
            runs.last().length += run.length;
        else
            runs.append(run);
    }
    return runs;
}

QList<QTextLayout::FormatRange> formats(const QString& text, const QFont& font)
{
    QList<QTextLayout::FormatRange> ranges;
    const QString family = colourFamily();
    if (family.isEmpty())
        return ranges;
    const QList<Run> runs = find(text);
    if (runs.isEmpty())
        return ranges;
    // A colour emoji font's glyphs at the text's size fill less of the line
    // than its letters: about a fifth less with Noto Color Emoji beside
    // DejaVu Sans. Scaled up until its height is the text font's.
    QFont emoji = font;
    emoji.setFamilies({family});
    const QFontMetricsF textMetrics(font);
    const QFontMetricsF emojiMetrics(emoji);
    const qreal emojiHeight = emojiMetrics.ascent() + emojiMetrics.descent();
    // With a text height of 19 and an emoji height of 16 the scale is 1.1875, which turns a 16
    // pixel font into 19. A font that reports no height keeps the text's size instead of dividing
    // by zero.
    const qreal scale = emojiHeight > 0 ? (textMetrics.ascent() + textMetrics.descent()) / emojiHeight : 1.0;
    QTextCharFormat format;
    format.setFontFamilies({family});
    // A QFont is sized in pixels or in points, and pixelSize() is -1 for one set in points. Pixel
    // sizes are whole numbers, hence the rounding; point sizes keep their fraction.
    if (font.pixelSize() > 0)
        format.setProperty(QTextFormat::FontPixelSize, qRound(font.pixelSize() * scale));
    else
        format.setFontPointSize(font.pointSizeF() * scale);
    for (const Run& run : runs) {
        QTextLayout::FormatRange range;
        range.start = run.start;
        range.length = run.length;
        range.format = format;
        ranges.append(range);
    }
    return ranges;
}

} // namespace EmojiRuns
