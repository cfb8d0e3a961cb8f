/*
 * Opens the document preview page with short and long names and folders, and checks how many lines
 * they take, whether an ellipsis appears and how wide they get. The fixture shows one host window,
 * and open() puts a new page over it and lets pending events run, so that the sizes read
 * afterwards come from a page already laid out. Each case closes its page and delivers the
 * deferred deletions before the next one starts. The last test saves pictures in both themes
 * instead of checking text.
 */
#include "screens/media/media_preview_screens.h"
#include "theme/app_theme.h"
#include "widgets/bidi_text.h"

#include "tests/support/artifacts.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

using yorv::test::artifactsDir;

namespace {

class DocumentPreviewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Line counts depend on this width: the widest text the tests accept, 460, is these 480
        // less 20.
        m_window.resize(480, 720);
        m_window.show();
        // A fatal failure in SetUp skips the test body, so nothing is measured on a window that
        // never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    }
    // The theme belongs to the whole application, and TearDown runs after a failed test too, so
    // dark does not leak into the next one.
    void TearDown() override { AppTheme::apply(AppTheme::lightTheme()); }

    // The QPointer watches the page without owning it, and turns null once the page is deleted.
    QPointer<DocumentPreviewScreen> open(const QString& fileName,
                                         const QString& folder = QStringLiteral("/home/ann/Documents"))
    {
        auto* page = new DocumentPreviewScreen(&m_window, folder + QLatin1Char('/') + fileName, fileName,
                                               QStringLiteral("application/pdf"), 2'411'724, {});
        OverlayPage::present(page);
        // Showing and layout go through events; without this the callers could read widths from
        // before the layout.
        QApplication::processEvents();
        return page;
    }

    QWidget m_window;
};

} // namespace

// The name takes at most two lines, cut with an ellipsis; a short one
// takes one, whole.
TEST_F(DocumentPreviewTest, TheFileNameTakesAtMostTwoLines)
{
    struct Case {
        const char* name;
        QString fileName;
        int lines;
        bool cut;
    };
    const Case cases[] = {
        {"short", QStringLiteral("report.pdf"), 1, false},
        {"long without spaces",
         QStringLiteral("quarterly_financial_statement_for_the_board_of_directors_meeting_in_the_northern_region_"
                        "with_all_appendices_and_the_auditors_notes_final_v12.pdf"),
         2, true},
        {"long with spaces",
         QStringLiteral("Minutes of the annual general meeting of the neighbourhood garden association held "
                        "on a rainy Saturday afternoon in the village hall, with the treasurer's report.pdf"),
         2, true},
        {"right to left", QStringLiteral("דוח שנתי של ועד הבית לשנת העבודה הקודמת כולל נספחים ותקציר מנהלים, "
                                         "פרוטוקול האסיפה הכללית, דוח הגזבר והמלצות ועדת הביקורת לשנה הבאה.pdf"),
         2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QPointer<DocumentPreviewScreen> page = open(c.fileName);
        auto* name = page->findChild<BidiText*>(QStringLiteral("preview_file_name"));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->accessibleName(), c.fileName) << "the whole name stays readable to assistive tools";
        // Asks for the lines at the width the layout really gave, not at a fixed one.
        const QStringList lines = name->linesForWidth(name->width());
        // Fatal on purpose: last() below must not be called on an empty list.
        ASSERT_EQ(lines.size(), c.lines);
        // U+2026 is the single ellipsis character. The comparison works both ways: a short name
        // must not have it, a cut one must.
        EXPECT_EQ(lines.last().contains(QChar(0x2026)), c.cut);
        EXPECT_EQ(name->height(), c.lines * QFontMetrics(name->font()).lineSpacing());
        EXPECT_LE(name->width(), 460);
        page->close();
        // processEvents() does not reliably deliver deferred deletions, so they are sent by hand,
        // to all receivers.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The folder takes one line, cut with an ellipsis when it is longer.
TEST_F(DocumentPreviewTest, TheFolderTakesOneLine)
{
    const struct {
        const char* name;
        QString folder;
        bool cut;
    } cases[] = {
        {"short", QStringLiteral("/home/ann/Documents"), false},
        {"deep", QStringLiteral("/home/ann/Documents/Association/Garden/Meetings/2026/Annual general meeting/"
                                "Appendices and the auditors' notes/Scans"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPointer<DocumentPreviewScreen> page = open(QStringLiteral("report.pdf"), c.folder);
        auto* box = page->findChild<QWidget*>(QStringLiteral("preview_file_folder"));
        auto* line = page->findChild<BidiText*>(QStringLiteral("preview_file_folder_text"));
        ASSERT_NE(box, nullptr);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->accessibleName(), c.folder);
        const QStringList lines = line->linesForWidth(line->width());
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines.first().contains(QChar(0x2026)), c.cut);
        EXPECT_LE(box->width(), 460);
        EXPECT_LE(box->geometry().right(), page->width());
        page->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(DocumentPreviewTest, ScreenshotsWithALongNameInLightAndDark)
{
    for (const bool dark : {false, true}) {
        // Applied before the page is opened, so the page is built under the theme it is pictured
        // in.
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        QPointer<DocumentPreviewScreen> page =
            open(QStringLiteral("Minutes of the annual general meeting of the neighbourhood garden association held "
                                "on a rainy Saturday afternoon in the village hall.pdf"),
                 QStringLiteral("/home/ann/Documents/Association/Garden/Meetings/2026/Annual general meeting/Scans"));
        const QString name = dark ? QStringLiteral("document_preview_long_name_dark.png")
                                  : QStringLiteral("document_preview_long_name_light.png");
        // save() returns false when the picture cannot be written, so a missing artifact fails the
        // test.
        EXPECT_TRUE(page->grab().save(QDir(artifactsDir()).filePath(name)));
        page->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
