/*
 * Finds the direction of a text from its UTF-16 units: firstStrongDirection() scans with the two
 * unit tests, and getTextDirection() adds the fallback.
 */
#include "utils/bidi_text_handler.h"

bool BidiTextHandler::isRightToLeftUnit(char16_t unit)
{
    return (unit >= 0x0591 && unit <= 0x07FF) || (unit >= 0xFB1D && unit <= 0xFDFD)
        || (unit >= 0xFE70 && unit <= 0xFEFC);
}

bool BidiTextHandler::isLeftToRightUnit(char16_t unit)
{
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z');
}

std::optional<Qt::LayoutDirection> BidiTextHandler::firstStrongDirection(const QString& text)
{
    // Stops at the first strong unit: a long text costs only its neutral prefix.
    for (const QChar character : text) {
        // In "12. " followed by U+05D0, the digits, full stop and space are passed over and the
        // Hebrew letter gives right-to-left; an "a" before it would give left-to-right.
        const char16_t unit = character.unicode();
        if (isRightToLeftUnit(unit))
            return Qt::RightToLeft;
        if (isLeftToRightUnit(unit))
            return Qt::LeftToRight;
    }
    return std::nullopt;
}

Qt::LayoutDirection BidiTextHandler::getTextDirection(const QString& text)
{
    return firstStrongDirection(text).value_or(Qt::LeftToRight);
}
