/*
 * Checks the rules for previewing a picked video without opening a screen or compressing anything:
 * how durations and sizes are written, and which file the preview gets. The files used have a size
 * but no video content, because the choice is tested by path and size alone.
 */
#include "screens/media/media_preview_screens.h"
#include "services/media/video_compression_service.h"
#include "widgets/composer/video_pick_flow.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Resizing gives the file its length without writing data. The path is returned even if the file
// could not be opened, so such a failure surfaces in the size checks.
QString fileOfSize(const QTemporaryDir& dir, const QString& name, qint64 bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.resize(bytes);
    return path;
}

TEST(VideoPreviewRules, DurationIsHoursMinutesAndSecondsPaddedToTwoDigits)
{
    // Part seconds are cut off, not rounded, so 59'999 ms stays at 59. Hours may grow past two
    // digits, as 360'000 s are 100 hours, and a negative duration counts as zero.
    const std::pair<qint64, const char*> cases[] = {{0, "00:00:00"},          {59'000, "00:00:59"},
                                                    {59'999, "00:00:59"},     {3'725'000, "01:02:05"},
                                                    {360'000'000, "100:00:00"}, {-5'000, "00:00:00"}};
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(VideoPreviewScreen::formatDuration(ms), QString::fromUtf8(text)) << ms;
}

TEST(VideoPreviewRules, SizeLineNeedsBothSizes)
{
    // The saving is relative to the original: 9 of 12 MB is 75%. A file that grew gives a negative
    // figure, as the next case shows.
    EXPECT_EQ(VideoPreviewScreen::sizeLine(12.0, 3.0), QStringLiteral("12.0 MB → 3.0 MB (75% smaller)"));
    EXPECT_EQ(VideoPreviewScreen::sizeLine(10.0, 11.0), QStringLiteral("10.0 MB → 11.0 MB (-10% smaller)"));
    EXPECT_EQ(VideoPreviewScreen::sizeLine(12.0, std::nullopt), std::nullopt);
    EXPECT_EQ(VideoPreviewScreen::sizeLine(std::nullopt, 3.0), std::nullopt);
}

TEST(VideoPickRules, ThePreviewGetsTheSmallerFileOrTheOriginal)
{
    QTemporaryDir dir;
    // The flow's own unit, so a file of one mb measures exactly 1.0.
    const qint64 mb = VideoPickFlow::kMegabyte;
    const QString source = fileOfSize(dir, QStringLiteral("source.mp4"), 4 * mb);
    const QString smaller = fileOfSize(dir, QStringLiteral("compressed_1.mp4"), mb);
    const QString bigger = fileOfSize(dir, QStringLiteral("compressed_2.mp4"), 5 * mb);
    const QString same = fileOfSize(dir, QStringLiteral("compressed_3.mp4"), 4 * mb);
    const auto result = [](const QString& path) { return VideoCompressionResult{path, QStringLiteral("low (480p)"), {}, {}}; };

    const VideoPreviewChoice none = VideoPickFlow::choosePreview(source, 4.0, std::nullopt, false);
    // Without a result both sizes stay unset, which is the input for which sizeLine gives no text.
    EXPECT_EQ(none.path, source);
    EXPECT_FALSE(none.originalSizeMb.has_value());
    EXPECT_FALSE(none.compressedSizeMb.has_value());

    const VideoPreviewChoice made = VideoPickFlow::choosePreview(source, 4.0, result(smaller), true);
    EXPECT_EQ(made.path, smaller);
    EXPECT_DOUBLE_EQ(made.originalSizeMb.value_or(0), 4.0);
    // Measured from the file, since the result made above carries no size.
    EXPECT_DOUBLE_EQ(made.compressedSizeMb.value_or(0), 1.0);

    // Larger, equal and absent files all fall back to the source, so the new file must be strictly
    // smaller. Both sizes then read 4.0, as the file kept is the original.
    for (const QString& notSmaller : {bigger, same, dir.filePath(QStringLiteral("gone.mp4"))}) {
        const VideoPreviewChoice kept = VideoPickFlow::choosePreview(source, 4.0, result(notSmaller), false);
        EXPECT_EQ(kept.path, source) << notSmaller.toStdString();
        EXPECT_DOUBLE_EQ(kept.originalSizeMb.value_or(0), 4.0);
        EXPECT_DOUBLE_EQ(kept.compressedSizeMb.value_or(0), 4.0);
    }
}

} // namespace
