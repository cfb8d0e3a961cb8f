/*
 * Saves received documents and full-screen pictures into a temporary Downloads folder and checks
 * the files, the waiting dialog, the notices and the pixels on screen, once in the light theme and
 * once in the dark. The fixture builds a real window with a message list and a snack bar, and
 * passes each notice from MediaBubbleActions to that bar, while FullImageView shows its own. Where
 * the wait itself is examined, the file workers are held before the save starts and released once
 * the dialog has been checked. Downloads, data folder, opener and permissions are process-wide
 * settings, so SetUp installs them and TearDown takes them back. Screenshots go to the artifacts
 * folder under names that carry the theme.
 */
#include "platform/app_folders.h"
#include "platform/permissions.h"
#include "platform/platform_registry.h"
#include "plugins/permissions/desktop_permissions.h"
#include "screens/chat/chat_snack_bar.h"
#include "screens/media/full_image_view.h"
#include "screens/media/media_bubble_actions.h"
#include "services/media/transfers/queued_download_manager.h"
#include "tests/app/widgets_messages/message_test_rows.h"
#include "tests/support/artifacts.h"
#include "tests/support/held_workers.h"
#include "tests/support/recording_file_opener.h"
#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "utils/file_workers.h"
#include "utils/logger.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_view.h"
#include "widgets/waiting_dialog.h"
#include "widgets/zoomable_image_view.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace yorv::test;

namespace {

// The user's own id, handed to MediaBubbleActions; the documents in these tests all come from
// kPeer.
const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
// An address in place of a local path, for a document that has not been downloaded.
const QString kRemote = QStringLiteral("http://127.0.0.1:9/storage/v1/object/public/media_files/x.enc");

// The window with its snack bar, as the conversation screen shows the
// notices of its attachments, over temporary data and Downloads folders.
class MediaSavesTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        AppTheme::apply(GetParam() ? AppTheme::darkTheme() : AppTheme::lightTheme());
        // Only a path at this point: the folder is not created here, and the failure tests put a
        // plain file in its place.
        m_downloads = m_dir.filePath(QStringLiteral("Downloads"));
        // An environment variable is shared by the whole process, so it is set before any save and
        // unset in TearDown.
        qputenv("YORV_DOWNLOADS_DIR", m_downloads.toUtf8());
        yorv::platform::AppFolders::setOverride(m_dir.filePath(QStringLiteral("data")));
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::FileOpener>(m_opener);
        // The desktop's own permissions serve the ordinary saves; the refusal test swaps in its
        // own.
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::Permissions>(
            yorv::plugins::createSystemPermissions());
        // The margin checks measure from the window's bottom edge, so the size is fixed here.
        m_window.resize(480, 640);
        auto* column = new QVBoxLayout(&m_window);
        column->setContentsMargins(0, 0, 0, 0);
        m_list = new MessageListView(&m_window);
        column->addWidget(m_list);
        // Left out of the layout on purpose of position: the bar floats over the list, and
        // keepClearOf names the view that has to make room for it.
        m_snackBar = new ChatSnackBar(&m_window);
        m_snackBar->keepClearOf(m_list->listView());
        // Recording and showing happen in one handler, so once a test sees the notice in m_notices
        // the bar has been given it as well.
        QObject::connect(&m_actions, &MediaBubbleActions::notice, &m_window, [this](const SnackNotice& notice) {
            m_notices.append(notice);
            m_snackBar->showNotice(notice);
        });
        m_window.show();
    }

    void TearDown() override
    {
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::FileOpener>();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::Permissions>();
        yorv::platform::AppFolders::setOverride({});
        qunsetenv("YORV_DOWNLOADS_DIR");
        // Ends on the light theme whichever one this run used, so the dark one does not carry over
        // into later tests.
        AppTheme::apply(AppTheme::lightTheme());
    }

    QString theme() const { return GetParam() ? QStringLiteral("dark") : QStringLiteral("light"); }

    // A received document where the download manager leaves one.
    Message downloadedDocument(const QString& name, const QByteArray& bytes)
    {
        // The creation time is fixed at 2025-04-05 06:07:08, because a saved copy is expected to
        // carry it as its modification time.
        Message row = messageRow(kPeer, QString(), QDateTime(QDate(2025, 4, 5), QTime(6, 7, 8)), 1,
                                 QStringLiteral("delivered"), QStringLiteral("document"));
        row.originalFilename = name;
        row.mediaMimeType = QStringLiteral("application/pdf");
        row.downloadStatus = QStringLiteral("completed");
        // Folder and file name come from the download manager's own function, so the save finds
        // the file where it would look for a real download.
        const auto [folder, file] = QueuedDownloadManager::localName(row.type, row.id, row.originalFilename);
        const QString path = QDir(yorv::platform::AppFolders::subfolder(folder)).filePath(file);
        QFile out(path);
        // A fatal assertion can only be used in a function returning void, and this one returns
        // the message, so a failed open is reported without stopping here.
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        out.close();
        row.mediaPath = path;
        return row;
    }

    // Sorted by name, so results can be compared as a list. A Downloads folder that does not exist
    // gives an empty list, which is what the failure tests rely on.
    QStringList saved() const { return QDir(m_downloads).entryList(QDir::Files, QDir::Name); }

    // The window with a modal wait over it, as the user sees both.
    QImage windowWith(QWidget* dialog)
    {
        // Grabbing the window does not include a dialog, which is a window of its own, so the
        // dialog is painted on top at the upper left corner. With no dialog the plain window is
        // returned.
        QImage shot = m_window.grab().toImage();
        if (dialog) {
            QPainter painter(&shot);
            painter.drawPixmap(0, 0, dialog->grab());
        }
        return shot;
    }

    // Declared first and so destroyed last: the folder is still there while the window and the
    // actions go away.
    QTemporaryDir m_dir;
    QString m_downloads;
    std::shared_ptr<yorv::test::RecordingFileOpener> m_opener = std::make_shared<yorv::test::RecordingFileOpener>();
    QWidget m_window;
    // Owned by m_window through its parent, as is the snack bar, so neither is deleted by hand.
    MessageListView* m_list = nullptr;
    ChatSnackBar* m_snackBar = nullptr;
    // The resend callback is left empty because no test in this fixture sends a message again.
    MediaBubbleActions m_actions{&m_window, {}, kMe};
    QList<SnackNotice> m_notices;
};

TEST_P(MediaSavesTest, ADocumentIsSavedUnderAWaitAndItsCopyOpensFromTheNotice)
{
    // 3,145,728 bytes, so the comparison of the copy covers far more than a few bytes. The header
    // replaces exactly eight of them, which leaves the length unchanged.
    QByteArray bytes(3 * 1024 * 1024, 'd');
    bytes.replace(0, 8, "%PDF-1.7");
    const Message row = downloadedDocument(QStringLiteral("report.pdf"), bytes);
    m_list->setContactName(QStringLiteral("Dana"));
    m_list->setMessages({row});
    // The bubble has no valid rectangle until the list has laid out its row, and the position
    // checks further down need one.
    ASSERT_TRUE(waitUntil([&] { return m_list->listView()->bubbleRect(0).isValid(); }));
    // Has to be in place before the save begins; otherwise the copy could finish, and the dialog
    // close, before it is looked at.
    yorv::test::HeldWorkers workers(fileWorkers());
    m_actions.handle(row, QStringLiteral("saveDocument"));
    // The wait shows at once, modal, and closes with the save.
    QPointer<WaitingDialog> dialog = m_window.findChild<WaitingDialog*>(QStringLiteral("saving_document_dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isModal());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(windowWith(dialog).save(QDir(artifactsDir()).filePath(QStringLiteral("document_saving_%1.png").arg(theme()))));
    // With the workers held, no notice may claim a result yet.
    EXPECT_TRUE(m_notices.isEmpty());
    workers.release();
    ASSERT_TRUE(waitUntil([&] { return m_notices.size() == 1; }));
    // The dialog may have been deleted or merely hidden. QPointer turns null on deletion, so both
    // outcomes can be tested without touching a dead object.
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());

    // A reference into the list, which is good only until another notice is appended; the second
    // save below does that, so it must not be read after that point.
    const SnackNotice& notice = m_notices.first();
    EXPECT_EQ(notice.text, QStringLiteral("Document saved to Downloads/report.pdf"));
    EXPECT_EQ(notice.tone, SnackNotice::Tone::Success);
    EXPECT_EQ(notice.actionText, QStringLiteral("Open"));
    const QString copy = QDir(m_downloads).filePath(QStringLiteral("report.pdf"));
    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bytes);
    // The copy is dated by the message and not by the moment of saving, here 2025-04-05 06:07:08
    // local time.
    EXPECT_EQ(QFileInfo(copy).lastModified(), row.createdAt.toQDateTime().toLocalTime());

    QToolButton* open = m_snackBar->actionButton();
    ASSERT_TRUE(open->isVisible());
    EXPECT_EQ(open->accessibleName(), QStringLiteral("Open"));
    // The notice a margin clear of the document's bubble, which the list
    // lifts above it while it shows.
    MessageItemView* rows = m_list->listView();
    // Measured anew at each call, because the bubble moves while the list makes room for the bar.
    // The rectangle is in viewport coordinates and is mapped to the window's so that it can be
    // compared with the bar's.
    const auto bubbleInWindow = [&] {
        const QRect bubble = rows->bubbleRect(0);
        return QRect(rows->viewport()->mapTo(&m_window, bubble.topLeft()), bubble.size());
    };
    ASSERT_TRUE(waitUntil([&] { return bubbleInWindow().bottom() + 16 < m_snackBar->geometry().top(); }))
        << bubbleInWindow().bottom() << " " << m_snackBar->geometry().top();
    // QRect::bottom() is the last row inside the rectangle, hence the added one. In a window 640
    // pixels high the bar's lower edge falls at 624.
    EXPECT_EQ(m_snackBar->geometry().bottom() + 1, m_window.height() - 16);
    EXPECT_TRUE(m_window.grab().toImage().save(
        QDir(artifactsDir()).filePath(QStringLiteral("document_saved_%1.png").arg(theme()))));
    // One click both opens the copy and dismisses the notice, and the checks that follow expect
    // this without any wait.
    QTest::mouseClick(open, Qt::LeftButton);
    EXPECT_EQ(m_opener->opened, QStringList{copy});
    EXPECT_FALSE(m_snackBar->isVisible());
    // Gone with the notice: the bubble settles back at the foot.
    EXPECT_EQ(rows->footRoom(), 0);
    // The list settles over time, so this is waited for: in a window 640 pixels high the bubble's
    // bottom has to pass 616.
    ASSERT_TRUE(waitUntil([&] { return bubbleInWindow().bottom() > m_window.height() - 24; }));

    // A second save keeps the first copy and takes the next free name.
    m_actions.handle(row, QStringLiteral("saveDocument"));
    // The workers were released earlier in this test, so this save runs through without a second
    // release.
    ASSERT_TRUE(waitUntil([&] { return m_notices.size() == 2; }));
    EXPECT_EQ(m_notices.last().text, QStringLiteral("Document saved to Downloads/report_1.pdf"));
    // Both files remain, so the second save has neither replaced nor renamed the first.
    EXPECT_EQ(saved(), (QStringList{QStringLiteral("report.pdf"), QStringLiteral("report_1.pdf")}));
}

TEST_P(MediaSavesTest, AFailedDocumentSaveSaysWhyAndEndsItsWait)
{
    struct Case {
        const char* name;
        // A function and not a ready message, so that each row is built, and its file written,
        // only when its turn in the loop comes.
        std::function<Message()> row;
        bool downloadsUnusable;
        const char* text;
        // How long the notice stays; the failure without a stated cause is given 2000 ms, the two
        // that name one 3000.
        int durationMs;
    };
    const QList<Case> cases{
        {"no path at all",
         [&] {
             // The file is in the cache but the message has lost its path, so this shows that the
             // path is required even when a copy exists.
             Message row = downloadedDocument(QStringLiteral("a.pdf"), "a");
             row.mediaPath.reset();
             return row;
         },
         false, "Failed to save document: No document path available", 3000},
        {"still at its remote address, nothing downloaded",
         [&] {
             // Built directly and not through downloadedDocument, so no file is left in the cache
             // for it.
             Message row = messageRow(kPeer, QString(), QDateTime::currentDateTime(), 1, QStringLiteral("delivered"),
                                      QStringLiteral("document"));
             row.originalFilename = QStringLiteral("never.pdf");
             row.mediaPath = kRemote;
             return row;
         },
         false, "Failed to save document: Could not access document cache", 3000},
        {"no Downloads folder to write to", [&] { return downloadedDocument(QStringLiteral("b.pdf"), "b"); }, true,
         "Failed to save document", 2000},
    };
    for (const Case& c : cases) {
        // The wait below looks for exactly one notice, so those of the previous case have to go
        // first.
        m_notices.clear();
        if (c.downloadsUnusable) {
            // An empty file takes the path where the folder should be, so the folder cannot be
            // created. The handle closes at the end of the block, but the file stays on disk for
            // the save to run into.
            QFile blocker(m_downloads);
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)) << c.name;
        }
        m_actions.handle(c.row(), QStringLiteral("saveDocument"));
        ASSERT_TRUE(waitUntil([&] { return m_notices.size() == 1; })) << c.name;
        EXPECT_EQ(m_notices.first().text, QString::fromUtf8(c.text)) << c.name;
        EXPECT_EQ(m_notices.first().tone, SnackNotice::Tone::Error) << c.name;
        EXPECT_EQ(m_notices.first().durationMs, c.durationMs) << c.name;
        // A failed save has no copy to open, so the notice offers no button.
        EXPECT_TRUE(m_notices.first().actionText.isEmpty()) << c.name;
        // The dialog is looked up afresh on each try, since it may be deleted between two of them;
        // none at all counts as ended.
        ASSERT_TRUE(waitUntil([&] {
            const auto* wait = m_window.findChild<WaitingDialog*>();
            return !wait || !wait->isVisible();
        })) << c.name;
        // Frees the path again, both for the next case and for the listing of Downloads below.
        if (c.downloadsUnusable)
            QFile::remove(m_downloads);
        EXPECT_TRUE(saved().isEmpty()) << c.name;
    }
}

TEST_P(MediaSavesTest, TheFullPictureIsSavedOffTheInterfaceThreadUnderAWait)
{
    QImage picture(2400, 1800, QImage::Format_RGB32);
    // One flat colour, so that the pixel count further down can recognise the picture wherever it
    // shows.
    picture.fill(QColor(0x26, 0x82, 0xc9));
    const QString path = m_dir.filePath(QStringLiteral("picture.png"));
    ASSERT_TRUE(picture.save(path, "PNG", 0));
    // Adds 12,582,912 bytes behind the end of the PNG data. The picture still loads, and the size
    // check after the save then shows whether the whole file was copied, tail included, or the
    // picture was encoded again.
    QFile::resize(path, QFileInfo(path).size() + 12 * 1024 * 1024);
    // Fixed, because the saved file's name is built from it: 3:04:05 on 2 January 2025 becomes
    // 2025-01-02_03-04-05.
    const QDateTime createdAt(QDate(2025, 1, 2), QTime(3, 4, 5));
    auto* page = new FullImageView(&m_window, path, QStringLiteral("Harbour"), createdAt);
    OverlayPage::present(page);
    // The page can be deleted once it closes, and this pointer would then become null instead of
    // dangling.
    QPointer<FullImageView> view(page);
    // The picture loads in its own time, so saving waits until it is on screen.
    ASSERT_TRUE(waitUntil([&] { return view->imageView()->hasImage(); }));
    auto* button = view->findChild<QToolButton*>(QStringLiteral("Save image"));
    ASSERT_NE(button, nullptr);
    // Held before the click, so that the saving state and its dialog last until release.
    yorv::test::HeldWorkers workers(fileWorkers());
    QTest::mouseClick(button, Qt::LeftButton);
    // The state is set during the click itself, before any worker has run.
    EXPECT_TRUE(view->isSaving());
    QPointer<WaitingDialog> dialog = view->findChild<WaitingDialog*>(QStringLiteral("saving_image_dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isModal());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->text().isEmpty());
    EXPECT_TRUE(windowWith(dialog).save(QDir(artifactsDir()).filePath(QStringLiteral("full_image_saving_%1.png").arg(theme()))));
    // The interface goes on while the picture waits for its worker.
    QApplication::processEvents();
    // Still saving after the events have been handled, so the work has not slipped onto this
    // thread.
    EXPECT_TRUE(view->isSaving());
    workers.release();
    ASSERT_TRUE(waitUntil([&] { return !view->isSaving(); }));
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
    EXPECT_EQ(view->noticeText(), QStringLiteral("Image saved to Downloads/yorv_image_2025-01-02_03-04-05.jpg"));
    // Equal sizes mean that the file was carried over with its added tail, although the copy's
    // name ends in .jpg and the source is a PNG.
    EXPECT_EQ(QFileInfo(QDir(m_downloads).filePath(QStringLiteral("yorv_image_2025-01-02_03-04-05.jpg"))).size(),
              QFileInfo(path).size());
    const QImage shot = m_window.grab().toImage();
    EXPECT_TRUE(shot.save(QDir(artifactsDir()).filePath(QStringLiteral("full_image_saved_%1.png").arg(theme()))));
    // The notice stands on the black below the picture, a margin clear of it.
    auto* notice = view->findChild<ChatSnackBar*>();
    ASSERT_NE(notice, nullptr);
    // The bar's position is relative to its parent, so it is mapped to the window, the coordinates
    // the screenshot uses.
    const QRect bar(notice->mapTo(&m_window, QPoint(0, 0)), notice->size());
    EXPECT_EQ(bar.bottom() + 1, m_window.height() - 16);
    // Counts the pixels in the picture's colour over the full width, from 16 rows above the bar
    // down to its last row. A single one means that the picture reaches into the margin or behind
    // the bar. Window coordinates serve directly as pixel positions, which holds at a device pixel
    // ratio of 1.
    int pictureInTheWay = 0;
    for (int y = bar.top() - 16; y <= bar.bottom(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            pictureInTheWay += QColor(shot.pixel(x, y)) == picture.pixelColor(0, 0) ? 1 : 0;
    EXPECT_EQ(pictureInTheWay, 0);
    view->close();
}

// The full picture's buttons are white symbols on the black page in both
// themes; the one the keyboard is on shows the focus ring, the others no
// box of their own.
TEST_P(MediaSavesTest, TheFullPicturesButtonsShowTheirSymbolsAndTheFocusRing)
{
    QImage picture(800, 600, QImage::Format_RGB32);
    picture.fill(QColor(0x26, 0x82, 0xc9));
    const QString path = m_dir.filePath(QStringLiteral("picture.png"));
    ASSERT_TRUE(picture.save(path, "PNG"));
    auto* page = new FullImageView(&m_window, path, QStringLiteral("Harbour"), QDateTime::currentDateTime());
    OverlayPage::present(page);
    QPointer<FullImageView> view(page);
    ASSERT_TRUE(waitUntil([&] { return view->imageView()->hasImage(); }));
    auto* back = view->findChild<QToolButton*>(QStringLiteral("Back"));
    auto* save = view->findChild<QToolButton*>(QStringLiteral("Save image"));
    ASSERT_NE(back, nullptr);
    ASSERT_NE(save, nullptr);
    // Puts the pointer over the picture and so off both buttons, which keeps a hover effect out of
    // the colours measured below.
    QTest::mouseMove(view->imageView());
    // The tab reason makes this count as keyboard focus, the case the ring is for.
    save->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return save->hasFocus(); }));
    const QImage shot = m_window.grab().toImage();
    EXPECT_TRUE(shot.save(QDir(artifactsDir()).filePath(QStringLiteral("full_image_focus_%1.png").arg(theme()))));
    // Turns a point within a button into the window's coordinates, which are those of the
    // screenshot.
    const auto inWindow = [&](QWidget* w, const QPoint& at) { return w->mapTo(&m_window, at); };
    // The ring runs along the focused button's edge; the other's edge is the page's black.
    const QColor ring = shot.pixelColor(inWindow(save, QPoint(save->width() / 2, 0)));
    // Bounds instead of one exact colour, so the same check serves both themes. Where no ring is
    // drawn the page's black shows, and that fails both bounds.
    EXPECT_GT(ring.blue(), 200) << ring.name().toStdString();
    EXPECT_GT(ring.red(), 100) << ring.name().toStdString();
    const QColor plain = shot.pixelColor(inWindow(back, QPoint(back->width() / 2, 0)));
    // The same spot on the button without focus must stay nearly black; a box or a ring around it
    // would raise the lightness.
    EXPECT_LT(plain.lightness(), 40) << plain.name().toStdString();
    // The back arrow is drawn white: its middle is light on the black page.
    int light = 0;
    const QRect arrow(inWindow(back, QPoint(0, 0)), back->size());
    // Scans the button's middle row, where the arrow crosses, and counts the nearly white pixels.
    for (int x = arrow.left(); x <= arrow.right(); ++x)
        if (shot.pixelColor(x, arrow.center().y()).lightness() > 200)
            ++light;
    // More than eight are asked for, so that a few stray light pixels do not pass for a symbol.
    EXPECT_GT(light, 8);
    view->close();
}

TEST_P(MediaSavesTest, AFailedPictureSaveNamesTheStepThatFailed)
{
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QString path = m_dir.filePath(QStringLiteral("small.jpg"));
    ASSERT_TRUE(picture.save(path));
    struct Case {
        const char* name;
        QString path;
        bool downloadsUnusable;
        const char* text;
    };
    // The two texts differ by step: an unreadable source gives "Failed to save image to gallery",
    // while a Downloads folder that cannot be used drops the last two words.
    const QList<Case> cases{
        {"unreadable picture", m_dir.filePath(QStringLiteral("gone.jpg")), false, "Failed to save image to gallery"},
        {"no Downloads folder", path, true, "Failed to save image"},
    };
    for (const Case& c : cases) {
        if (c.downloadsUnusable) {
            // A file in the folder's place keeps the folder from being created, and it stays there
            // after this handle closes.
            QFile blocker(m_downloads);
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)) << c.name;
        }
        auto* page = new FullImageView(&m_window, c.path, QString(), QDateTime::currentDateTime());
        OverlayPage::present(page);
        QPointer<FullImageView> view(page);
        bool finished = false;
        // Starts out true, so the false expected below can only have come from the signal.
        bool ok = true;
        // Connected before the save starts, so a result that arrives during the call is not
        // missed. The handler writes to variables of this turn of the loop, which is why the turn
        // waits for it.
        QObject::connect(page, &FullImageView::saveFinished, [&](bool result) {
            finished = true;
            ok = result;
        });
        page->saveImageToGallery();
        ASSERT_TRUE(waitUntil([&] { return finished; })) << c.name;
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(view->noticeText(), QString::fromUtf8(c.text)) << c.name;
        EXPECT_EQ(view->findChild<WaitingDialog*>() == nullptr || !view->findChild<WaitingDialog*>()->isVisible(), true)
            << c.name;
        // Each case opens a page of its own, so this one is closed before the next is presented.
        view->close();
        if (c.downloadsUnusable)
            QFile::remove(m_downloads);
        EXPECT_TRUE(saved().isEmpty()) << c.name;
    }
}

// Permissions that answer what the test says, counting the storage asks.
class AnsweringPermissions final : public yorv::platform::Permissions {
public:
    // The one answer is given to each request, whichever permission is asked for.
    explicit AnsweringPermissions(Status answer) : m_answer(answer) {}
    QCoro::Task<Status> request(Permission permission) override
    {
        // Other permissions are answered as well but not counted, so the total reflects storage
        // alone.
        if (permission == Permission::storage)
            ++storageAsks;
        co_return m_answer;
    }
    int storageAsks = 0;

private:
    Status m_answer;
};

// Both saves ask for the storage permission first; anything but granted,
// and no permissions at all, fails the save before anything is written.
TEST_P(MediaSavesTest, ARefusedStoragePermissionFailsBothSavesAndWritesNothing)
{
    using Status = yorv::platform::Permissions::Status;
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QString path = m_dir.filePath(QStringLiteral("small.jpg"));
    ASSERT_TRUE(picture.save(path));
    // The document is in the cache and readable, so a refused permission is the only thing left to
    // stop its save.
    const Message document = downloadedDocument(QStringLiteral("refused.pdf"), "%PDF-1.7");
    struct Case {
        const char* name;
        std::optional<Status> answer; // none: no permissions service
    };
    const QList<Case> cases{{"denied", Status::denied},
                            {"permanently denied", Status::permanentlyDenied},
                            {"restricted", Status::restricted},
                            {"no permissions here", std::nullopt}};
    auto& registry = yorv::platform::PlatformRegistry::instance();
    for (const Case& c : cases) {
        // Stays null in the case without a service, and the count of requests is then skipped.
        std::shared_ptr<AnsweringPermissions> permissions;
        // Takes out the service that SetUp or the previous case installed. For the last case
        // nothing is put back, so the save finds no permissions at all.
        registry.remove<yorv::platform::Permissions>();
        if (c.answer) {
            permissions = std::make_shared<AnsweringPermissions>(*c.answer);
            registry.provide<yorv::platform::Permissions>(permissions);
        }
        QStringList logged;
        // The sink writes to a list local to this turn of the loop, so it is taken off again once
        // both saves have reported.
        Logger::setDeveloperLogSink([&](const DeveloperLogEntry& entry) { logged << entry.message; });

        auto* page = new FullImageView(&m_window, path, QString(), QDateTime::currentDateTime());
        OverlayPage::present(page);
        QPointer<FullImageView> view(page);
        bool finished = false;
        QObject::connect(page, &FullImageView::saveFinished, [&](bool ok) {
            finished = true;
            EXPECT_FALSE(ok) << c.name;
        });
        // The picture is saved first and the document second, both under the same answer and into
        // the same log.
        page->saveImageToGallery();
        ASSERT_TRUE(waitUntil([&] { return finished; })) << c.name;
        EXPECT_EQ(view->noticeText(), QStringLiteral("Failed to save image to gallery")) << c.name;
        view->close();

        m_notices.clear();
        m_actions.handle(document, QStringLiteral("saveDocument"));
        ASSERT_TRUE(waitUntil([&] { return m_notices.size() == 1; })) << c.name;
        Logger::setDeveloperLogSink({});
        // The document's notice gives the refusal as its reason, while the picture's notice stays
        // general and leaves the reason to the log.
        EXPECT_EQ(m_notices.first().text, QStringLiteral("Failed to save document: Storage permission denied")) << c.name;
        EXPECT_EQ(m_notices.first().tone, SnackNotice::Tone::Error) << c.name;
        EXPECT_TRUE(logged.contains(QStringLiteral("❌ Error saving image to gallery: Storage permission denied")))
            << c.name;
        EXPECT_TRUE(logged.contains(QStringLiteral("❌ Error downloading document: Storage permission denied")))
            << c.name;
        if (permissions) {
            // One request from the picture and one from the document: neither save skips the
            // question or repeats it.
            EXPECT_EQ(permissions->storageAsks, 2) << c.name;
        }
        EXPECT_TRUE(saved().isEmpty()) << c.name;
    }
}

// A picture that cannot be read shows, on the full view's black page, the
// broken picture's white 64-pixel mark over "Image not found" at 18 pixels,
// without the dark box of the previews.
TEST_P(MediaSavesTest, AMissingFullPictureShowsTheBrokenMarkOnThePage)
{
    auto* page = new FullImageView(&m_window, m_dir.filePath(QStringLiteral("gone.jpg")), QString(),
                                   QDateTime::currentDateTime());
    OverlayPage::present(page);
    QPointer<FullImageView> view(page);
    ZoomableImageView* image = view->imageView();
    // Waits for loading to end and not for a picture, since none will ever arrive from this path.
    ASSERT_TRUE(waitUntil([&] { return !image->isLoading(); }));
    // Grabs the picture area alone, so that the page's other parts do not add light pixels to the
    // measurement.
    const QImage shot = image->grab().toImage();
    EXPECT_TRUE(shot.save(QDir(artifactsDir()).filePath(QStringLiteral("full_image_not_found_%1.png").arg(theme()))));
    // Grows to enclose every light pixel found. Uniting a null rectangle with another gives the
    // other, so the first pixel needs no special case.
    QRect light;
    bool boxColour = false;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor colour = shot.pixelColor(x, y);
            if (colour.lightness() > 200)
                light |= QRect(x, y, 1, 1);
            // The dark colour of the preview box; even one pixel of exactly this shade means that
            // the box was drawn.
            if (colour == QColor(0x1C, 0x1C, 0x1E))
                boxColour = true;
        }
    EXPECT_FALSE(boxColour);
    // Fatal, because the size checks below say nothing when no light pixel was found.
    ASSERT_FALSE(light.isEmpty());
    // The mark (most of its 64 pixels), its gap and a line of 18-pixel text.
    EXPECT_GE(light.height(), 64 + 8 + 10) << light.height();
    // With the bound above it this allows a height from 82 to 98 pixels: 64 for the mark, 8 for
    // the gap, and 10 to 26 for the line of text, whose height depends on the font.
    EXPECT_LE(light.height(), 64 + 8 + 26) << light.height();
    // Measures the text in the widget's own font set to 18 pixels, so the width limit follows
    // whichever font the machine provides.
    const QFontMetrics metrics([&] {
        QFont font = image->font();
        font.setPixelSize(18);
        return font;
    }());
    // The block may be as wide as the mark or the text, whichever is wider, plus two pixels to
    // spare. Text drawn at a larger size would exceed this.
    EXPECT_LE(light.width(), std::max(64, metrics.horizontalAdvance(QStringLiteral("Image not found"))) + 2)
        << light.width();
    view->close();
}

// Bool() yields false and then true, so each test runs once as Light and once as Dark; GetParam()
// being true means the dark theme throughout the fixture.
INSTANTIATE_TEST_SUITE_P(Themes, MediaSavesTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("Dark") : std::string("Light");
});

} // namespace
