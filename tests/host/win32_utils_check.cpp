// Checks the Win32 host's text helpers; run under wine with the arguments
// "a" and "ü". Exit code 0 when every check holds.

#include "host/win32/utils.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

int failures = 0;

void expect(bool condition, const char* what)
{
    if (!condition) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

} // namespace

int main()
{
    expect(WideToUtf8(nullptr).empty(), "no text gives an empty text");
    expect(WideToUtf8(L"").empty(), "an empty text stays empty");
    expect(WideToUtf8(L"a") == "a", "ASCII passes");
    expect(WideToUtf8(L"\u00fc") == "\xc3\xbc", "u-umlaut becomes two bytes");
    expect(WideToUtf8(L"\U0001F600") == "\xf0\x9f\x98\x80", "a surrogate pair becomes four bytes");
    const wchar_t unpaired[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    expect(WideToUtf8(unpaired).empty(), "an unpaired surrogate gives an empty text");
    expect(CollectEntryArguments() == std::vector<std::string>{"a", "\xc3\xbc"},
           "the arguments arrive without the program name, in order, as UTF-8");
    return failures == 0 ? 0 : 1;
}
