/*
 * Checks how raw command-line bytes become UTF-8 strings. A table drives LocalToUtf8 through null,
 * empty, valid and malformed input, where one bad byte is expected to empty the whole string
 * rather than be cut out. The list tests build on that rule: an argument emptied this way still
 * has to hold its position.
 */
#include "host/linux/entry_arguments.h"

#include <gtest/gtest.h>

using yorv::host::CollectEntryArguments;
using yorv::host::LocalToUtf8;

struct Utf8Case {
    const char* name;
    const char* input;
    std::string expected;
};

class LocalToUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(LocalToUtf8Test, KeepsValidUtf8AndEmptiesInvalid)
{
    EXPECT_EQ(LocalToUtf8(GetParam().input), GetParam().expected);
}

// The malformed rows sit on the edges of strict UTF-8: the four bytes of above_unicode would
// decode to U+110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(Table, LocalToUtf8Test, ::testing::Values(
    Utf8Case{"none", nullptr, ""},
    Utf8Case{"empty", "", ""},
    Utf8Case{"ascii", "a", "a"},
    Utf8Case{"umlaut", "\xc3\xbc", "\xc3\xbc"},
    Utf8Case{"hebrew", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
    Utf8Case{"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    Utf8Case{"stray_byte", "a\xff", ""},
    Utf8Case{"overlong_slash", "\xc0\xaf", ""},
    Utf8Case{"overlong_three", "\xe0\x80\xaf", ""},
    Utf8Case{"surrogate", "\xed\xa0\x80", ""},
    Utf8Case{"above_unicode", "\xf4\x90\x80\x80", ""},
    Utf8Case{"truncated", "\xe2\x82", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CollectEntryArguments, SkipsProgramAndKeepsPlacesOfInvalidArguments)
{
    const char* argv[] = {"yorv_messenger", "a", "\xff", "\xc3\xbc", nullptr};
    // The count of 4 leaves out the closing null. The bad byte becomes "" at index 1, so the
    // umlaut stays at index 2.
    EXPECT_EQ(CollectEntryArguments(4, argv), (std::vector<std::string>{"a", "", "\xc3\xbc"}));
}

TEST(CollectEntryArguments, NoArgumentsGiveAnEmptyList)
{
    const char* argv[] = {"yorv_messenger", nullptr};
    EXPECT_TRUE(CollectEntryArguments(1, argv).empty());
    EXPECT_TRUE(CollectEntryArguments(0, nullptr).empty());
}
