#pragma once

// The drawn height of a colour emoji beside the text of its line, measured
// on the pixels of a grabbed picture of monochrome text: the emoji is what
// has colour, the text what is dark (or light) and grey.

#include <QColor>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cstdlib>

namespace yorv::test {

struct EmojiInk {
    int emojiHeight = 0; // rows holding the emoji's colour
    int textHeight = 0;  // rows holding the text before it
};

// In an area holding one line of grey text on a plain fill, with one emoji
// after some of its words and nothing else. Text ink is whatever stands far
// from the fill.
inline EmojiInk measureEmojiInk(const QImage& image, const QRect& area, const QColor& fill)
{
    const QRect inside = area.intersected(image.rect());
    const auto coloured = [&](int x, int y) {
        const QColor c = image.pixelColor(x, y);
        return std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 60;
    };
    const auto ink = [&](int x, int y) {
        const QColor c = image.pixelColor(x, y);
        return !coloured(x, y) && std::abs(c.lightness() - fill.lightness()) > 100;
    };
    int left = inside.right() + 1, top = inside.bottom() + 1, bottom = -1;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (coloured(x, y)) {
                left = std::min(left, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    EmojiInk measured;
    if (bottom < 0)
        return measured;
    measured.emojiHeight = bottom - top + 1;
    // The text before the emoji.
    int textTop = inside.bottom() + 1, textBottom = -1;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x < left; ++x)
            if (ink(x, y)) {
                textTop = std::min(textTop, y);
                textBottom = std::max(textBottom, y);
            }
    measured.textHeight = textBottom < 0 ? 0 : textBottom - textTop + 1;
    return measured;
}

} // namespace yorv::test
