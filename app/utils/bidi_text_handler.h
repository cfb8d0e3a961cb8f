#pragma once

#include <QString>

#include <optional>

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
};
