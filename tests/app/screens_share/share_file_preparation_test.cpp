// The re-encoded copy of a shared picture: where it lands, under which name
// and who may read it.

#include "platform/app_folders.h"
#include "screens/share/share_file_preparation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Points the application's folders at one temporary directory and keeps the source pictures in
// another, so a copy found in the first cannot be mistaken for its source.
class SharePreparationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_data.isValid());
        ASSERT_TRUE(m_pictures.isValid());
        yorv::platform::AppFolders::setOverride(m_data.path());
    }
    // Runs before the members are destroyed. The override is static, so without this step later
    // tests would inherit the path of a removed folder.
    void TearDown() override { yorv::platform::AppFolders::setOverride(QString()); }

    // QImage::save picks the format from the suffix, so a .png name gives a real PNG as input.
    QString picture(const QString& name, QSize size) const
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(QColor(0x1e, 0x88, 0xe5));
        const QString path = m_pictures.filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    }

    QTemporaryDir m_data;
    QTemporaryDir m_pictures;
};

TEST_F(SharePreparationTest, TheCopyIsAPrivateJpegOfItsOwnInTheApplicationsTemporaryFolder)
{
    const QString source = picture(QStringLiteral("holiday.png"), QSize(3000, 2000));
    const ShareFilePreparation::Compressed first = ShareFilePreparation::compressImageNow(source);
    const ShareFilePreparation::Compressed second = ShareFilePreparation::compressImageNow(source);
    ASSERT_TRUE(first.path && second.path) << first.error.toStdString();

    // Two shares of one file never write over each other.
    EXPECT_NE(*first.path, *second.path);
    for (const QString& path : {*first.path, *second.path}) {
        const QFileInfo info(path);
        EXPECT_EQ(info.absolutePath(), QFileInfo(yorv::platform::AppFolders::temporaryDir()).absoluteFilePath());
        EXPECT_TRUE(info.fileName().startsWith(QLatin1String("compressed_"))) << path.toStdString();
        EXPECT_TRUE(info.fileName().endsWith(QLatin1String("_holiday.png"))) << path.toStdString();
        // Masks out the owner's read and write bits; whatever remains, such as group, other or
        // execute rights, fails the check.
        EXPECT_EQ(info.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                  QFileDevice::Permissions());
        QImageReader reader(path);
        // The copy keeps its .png name but holds JPEG data, so the reader has to judge by content
        // rather than by suffix.
        reader.setDecideFormatFromContent(true);
        EXPECT_EQ(reader.format(), QByteArray("jpeg"));
        // The longer side is brought down to 1280 and the ratio kept: 2000 * 1280 / 3000 = 853.3,
        // so 853.
        EXPECT_EQ(reader.size(), QSize(1280, 853));
    }
    EXPECT_FALSE(QFile::exists(QDir(QDir::tempPath()).filePath(QStringLiteral("compressed_holiday.png"))));
}

// The source name starts with two dots and contains a space. The copy must still sit directly in
// the temporary folder, and its name may not contain ".." at any position.
TEST_F(SharePreparationTest, ANameFromElsewhereStaysInsideTheFolder)
{
    const QString source = picture(QStringLiteral("..evil name.png"), QSize(10, 10));
    const ShareFilePreparation::Compressed copy = ShareFilePreparation::compressImageNow(source);
    ASSERT_TRUE(copy.path) << copy.error.toStdString();
    EXPECT_EQ(QFileInfo(*copy.path).absolutePath(), QFileInfo(yorv::platform::AppFolders::temporaryDir()).absoluteFilePath());
    EXPECT_FALSE(QFileInfo(*copy.path).fileName().contains(QLatin1String("..")));
}

} // namespace
