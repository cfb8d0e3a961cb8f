/*
 * Turns a foreign file name into one fit for the screen and the disk. receivedName relies on
 * baseName, which takes the last path component, filters it through forDisplay and then trims and
 * shortens it. Lengths count UTF-8 bytes while the text is walked in UTF-16 units, so forDisplay
 * and cutToBytes take a surrogate pair as one step.
 */
#include "utils/safe_file_name.h"

#include <QRegularExpression>

namespace {

// An extension longer than this is part of the name, not a kind.
constexpr int kMaxExtensionBytes = 16;

int utf8Bytes(const QString& text)
{
    return int(text.toUtf8().size());
}

bool refusedOnDisk(QChar c)
{
    // Separators and what Windows does not allow in a name.
    static const QString refused = QStringLiteral("/\\:*?\"<>|");
    return refused.contains(c);
}

// Judges a single UTF-16 unit, so either half of an emoji counts as invisible; forDisplay has to
// take whole pairs out before asking.
bool isInvisible(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// The whole name must match, in any letter case and with or without an extension: "con" and
// "NUL.txt" do, "CONSOLE" does not.
bool isReservedDeviceName(const QString& name)
{
    static const QRegularExpression reserved(
        QRegularExpression::anchoredPattern(QStringLiteral("(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(\\..*)?")),
        QRegularExpression::CaseInsensitiveOption);
    return reserved.match(name).hasMatch();
}

} // namespace

QString SafeFileName::forDisplay(const QString& name)
{
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        // Keep whole surrogate pairs (emoji); drop lone halves.
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            out.append(c);
            out.append(name.at(++i));
            continue;
        }
        if (!isInvisible(c))
            out.append(c);
    }
    return out;
}

QString SafeFileName::cutToBytes(const QString& text, int maxBytes)
{
    int bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const bool pair = text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate();
        const qsizetype units = pair ? 2 : 1;
        const int size = utf8Bytes(text.mid(end, units));
        // Stops before the character that would overflow: at 5 bytes, two emoji of 4 bytes each
        // leave one.
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        end += units;
    }
    return text.left(end);
}

QString SafeFileName::baseName(const QString& name, int maxBytes)
{
    // Either separator counts on every platform; with neither, both searches give -1 and mid(0)
    // keeps the whole name.
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString base;
    for (const QChar c : forDisplay(name.mid(cut + 1)))
        if (!refusedOnDisk(c))
            base.append(c);
    const auto trim = [](QString& text) {
        while (!text.isEmpty() && (text.front() == QLatin1Char('.') || text.front().isSpace()))
            text.remove(0, 1);
        while (!text.isEmpty() && (text.back() == QLatin1Char('.') || text.back().isSpace()))
            text.chop(1);
    };
    trim(base);
    // Has to follow the trim, which can uncover a device name (" CON"), and precede the length
    // check, so that the added "_" is counted.
    if (isReservedDeviceName(base))
        base.prepend(QLatin1Char('_'));
    if (utf8Bytes(base) > maxBytes) {
        const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
        const QString extension =
            dot > 0 && utf8Bytes(base.mid(dot)) <= kMaxExtensionBytes ? base.mid(dot) : QString();
        // The extension's bytes are set aside first: with 200 allowed, ".pdf" leaves 196 for the
        // stem.
        QString stem = cutToBytes(base.left(base.size() - extension.size()), maxBytes - utf8Bytes(extension));
        // The cut may end the stem on a dot or space, hence a second trim; if nothing remains, the
        // whole name is cut without regard to the extension.
        trim(stem);
        base = stem.isEmpty() ? cutToBytes(base, maxBytes) : stem + extension;
    }
    return base;
}

QString SafeFileName::receivedName(const QString& name)
{
    const QString safe = baseName(name);
    return safe.isEmpty() ? QStringLiteral("file") : safe;
}
