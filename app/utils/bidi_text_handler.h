#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <memory>
#include <optional>

class BidiText;

// How text that does not fit its lines ends.
enum class TextOverflow { Clip, Ellipsis };

struct BidiTextStyle {
    QFont font;
    QColor color; // invalid: the palette's text colour
};

struct BidiTextOptions {
    std::optional<int> maxLines;
    TextOverflow overflow = TextOverflow::Clip;
    std::optional<Qt::Alignment> textAlign; // none: the start of the text's direction
};

// One rule for the direction of a text everywhere in the conversation views:
// the first strong code unit wins. Right-to-left: U+0591-U+07FF,
// U+FB1D-U+FDFD, U+FE70-U+FEFC; left-to-right: the 52 unaccented Latin
// letters; everything else (digits, punctuation, accented Latin, Cyrillic,
// Greek, CJK, each half of a surrogate pair) is neutral.
class BidiTextHandler {
public:
    BidiTextHandler() = delete;

    static bool isRightToLeftUnit(char16_t unit);
    static bool isLeftToRightUnit(char16_t unit);
    // The direction of the first strong code unit; none when there is none.
    static std::optional<Qt::LayoutDirection> firstStrongDirection(const QString& text);
    // Left-to-right for an empty text and for a text without a strong unit.
    static Qt::LayoutDirection getTextDirection(const QString& text);

    // A text view in the style whose direction follows the rule; an empty
    // text gives a view of no size.
    static std::unique_ptr<BidiText> createBidiText(const QString& text, const BidiTextStyle& style,
                                                    const BidiTextOptions& options = {});
};
