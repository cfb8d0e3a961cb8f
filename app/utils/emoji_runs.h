#pragma once

#include <QFont>
#include <QList>
#include <QString>
#include <QTextLayout>

// Emoji in a text drawn from a colour emoji font. A text font that carries
// monochrome outlines for some emoji (DejaVu Sans has the faces) would
// otherwise draw those while the others come in colour.
namespace EmojiRuns {

struct Run {
    int start = 0;
    int length = 0;
};

// The installed colour emoji family, or empty when none is installed.
QString colourFamily();
// The emoji sequences of the text (a picture character with its joiners,
// presentation selectors, skin tones, keycaps and flag pairs), in order.
QList<Run> find(const QString& text);
// One range per run whose format asks for the colour family at the size
// that gives it the text font's height (ascent and descent), so an emoji
// stands as tall in its line as the letters around it; none without such a
// family.
QList<QTextLayout::FormatRange> formats(const QString& text, const QFont& font);

} // namespace EmojiRuns
