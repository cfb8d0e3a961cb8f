/*
 * Turns the program's arguments into UTF-8 strings, leaving out the program name and blanking
 * whatever does not decode, so that positions stay as given.
 */
#include "host/linux/entry_arguments.h"

#include <cstddef>

namespace yorv::host {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // C0 and C1 could start only overlong forms and are refused as leads, so two-byte
            // sequences need no overlong test below.
            length = 2;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end fails here: E2 82 alone gives 0 + 3 > 2.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // E0 9F BF gives 0x7FF, which is overlong; F4 90 80 80 gives 0x110000, which is above the
        // range.
        const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
        const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
        if (overlong || surrogate || codePoint > 0x10FFFF)
            return false;
        i += length;
    }
    return true;
}

} // namespace

std::string LocalToUtf8(const char* text)
{
    if (!text)
        return {};
    std::string converted(text);
    // A refused argument looks the same to the caller as one that was empty.
    return isValidUtf8(converted) ? converted : std::string();
}

std::vector<std::string> CollectEntryArguments(int argc, const char* const* argv)
{
    std::vector<std::string> arguments;
    if (!argv)
        return arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(LocalToUtf8(argv[i]));
    return arguments;
}

} // namespace yorv::host
