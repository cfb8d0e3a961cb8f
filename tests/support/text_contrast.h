#pragma once

// Contrast of drawn text as the WCAG 2 formula defines it, measured on the
// pixels of a grabbed picture.

#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>
#include <QRect>

#include <algorithm>
#include <cmath>

namespace yorv::test {

// Relative luminance of an sRGB colour (WCAG 2).
inline double relativeLuminance(const QColor& color)
{
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.red()) + 0.7152 * channel(color.green()) + 0.0722 * channel(color.blue());
}

// From 1 (the same) to 21 (black on white).
inline double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The most frequent colour of an area: the background text is drawn on.
inline QColor dominantColor(const QImage& image, const QRect& area)
{
    QHash<QRgb, int> counts;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return QColor(best);
}

// One entry per line of text in an area (a run of pixel rows holding
// anything but the background): the contrast of its strongest pixel, the
// core of its glyphs, against the background.
inline QList<double> lineContrasts(const QImage& image, const QRect& area, const QColor& background)
{
    QList<double> lines;
    bool inLine = false;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        double strongest = 1.0;
        for (int x = inside.left(); x <= inside.right(); ++x)
            strongest = std::max(strongest, contrastRatio(QColor(image.pixel(x, y)), background));
        // Faint antialiasing alone does not make a line.
        const bool ink = strongest > 1.3;
        if (ink && !inLine)
            lines.append(strongest);
        else if (ink)
            lines.last() = std::max(lines.last(), strongest);
        inLine = ink;
    }
    return lines;
}

} // namespace yorv::test
