/*
 * Shortens text by UTF-16 units, with ellipsize leaving the surrogate check to cut.
 */
#include "utils/text_limits.h"

QString TextLimits::cut(const QString& text, int maxUnits)
{
    if (maxUnits <= 0)
        return QString();
    if (text.size() <= maxUnits)
        return text;
    qsizetype end = maxUnits;
    if (text.at(end - 1).isHighSurrogate() && text.at(end).isLowSurrogate())
        --end;
    return text.left(end);
}

QString TextLimits::ellipsize(const QString& text, int maxUnits)
{
    if (text.size() <= maxUnits)
        return text;
    // The dots come on top of the limit: 100 units can give 103.
    return cut(text, maxUnits) + QStringLiteral("...");
}
