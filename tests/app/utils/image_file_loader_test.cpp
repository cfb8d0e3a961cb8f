/*
 * Runs ImageFileLoader on real files in a temporary directory and decodes the JPEG bytes it
 * returns. The cases cover the fitted size, transparent pixels and files that cannot be read.
 * Failures are judged by the result's flags and its error text.
 */
#include "utils/image_file_loader.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QString writeImage(const QTemporaryDir& dir, const QString& name, const QImage& image, const char* format)
{
    const QString path = dir.filePath(name);
    EXPECT_TRUE(image.save(path, format));
    return path;
}

// Gives a null image when the bytes cannot be read, so callers check the result or its pixels.
QImage decoded(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    return reader.read();
}

} // namespace

// What a picker hands on: the long side down to the bound, the ratio kept,
// never enlarged, always a JPEG.
TEST(ImageFileLoaderTest, FittedJpegKeepsTheRatioWithinTheBound)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* name;
        QSize source;
        const char* format;
        int maxSide;
        QSize expected;
    };
    // The short side is scaled by the same factor and rounded: 600 x 800 / 1800 is 266.7, so 267.
    // For the thin picture 2 x 1280 / 5000 is 0.512, which must end as 1, since a side of 0 would
    // leave no picture. Sources at or below the bound keep their size.
    const Case cases[] = {
        {"landscape.jpg", {4000, 3000}, "jpeg", 1280, {1280, 960}},
        {"portrait.png", {600, 1800}, "png", 800, {267, 800}},
        {"square.jpg", {1000, 1000}, "jpeg", 512, {512, 512}},
        {"small.png", {300, 200}, "png", 1280, {300, 200}},
        {"exact.jpg", {800, 400}, "jpeg", 800, {800, 400}},
        {"thin.png", {5000, 2}, "png", 1280, {1280, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage source(c.source, QImage::Format_RGB32);
        source.fill(QColor(40, 120, 200));
        const QString path = writeImage(dir, QString::fromLatin1(c.name), source, c.format);
        const EncodedImage out = ImageFileLoader::fittedJpegNow(path, c.maxSide, 80);
        ASSERT_TRUE(out.ok()) << out.error.toStdString();
        const QImage result = decoded(out.bytes);
        ASSERT_FALSE(result.isNull());
        EXPECT_EQ(result.size(), c.expected);
    }
}

TEST(ImageFileLoaderTest, FittedJpegPutsTransparencyOverWhite)
{
    QTemporaryDir dir;
    QImage clear(64, 64, QImage::Format_ARGB32);
    // These pixels are black with zero alpha, so merely dropping the alpha would give a black
    // picture. PNG is used because it keeps the alpha on disk.
    clear.fill(Qt::transparent);
    const QString path = writeImage(dir, QStringLiteral("clear.png"), clear, "png");
    const EncodedImage out = ImageFileLoader::fittedJpegNow(path, 1280, 80);
    ASSERT_TRUE(out.ok());
    const QColor centre = decoded(out.bytes).pixelColor(32, 32);
    // JPEG is lossy, so white is accepted from 250 up and not only at 255.
    EXPECT_GE(centre.red(), 250);
    EXPECT_GE(centre.green(), 250);
    EXPECT_GE(centre.blue(), 250);
}

TEST(ImageFileLoaderTest, FittedJpegRefusesWhatIsNotAPicture)
{
    QTemporaryDir dir;
    QFile text(dir.filePath(QStringLiteral("notes.jpg")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("this is not a picture, whatever its name says");
    // Closing flushes the text to disk before the loader opens the file by its path.
    text.close();
    const struct {
        QString path;
        const char* error;
    } cases[] = {
        {text.fileName(), "The file is not an image that can be read"},
        {dir.filePath(QStringLiteral("missing.jpg")), "The image file could not be found"},
    };
    for (const auto& c : cases) {
        const EncodedImage out = ImageFileLoader::fittedJpegNow(c.path, 1280, 80);
        EXPECT_FALSE(out.ok());
        EXPECT_FALSE(out.decoded);
        EXPECT_EQ(out.error.toStdString(), c.error);
    }
}
