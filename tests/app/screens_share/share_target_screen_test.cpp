// The share target's size dialog: a file over its kind's limit keeps the
// page, and the dialog closes by its button, by Escape, and by a click
// outside it. A double-click on a row hands the file over once.
#include "screens/share/share_target_screen.h"
#include "widgets/modal_sheet.h"

#include "tests/app/screens_home/home_fixture.h"

#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>

using yorv::test::HomeFixture;
using yorv::test::waitUntil;

namespace {

class ShareTargetScreenTest : public HomeFixture {
protected:
    void closeOwned() override { screen.reset(); }

    void SetUp() override
    {
        HomeFixture::SetUp();
        const QString peer = newId();
        chatId = newId();
        putUser(peer, QStringLiteral("Hana Ito"), QStringLiteral("hana"));
        putChat({chatId, peer, {}, QStringLiteral("see you"), ago(90)});
    }

    // A file of that many bytes in the test's folder.
    QString fileOf(const QString& name, qint64 bytes)
    {
        const QString path = QDir(folder.path()).filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.resize(bytes));
        return path;
    }

    void open(const QString& path, std::optional<QString> mimeType)
    {
        screen = std::make_unique<ShareTargetScreen>(path, std::move(mimeType),
                                                     [this](ShareTargetScreen*, ChatScreen::Arguments) { ++handedOver; });
        screen->resize(480, 720);
        screen->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        auto* list = screen->findChild<QListView*>(QStringLiteral("share_chat_list"));
        ASSERT_TRUE(waitUntil([&] { return list->model()->rowCount() == 1; }));
    }

    ModalSheet* dialog() const
    {
        auto* shown = screen->findChild<ModalSheet*>(QStringLiteral("share_file_too_large"));
        return shown && shown->isVisible() && !shown->hasEnded() ? shown : nullptr;
    }

    void choose()
    {
        yorv::test::runTask(screen->chooseChat(chatId));
        ASSERT_NE(dialog(), nullptr);
    }

public:
    void clickAt(const QPoint& point)
    {
        QWidget* target = screen->childAt(point);
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(screen.get(), point));
    }

protected:
    QString chatId;
    std::unique_ptr<ShareTargetScreen> screen;
    int handedOver = 0;
};

} // namespace

TEST_F(ShareTargetScreenTest, TheSizeDialogTellsTheLimitAndCloses)
{
    struct Case {
        const char* name;
        std::function<void(ShareTargetScreenTest&, ModalSheet*)> close;
    };
    const Case cases[] = {
        {"a click outside it",
         [](ShareTargetScreenTest& t, ModalSheet* shown) {
             // On the page's own list, under the dimmed area.
             const QRect panel = shown->panel()->geometry();
             ASSERT_GT(panel.top(), 120);
             t.clickAt(QPoint(panel.center().x(), panel.top() - 60));
         }},
        {"its button",
         [](ShareTargetScreenTest&, ModalSheet* shown) {
             auto* ok = shown->findChild<QPushButton*>();
             ASSERT_NE(ok, nullptr);
             EXPECT_EQ(ok->text(), QStringLiteral("OK"));
             ok->click();
         }},
        {"Escape", [](ShareTargetScreenTest&, ModalSheet* shown) { QTest::keyClick(shown, Qt::Key_Escape); }},
    };
    open(fileOf(QStringLiteral("holiday.mp4"), 30 * 1048576 + 524288), QStringLiteral("video/mp4"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(choose());
        QPointer<ModalSheet> shown = dialog();
        EXPECT_EQ(shown->accessibleName(), QStringLiteral("File Too Large"));
        EXPECT_EQ(shown->findChild<QLabel*>(QStringLiteral("share_file_too_large_title"))->text(),
                  QStringLiteral("File Too Large"));
        EXPECT_EQ(shown->findChild<QLabel*>(QStringLiteral("share_file_too_large_text"))->text(),
                  QStringLiteral("Video size is 30.5 MB. Maximum allowed size is 30 MB.\n\n"
                                 "Please select a smaller video."));
        // A click on the dialog itself keeps it.
        clickAt(shown->panel()->geometry().topLeft() + QPoint(6, 6));
        QCoreApplication::processEvents();
        ASSERT_EQ(dialog(), shown.data());

        c.close(*this, shown);
        ASSERT_TRUE(waitUntil([&] { return shown.isNull(); }));
        // The page stays, so another conversation can be chosen or the page closed.
        EXPECT_TRUE(screen->isVisible());
        EXPECT_EQ(handedOver, 0);
    }
}

TEST_F(ShareTargetScreenTest, TheSizeDialogGoesWithThePage)
{
    open(fileOf(QStringLiteral("minutes.pdf"), 11 * 1048576), std::nullopt);
    ASSERT_NO_FATAL_FAILURE(choose());
    QPointer<ModalSheet> shown = dialog();
    EXPECT_TRUE(shown->findChild<QLabel*>(QStringLiteral("share_file_too_large_text"))
                    ->text()
                    .startsWith(QStringLiteral("Document size is 11.0 MB. Maximum allowed size is 10 MB.")));
    saveBothThemes(screen.get(), QStringLiteral("share_file_too_large"));
    // The page hidden (replaced by another) takes its dialog along.
    screen->hide();
    ASSERT_TRUE(waitUntil([&] { return shown.isNull(); }));
}

TEST_F(ShareTargetScreenTest, ADoubleClickOnARowHandsTheFileOverOnce)
{
    open(fileOf(QStringLiteral("minutes.pdf"), 4096), QStringLiteral("application/pdf"));
    auto* list = screen->findChild<QListView*>(QStringLiteral("share_chat_list"));
    const QRect row = list->visualRect(list->model()->index(0, 0));
    // Through the window, so that the press, release, press and release
    // arrive as the system sends them and make a double-click.
    QTest::mouseDClick(screen->windowHandle(), Qt::LeftButton, {},
                       list->viewport()->mapTo(screen.get(), row.center()));
    ASSERT_TRUE(waitUntil([&] { return handedOver > 0; }));
    // A later choice runs after whatever the double-click started, and
    // finds the row free again.
    yorv::test::runTask(screen->chooseChat(chatId));
    EXPECT_EQ(handedOver, 2);
}
