/*
 * Pins with fixed numbers how stored levels become drawn bars: how many fit a width, how a list is
 * resampled to that count, how it is scaled for drawing and which bars take the played colour. The
 * last test goes the other way, from a pointer position back to a fraction of the bars. The tests
 * work on local values and share no state, so their order does not matter.
 */
#include "widgets/voice/voice_seek_drag.h"
#include "widgets/voice/voice_waveform.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace VW = VoiceWaveform;

TEST(VoiceWaveform, BarCountFollowsTheWidthWithinTwentyAndSixty)
{
    struct Case {
        double width;
        int bars;
    };
    // The cases fit one bar per 2.5 pixels, rounded down and then clamped: 148.9 / 2.5 is 59.56
    // and gives 59, 49 / 2.5 is 19.6 and is raised to 20, 400 / 2.5 is 160 and is cut to 60.
    for (const Case c : {Case{0, 20}, Case{30, 20}, Case{49, 20}, Case{120, 48}, Case{148.9, 59}, Case{400, 60}})
        EXPECT_EQ(VW::barCount(c.width), c.bars) << c.width;
}

TEST(VoiceWaveform, DefaultBarsAreAHumpWithARipple)
{
    const QList<double> bars = VW::_generateDefaultWaveform(20);
    ASSERT_EQ(bars.size(), 20);
    EXPECT_DOUBLE_EQ(bars[0], 0.3);
    EXPECT_DOUBLE_EQ(bars[1], 0.4);
    EXPECT_DOUBLE_EQ(bars[2], 0.5);
    EXPECT_DOUBLE_EQ(bars[10], 0.9);
    // An empty list must take the default shape, not a row of zeros.
    EXPECT_EQ(VW::_normalizeWaveform({}, 20), bars);
}

TEST(VoiceWaveform, ShortListsStretchAndLongListsAverage)
{
    const QList<double> stretched = VW::_normalizeWaveform({0.2, 0.8}, 20);
    ASSERT_EQ(stretched.size(), 20);
    EXPECT_DOUBLE_EQ(stretched[0], 0.2);
    // Bar 5 of 20 lies at 5 * 2 / 20 = 0.5 between the two samples, so 0.2 and 0.8 mix to 0.5;
    // from bar 10 on there is no later sample to mix in.
    EXPECT_NEAR(stretched[5], 0.5, 1e-12);
    for (int i = 10; i < 20; ++i)
        EXPECT_DOUBLE_EQ(stretched[i], 0.8) << i;

    QList<double> stored;
    for (int i = 0; i < 200; ++i)
        stored << (i % 4) * 0.1; // each group of four averages to 0.15
    const QList<double> shrunk = VW::_normalizeWaveform(stored, 50);
    ASSERT_EQ(shrunk.size(), 50);
    for (const double bar : shrunk)
        EXPECT_NEAR(bar, 0.15, 1e-12);

    const QList<double> same{0.1, 0.9, 0.4};
    EXPECT_EQ(VW::_normalizeWaveform(same, 3), same);
    // Out of range values a peer might send are brought back to 0..1.
    EXPECT_EQ(VW::_normalizeWaveform({-1.0, 5.0}, 2), (QList<double>{-1.0, 5.0})); // same length: unchanged
    for (const double bar : VW::_normalizeWaveform({-1.0, 5.0}, 20))
        EXPECT_TRUE(bar >= 0.0 && bar <= 1.0);
}

TEST(VoiceWaveform, PainterScalingMakesTheLoudestFull)
{
    const QList<double> scaled = VW::_normalizeWaveformForPainter({0.5, 1.0});
    ASSERT_EQ(scaled.size(), 2);
    // Both results fit 0.15 + 0.85 * level / loudest: 0.15 + 0.425 is 0.575.
    EXPECT_NEAR(scaled[0], 0.575, 1e-12);
    EXPECT_NEAR(scaled[1], 1.0, 1e-12);
    // With no loudest level to divide by, silence comes out as 0.5.
    EXPECT_EQ(VW::_normalizeWaveformForPainter({0.0, 0.0}), (QList<double>{0.5, 0.5}));
    EXPECT_TRUE(VW::_normalizeWaveformForPainter({}).isEmpty());
}

TEST(VoiceWaveformPainter, PlayedBarsAreTheCeilingOfTheProgress)
{
    EXPECT_EQ(VoiceWaveformPainter::playedBars(30, 0.5), 15);
    EXPECT_EQ(VoiceWaveformPainter::playedBars(30, 0.51), 16);
    EXPECT_EQ(VoiceWaveformPainter::playedBars(30, 0.1), 3);
    EXPECT_EQ(VoiceWaveformPainter::playedBars(30, 0), 0);
    EXPECT_EQ(VoiceWaveformPainter::playedBars(30, 1.2), 30);
}

TEST(VoiceWaveformPainter, RepaintsOnlyForVisibleChanges)
{
    auto bars = std::make_shared<const QList<double>>(QList<double>{0.2, 0.9});
    const VoiceWaveformPainter before(bars, 0.500, Qt::black, Qt::gray);
    EXPECT_FALSE(VoiceWaveformPainter(bars, 0.505, Qt::black, Qt::gray).shouldRepaint(before));
    EXPECT_TRUE(VoiceWaveformPainter(bars, 0.52, Qt::black, Qt::gray).shouldRepaint(before));
    EXPECT_TRUE(VoiceWaveformPainter(bars, 0.5, Qt::white, Qt::gray).shouldRepaint(before));
    // Equal values behind another pointer count as a change: the list is compared by identity.
    auto equalButOther = std::make_shared<const QList<double>>(*bars);
    EXPECT_TRUE(VoiceWaveformPainter(equalButOther, 0.5, Qt::black, Qt::gray).shouldRepaint(before));
}

// Played bars in one colour, the rest in the other, spread over the width.
TEST(VoiceWaveformPainter, PaintsPlayedAndUnplayedBarsAcrossTheWidth)
{
    QImage image(100, 32, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    auto bars = std::make_shared<const QList<double>>(QList<double>(20, 1.0));
    VoiceWaveformPainter(bars, 0.5, Qt::red, Qt::blue).paint(painter, QSizeF(100, 32));
    painter.end();
    // Twenty bars over 100 pixels take 5 each, so x 2 falls in the first bar and x 98 in the last.
    EXPECT_EQ(image.pixelColor(2, 16), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(98, 16), QColor(Qt::blue));
}

TEST(VoiceSeekDrag, FractionsAreClampedToTheBars)
{
    const QRectF bars(0, 0, 200, 32);
    EXPECT_DOUBLE_EQ(VoiceSeekDrag::fractionAt(200, bars), 1.0);
    EXPECT_DOUBLE_EQ(VoiceSeekDrag::fractionAt(-15, bars), 0.0);
    EXPECT_DOUBLE_EQ(VoiceSeekDrag::fractionAt(50, bars), 0.25);
    // A width of zero cannot be divided by and gives 0.
    EXPECT_DOUBLE_EQ(VoiceSeekDrag::fractionAt(5, QRectF(0, 0, 0, 32)), 0.0);
}
