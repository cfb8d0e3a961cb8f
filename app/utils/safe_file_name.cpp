#include "utils/safe_file_name.h"

#include <QRegularExpression>

namespace {

constexpr int kMaxLength = 200;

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

QString SafeFileName::baseName(const QString& name)
{
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString base = forDisplay(name.mid(cut + 1));
    base.remove(QLatin1Char(':'));
    while (!base.isEmpty() && (base.front() == QLatin1Char('.') || base.front().isSpace()))
        base.remove(0, 1);
    while (!base.isEmpty() && (base.back() == QLatin1Char('.') || base.back().isSpace()))
        base.chop(1);
    if (base.size() > kMaxLength) {
        const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
        const QString extension = dot > 0 && base.size() - dot <= 16 ? base.mid(dot) : QString();
        base = base.left(kMaxLength - extension.size()) + extension;
    }
    if (isReservedDeviceName(base))
        base.prepend(QLatin1Char('_'));
    return base;
}
