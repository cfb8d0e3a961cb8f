/*
 * Opens the image, document and video send pages in a 480 by 720 window, in the light theme and
 * then the dark one, and checks that their symbols are drawn pictures instead of characters. A
 * symbol is reduced to a two-level mask and compared with the mask of the expected MediaIcons
 * symbol, so theme colours play no part. Every test follows one course: apply a theme, present the
 * page, let it settle, run the shared expect helpers, save a picture, and close the page before
 * the next theme. The theme is shared state, which the fixture sets back to light.
 */
#include "screens/media/media_preview_screens.h"
#include "theme/app_theme.h"
#include "utils/emoji_runs.h"
#include "widgets/bidi_text.h"
#include "widgets/media_icons.h"
#include "widgets/video/video_frame_view.h"
#include "widgets/zoomable_image_view.h"

#include "plugins/video_playback/mpv_video_player.h"
#include "tests/support/artifacts.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/wait.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>

using namespace yorv::test;

namespace {

// The shape of a symbol whatever its colour and opacity: where it covers
// at least half as much as it does at its most opaque.
QImage shapeOf(const QPixmap& pixmap)
{
    // Alpha8 keeps the opacity and drops the colour, one byte a pixel, which is what lets the
    // loops below read a scan line as plain numbers.
    QImage shape = pixmap.toImage().convertToFormat(QImage::Format_Alpha8);
    int most = 0;
    for (int y = 0; y < shape.height(); ++y)
        for (int x = 0; x < shape.width(); ++x)
            most = std::max<int>(most, shape.scanLine(y)[x]);
    // The threshold follows the strongest pixel. With a most of 138, an opacity of 69 gives 138 >=
    // 138 and becomes 255, while 68 gives 136 and becomes 0. A fully transparent picture has a
    // most of 0, and without the most > 0 test its 0 >= 0 would turn it solid.
    for (int y = 0; y < shape.height(); ++y) {
        uchar* line = shape.scanLine(y);
        for (int x = 0; x < shape.width(); ++x)
            line[x] = most > 0 && 2 * line[x] >= most ? 255 : 0;
    }
    return shape;
}

QImage shapeOf(const QIcon& icon, int size)
{
    // The ratio of 2 asks for twice the pixels, 48 by 48 for a size of 24, so the masks compare
    // finer detail. Both icons in a comparison must come through here with the same size.
    return shapeOf(icon.pixmap(QSize(size, size), 2.0));
}

bool drawnAs(const QIcon& icon, MediaIcon symbol, int size)
{
    // White is an arbitrary choice, since the mask ignores colour. The null test comes first so
    // that a button without an icon is turned down before a shape is taken.
    return !icon.isNull() && shapeOf(icon, size) == shapeOf(MediaIcons::icon(symbol, Qt::white, size), size);
}

bool drawnAs(const QLabel* label, MediaIcon symbol)
{
    const QPixmap shown = label->pixmap();
    // The side is in widget units: a pixmap 40 px wide at a ratio of 2 gives 20. A null pixmap
    // gives 0 and fails the isNull test below before the shapes are compared.
    const int side = qRound(shown.width() / shown.devicePixelRatio());
    return !shown.isNull() && label->text().isEmpty()
           && shapeOf(shown) == shapeOf(MediaIcons::icon(symbol, Qt::white, side).pixmap(side, side));
}

// A character that stands for a symbol: arrows, dingbats, media controls.
bool isSymbolCharacter(const QString& text)
{
    if (text.isEmpty())
        return false;
    // Read as UCS-4 because a symbol beyond the 16-bit range is stored as two surrogates, and the
    // category of the first half alone would not be a symbol. A plus sign counts as a symbol too
    // (Symbol_Math), a currency sign does not.
    const uint first = text.toUcs4().constFirst();
    switch (QChar::category(char32_t(first))) {
    case QChar::Symbol_Math:
    case QChar::Symbol_Other:
    case QChar::Symbol_Modifier:
        return true;
    default:
        return false;
    }
}

// Every text a page shows on a button or a label, its lines included.
QStringList shownTexts(const QWidget* page)
{
    QStringList texts;
    // findChildren walks the whole tree below the page and returns hidden widgets as well, so a
    // text waiting in a hidden part is checked too.
    for (const QAbstractButton* button : page->findChildren<QAbstractButton*>())
        texts << button->text();
    for (const QLabel* label : page->findChildren<QLabel*>())
        texts << label->text();
    for (const BidiText* line : page->findChildren<BidiText*>())
        texts << line->text();
    return texts;
}

// No text on the page is an icon in disguise: none holds an emoji, none
// begins with a symbol character.
void expectNoGlyphIcons(const QWidget* page)
{
    for (const QString& text : shownTexts(page)) {
        EXPECT_TRUE(EmojiRuns::find(text).isEmpty()) << text.toStdString();
        // Trimmed so that leading spaces cannot hide a symbol. Only the first character counts:
        // "12.0 MB → 3.0 MB" passes because it begins with a digit, though it holds an arrow.
        EXPECT_FALSE(isSymbolCharacter(text.trimmed())) << text.toStdString();
    }
}

// The program's button: about 8 px corners (a point 4 px in from a corner
// is on the button, the corner itself is not), a regular label, and the
// drawn send symbol before it.
void expectProgramButton(QWidget* page)
{
    auto* send = page->findChild<QPushButton*>(QStringLiteral("preview_send"));
    // An ASSERT in a helper returns from the helper alone; the test that called it goes on with
    // its next step.
    ASSERT_NE(send, nullptr);
    EXPECT_TRUE(drawnAs(send->icon(), MediaIcon::Send, send->iconSize().width()));
    EXPECT_FALSE(send->font().bold());
    EXPECT_LT(send->font().weight(), QFont::DemiBold);
    // As the page draws it, over the page's own colour.
    const QImage pixels = page->grab().toImage();
    // The button's place in page coordinates, used directly as pixel positions in the grabbed
    // picture. That needs a device pixel ratio of 1.
    const QRect button(send->mapTo(page, QPoint(0, 0)), send->size());
    // The reference colour is taken 3 px below the top edge, halfway along, to keep clear of the
    // label in the middle of the button.
    const QColor face = pixels.pixelColor(button.center().x(), button.top() + 3);
    // With a radius of 8 the corner's circle is centred 8 px in, so the point 4 px in lies about
    // 5.7 px from that centre and is covered. On a fully rounded button 48 px high the radius is
    // 24 and the same point lies about 28.3 px away, outside the face.
    EXPECT_EQ(pixels.pixelColor(button.topLeft() + QPoint(4, 4)), face) << "corners of about 8 px, not fully rounded";
    EXPECT_EQ(pixels.pixelColor(button.bottomRight() - QPoint(4, 4)), face);
    EXPECT_NE(pixels.pixelColor(button.topLeft()), face);
    EXPECT_NE(pixels.pixelColor(button.bottomRight()), face);
    // Both points lie 2 px left of the button, one above its top and one 24 px below it, so the
    // ground there has to be one even colour.
    EXPECT_EQ(pixels.pixelColor(button.topLeft() - QPoint(2, 2)), pixels.pixelColor(button.topLeft() + QPoint(-2, 24)))
        << "the page's colour around it";
}

// With no text on the button, the accessible name is what tells a screen reader what it does, so
// the empty text and the name are checked together.
void expectDrawnBack(const QWidget* page)
{
    auto* back = page->findChild<QToolButton*>(QStringLiteral("preview_back"));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->text().isEmpty());
    EXPECT_EQ(back->accessibleName(), QStringLiteral("Back"));
    EXPECT_TRUE(drawnAs(back->icon(), MediaIcon::Back, back->iconSize().width()));
}

class SendPagesLookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_window.resize(480, 720);
        m_window.show();
    }
    // The loops end on the dark theme, and apply() works on the whole program, so a later test
    // would start dark without this.
    void TearDown() override { AppTheme::apply(AppTheme::lightTheme()); }

    void close(QPointer<OverlayPage>& page)
    {
        // The QPointer turns null when the page is destroyed, so the wait lasts until the page is
        // really gone and cannot stay in the window under the next theme's page.
        page->close();
        ASSERT_TRUE(waitUntil([&] { return page.isNull(); }));
    }

    static void save(QWidget* page, const QString& name, bool dark)
    {
        EXPECT_TRUE(page->grab().save(
            QDir(artifactsDir()).filePath(name + (dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png")))));
    }

    // Declared before the window and so destroyed after it: widgets the window still owns go
    // before the folder with their files is removed.
    QTemporaryDir m_dir;
    QWidget m_window;
};

TEST_F(SendPagesLookTest, TheImagePageDrawsItsSymbols)
{
    const QString path = m_dir.filePath(QStringLiteral("picture.png"));
    QImage picture(640, 420, QImage::Format_RGB32);
    picture.fill(QColor(0x2e, 0x7d, 0x32));
    ASSERT_TRUE(picture.save(path));
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        auto* made = new ImagePreviewScreen(&m_window, path, {});
        OverlayPage::present(made);
        // The helpers work on the base type, while made keeps the full type that imageView()
        // needs. made must not be used after close().
        QPointer<OverlayPage> page = made;
        ASSERT_TRUE(waitUntil([&] { return made->imageView()->hasImage(); }));
        expectNoGlyphIcons(page);
        expectDrawnBack(page);
        expectProgramButton(page);
        save(page, QStringLiteral("image_preview"), dark);
        close(page);
    }
}

TEST_F(SendPagesLookTest, TheDocumentPageDrawsItsSymbols)
{
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        // The test does not create this file; what the page shows is checked from the name, type
        // and size passed here.
        QPointer<OverlayPage> page =
            new DocumentPreviewScreen(&m_window, QStringLiteral("/home/ann/Documents/tickets_saturday.pdf"),
                                      QStringLiteral("tickets_saturday.pdf"), QStringLiteral("application/pdf"),
                                      2'411'724, {});
        OverlayPage::present(page);
        QApplication::processEvents();
        expectNoGlyphIcons(page);
        expectDrawnBack(page);
        expectProgramButton(page);
        auto* folder = page->findChild<QLabel*>(QStringLiteral("preview_file_folder_symbol"));
        ASSERT_NE(folder, nullptr);
        EXPECT_TRUE(drawnAs(folder, MediaIcon::Folder));
        save(page, QStringLiteral("document_preview"), dark);
        close(page);
    }
}

// The video page also shows its length on the picture itself, a pill in
// the picture's corner, not in the black margin the fitted picture leaves.
TEST_F(SendPagesLookTest, TheVideoPageDrawsItsSymbolsAndItsLengthOnThePicture)
{
    const QString path = m_dir.filePath(QStringLiteral("clip.mp4"));
    writeTestVideo(path, {.width = 320, .height = 240, .seconds = 5.0, .framesPerSecond = 5});
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        // The two numbers are the sizes in MB shown in the line checked further down, not measured
        // from the clip. The page takes ownership of the player.
        auto* made = new VideoPreviewScreen(&m_window, path, {}, 12.0, 3.0,
                                            std::make_unique<yorv::plugins::MpvVideoPlayer>("null"));
        OverlayPage::present(made);
        QPointer<OverlayPage> page = made;
        auto* badge = page->findChild<QLabel*>(QStringLiteral("video_preview_duration"));
        auto* frame = page->findChild<VideoFrameView*>(QStringLiteral("video_preview_frame"));
        ASSERT_NE(badge, nullptr);
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(waitUntil([&] { return made->isInitialized() && badge->isVisible(); }));
        EXPECT_EQ(badge->text(), QStringLiteral("00:00:05"));
        const QRect picture = frame->pictureRect();
        // Brought into the frame's coordinates, the ones pictureRect() is compared in.
        const QRect pill(badge->mapTo(frame, QPoint(0, 0)), badge->size());
        EXPECT_TRUE(picture.contains(pill)) << "picture " << picture.top() << ".." << picture.bottom() << ", pill "
                                            << pill.top() << ".." << pill.bottom();
        // Together with contains() above, this keeps the gap to the right and bottom edges between
        // 0 and 16 px.
        EXPECT_LE(picture.right() - pill.right(), 16);
        EXPECT_LE(picture.bottom() - pill.bottom(), 16);

        expectNoGlyphIcons(page);
        expectDrawnBack(page);
        expectProgramButton(page);
        auto* playPause = page->findChild<QToolButton*>(QStringLiteral("video_preview_play_pause"));
        ASSERT_NE(playPause, nullptr);
        // The page opens paused, so the button offers Play.
        EXPECT_TRUE(drawnAs(playPause->icon(), MediaIcon::Play, playPause->iconSize().width()));
        auto* compress = page->findChild<QLabel*>(QStringLiteral("video_preview_sizes_symbol"));
        ASSERT_NE(compress, nullptr);
        EXPECT_TRUE(drawnAs(compress, MediaIcon::Compress));
        // The saving is (12 - 3) / 12 = 0.75, shown as 75%.
        EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("video_preview_sizes"))->text(),
                  QStringLiteral("12.0 MB → 3.0 MB (75% smaller)"));
        save(page, QStringLiteral("video_preview"), dark);
        close(page);
    }
}

} // namespace
