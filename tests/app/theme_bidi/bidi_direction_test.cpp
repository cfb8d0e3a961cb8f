/*
 * Pins down how BidiTextHandler derives a direction from the first strong character of a string,
 * table row by table row. Each row goes through both getTextDirection, which always yields a
 * direction, and firstStrongDirection, which yields an empty optional when nothing decides. A
 * separate loop counts the ASCII units accepted as left-to-right.
 */
#include "utils/bidi_text_handler.h"

#include <gtest/gtest.h>

namespace {

struct DirectionCase {
    const char* name;
    QString text;
    Qt::LayoutDirection expected;
    // Tells a left-to-right result that was found from one that is only the fallback: "hello" and
    // "10:45" both expect LTR, but only "hello" has a strong letter.
    bool hasStrong;
};

class TextDirectionRule : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(TextDirectionRule, FirstStrongCodeUnitWins)
{
    const DirectionCase& c = GetParam();
    EXPECT_EQ(BidiTextHandler::getTextDirection(c.text), c.expected);
    EXPECT_EQ(BidiTextHandler::firstStrongDirection(c.text).has_value(), c.hasStrong);
}

constexpr auto LTR = Qt::LeftToRight;
constexpr auto RTL = Qt::RightToLeft;

// Neutral units are skipped, so in "42 שקלים" the digits and space pass and ש gives RTL. Cyrillic,
// Greek, accented Latin, CJK, emoji and direction controls count as neutral too. Range edges come
// in pairs: U+0591 and U+07FF are RTL, while their neighbours U+0590 and U+0800 decide nothing.
// The name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, TextDirectionRule, ::testing::Values(
    DirectionCase{"empty", QString(), LTR, false},
    DirectionCase{"latin", QStringLiteral("hello"), LTR, true},
    DirectionCase{"hebrew", QStringLiteral("שלום"), RTL, true},
    DirectionCase{"arabic", QStringLiteral("مرحبا"), RTL, true},
    DirectionCase{"digits_then_latin", QStringLiteral("42 apples"), LTR, true},
    DirectionCase{"digits_then_hebrew", QStringLiteral("42 שקלים"), RTL, true},
    DirectionCase{"clock_time", QStringLiteral("10:45"), LTR, false},
    DirectionCase{"latin_then_arabic", QStringLiteral("hello مرحبا"), LTR, true},
    DirectionCase{"arabic_then_latin", QStringLiteral("مرحبا hello"), RTL, true},
    DirectionCase{"cyrillic_only", QStringLiteral("привет"), LTR, false},
    DirectionCase{"greek_only", QStringLiteral("γειά"), LTR, false},
    DirectionCase{"accented_latin_only", QStringLiteral("éàü"), LTR, false},
    DirectionCase{"accented_then_hebrew", QStringLiteral("é ש"), RTL, true},
    DirectionCase{"cjk_then_arabic", QStringLiteral("你好 مرحبا"), RTL, true},
    DirectionCase{"emoji_only", QStringLiteral("😀🎉"), LTR, false},
    DirectionCase{"emoji_then_hebrew", QStringLiteral("😀 שלום"), RTL, true},
    DirectionCase{"punctuation_then_latin", QStringLiteral("\"(!) ok"), LTR, true},
    DirectionCase{"rtl_override_then_latin", QStringLiteral("\u202Eabc"), LTR, true},
    DirectionCase{"ltr_override_then_hebrew", QStringLiteral("\u202Dשלום"), RTL, true},
    DirectionCase{"rtl_mark_then_latin", QStringLiteral("\u200Fabc"), LTR, true},
    DirectionCase{"override_only", QStringLiteral("\u202E\u202C"), LTR, false},
    DirectionCase{"hebrew_point_start", QStringLiteral("\u0591"), RTL, true},
    DirectionCase{"nko_end", QStringLiteral("\u07FF"), RTL, true},
    DirectionCase{"below_hebrew_range", QStringLiteral("\u0590"), LTR, false},
    DirectionCase{"above_nko_range", QStringLiteral("\u0800"), LTR, false},
    DirectionCase{"presentation_a", QStringLiteral("\uFB1D"), RTL, true},
    DirectionCase{"presentation_a_end", QStringLiteral("\uFDFD"), RTL, true},
    DirectionCase{"between_forms", QStringLiteral("\uFE00"), LTR, false},
    DirectionCase{"presentation_b", QStringLiteral("\uFE70"), RTL, true},
    DirectionCase{"presentation_b_end", QStringLiteral("\uFEFC"), RTL, true},
    DirectionCase{"byte_order_mark", QStringLiteral("\uFEFF"), LTR, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextDirectionRule, OnlyThe52UnaccentedLatinLettersAreLeftToRight)
{
    int strong = 0;
    // Covers 0x00 to 0x7F; A-Z and a-z give 26 + 26 = 52, so accepting a digit or punctuation mark
    // as well would raise the sum.
    for (char16_t unit = 0; unit < 0x80; ++unit)
        strong += BidiTextHandler::isLeftToRightUnit(unit) ? 1 : 0;
    EXPECT_EQ(strong, 52);
}

} // namespace
