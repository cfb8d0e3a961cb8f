/*
 * Runs the message list view against chat rows held in the fixture's database and checks what a
 * user's menu choices, clicks and key presses lead to. A test stores rows, calls showAndSettle so
 * that the bubbles have their final positions, then acts through openMenu and choose or through
 * mouse and key events at computed points. Dialogs are found with confirmation and closed with
 * answer. Outcomes are read from the database, the view's notice, the log, the clipboard or
 * emitted signals. Deletions and dialogs finish through the event loop, so the tests poll with
 * waitUntil before they check them.
 */
#include "tests/app/services/store/store_fixture.h"
#include "tests/app/widgets_messages/message_test_rows.h"

#include "theme/app_theme.h"
#include "widgets/message_bubble/message_bubble_layout.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"
#include "tests/support/artifacts.h"
#include "tests/support/text_contrast.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

using yorv::test::artifactsDir;

void saveArtifact(QWidget* widget, const QString& name)
{
    widget->grab().save(QDir(artifactsDir()).filePath(name));
}

// The message area over a real store: menus, confirmations and the
// deletions they lead to, links, copy and re-send.
class MessageActionsTest : public yorv::test::StoreFixture {
protected:
    // The base fixture comes first because makeChat and the view need its database and service.
    // The three ids are drawn before makeChat and makeCurrentUser, which register them, and before
    // the view is told which sender counts as the user.
    void SetUp() override
    {
        StoreFixture::SetUp();
        AppTheme::apply(AppTheme::lightTheme());
        chatId = newId();
        me = newId();
        peer = newId();
        makeChat(chatId);
        makeCurrentUser(me);
        view = std::make_unique<MessageListView>();
        view->setDatabaseService(service.get());
        view->setCurrentUserId(me);
        // Stands in for the desktop's browser: the address is recorded and success reported, so a
        // test can compare the exact URL without leaving the process. A test that needs the
        // failing path installs another opener over this one.
        view->setUrlOpener([this](const QUrl& url) {
            opened.append(url);
            return true;
        });
        view->resize(420, 600);
    }

    // The view was given a raw pointer to the service, so it has to go before the base fixture
    // tears its own state down.
    void TearDown() override
    {
        view.reset();
        StoreFixture::TearDown();
    }

    // Writes one row straight to the database and returns its fresh id; the view does not show it
    // until refresh or showAndSettle runs. Each call takes the next sequence number and the
    // current time, so rows stored later count as newer. The row belongs to the user or to the
    // contact purely by the sender passed in.
    QString store(const QString& sender, const QString& type, const QString& content,
                  const QString& status = QStringLiteral("delivered"))
    {
        const QString id = newId();
        MessagesCompanion row = messagesInsert(id, chatId, sender, type, status, QStringLiteral("{}"),
                                               QStringLiteral("[]"), QStringLiteral("[]"));
        row.content = content;
        // Any type other than text gets this same file name, an image or a system card included,
        // so tests should not draw conclusions from its extension.
        if (type != QLatin1String("text"))
            row.originalFilename = QStringLiteral("note.m4a");
        row.sequenceNumber = service->getNextSequenceNumber();
        row.createdAt = DateTime::nowUtc();
        row.updatedAt = DateTime::nowUtc();
        runTask(database->sendMessage(row));
        return id;
    }

    // The conversation as the screen hands it over: the stored rows.
    void refresh()
    {
        view->setMessages(runTask(service->getMessagesForChat(chatId, 1000)));
    }

    // Clicks are aimed at coordinates taken from the view, so they are meaningful only once the
    // last row has a rectangle and the list has come to rest at its bottom. The chat must hold at
    // least one row: with none, last is -1 and the wait cannot succeed.
    void showAndSettle()
    {
        refresh();
        view->show();
        ASSERT_TRUE(waitUntil([&] {
            const int last = view->model()->rowCount() - 1;
            return last >= 0 && view->listView()->visualRect(view->model()->index(last)).isValid() &&
                   view->listView()->offsetFromBottom() == 0;
        }));
    }

    int rowOf(const QString& id) const { return view->model()->rowOfId(id); }

    // Sends the context menu event a right click would cause, at the centre of the bubble, to the
    // viewport, since the rectangles are in its coordinates. Closed menus may still be children of
    // the list under the same name, hence the visibility test. Returns null when no menu shows up
    // in time, so callers assert on the result before using it.
    QMenu* openMenu(const QString& id)
    {
        MessageItemView* list = view->listView();
        const QPoint at = list->bubbleRect(rowOf(id)).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &event);
        QMenu* menu = nullptr;
        waitUntil([&] {
            for (QMenu* candidate : list->findChildren<QMenu*>(QStringLiteral("messageMenu")))
                if (candidate->isVisible())
                    menu = candidate;
            return menu != nullptr;
        });
        return menu;
    }

    static QStringList entries(QMenu* menu)
    {
        QStringList out;
        for (QAction* action : menu->actions())
            out.append(action->text());
        return out;
    }

    // Triggers the action directly, which runs its handler but does not close the popup as a real
    // click would; tests that go on to open another menu close this one themselves. It returns
    // straight after the trigger, so the loop touches no action once the handler has run. A
    // missing entry is recorded as a failure and the test carries on.
    static void choose(QMenu* menu, const QString& text)
    {
        for (QAction* action : menu->actions())
            if (action->text() == text) {
                action->trigger();
                return;
            }
        ADD_FAILURE() << "no entry " << text.toStdString();
    }

    // Looks below the view, not below the list as openMenu does, and gives null if no dialog
    // becomes visible in time. It can be called after choose only because the dialog does not
    // block: a handler that ran the box in a nested loop would keep choose from returning.
    QMessageBox* confirmation()
    {
        QMessageBox* box = nullptr;
        waitUntil([&] {
            for (QMessageBox* candidate : view->findChildren<QMessageBox*>(QStringLiteral("messageConfirmation")))
                if (candidate->isVisible())
                    box = candidate;
            return box != nullptr;
        });
        return box;
    }

    // The label has to match exactly, so a button text with a mnemonic ampersand in it would not
    // be found. The click's handlers run before this returns, but work they start, such as a
    // deletion, may still be under way.
    static void answer(QMessageBox* box, const QString& buttonText)
    {
        for (QAbstractButton* button : box->buttons())
            if (button->text() == buttonText) {
                button->click();
                return;
            }
        ADD_FAILURE() << "no button " << buttonText.toStdString();
    }

    // Asks the database and not the model, so it tells whether a row was really deleted, whatever
    // the list currently shows.
    bool stored(const QString& id) { return runTask(service->getMessageById(id)).has_value(); }

    QString chatId;
    QString me;
    QString peer;
    std::unique_ptr<MessageListView> view;
    // Addresses passed to the default opener, in order. GoogleTest builds a new fixture object for
    // each test, so it starts empty.
    QList<QUrl> opened;
};

TEST_F(MessageActionsTest, TextMenuCopiesAndDeletesOnlyAfterConfirmation)
{
    // A second row that nobody asks to delete; without it, a deletion that emptied the whole chat
    // would pass unnoticed.
    const QString keep = store(peer, QStringLiteral("text"), QStringLiteral("older one"));
    const QString id = store(me, QStringLiteral("text"), QStringLiteral("copy me, then delete me"),
                             QStringLiteral("read"));
    showAndSettle();

    QMenu* menu = openMenu(id);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries(menu), (QStringList{"Copy", "Delete"}));
    choose(menu, QStringLiteral("Copy"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copy me, then delete me"));
    EXPECT_EQ(view->noticeText(), QStringLiteral("Message copied"));
    menu->close();

    // Cancelled: nothing goes.
    menu = openMenu(id);
    ASSERT_NE(menu, nullptr);
    choose(menu, QStringLiteral("Delete"));
    QMessageBox* box = confirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Delete Message"));
    EXPECT_EQ(box->informativeText(),
              QStringLiteral("This message will be permanently deleted from your device. This action cannot be undone."));
    // The dialog may be destroyed once it is answered. The QPointer turns null in that case, so
    // the wait below accepts either a hidden or a deleted box without touching freed memory.
    QPointer<QMessageBox> cancelled(box);
    answer(box, QStringLiteral("Cancel"));
    ASSERT_TRUE(waitUntil([&] { return !cancelled || !cancelled->isVisible(); }));
    EXPECT_TRUE(stored(id));

    menu = openMenu(id);
    ASSERT_NE(menu, nullptr);
    choose(menu, QStringLiteral("Delete"));
    box = confirmation();
    ASSERT_NE(box, nullptr);
    answer(box, QStringLiteral("Delete"));
    // The click only starts the deletion, so the database is polled until the row is gone.
    ASSERT_TRUE(waitUntil([&] { return !stored(id); }));
    EXPECT_TRUE(stored(keep));
    // The watched list drops the row with its next delivery.
    refresh();
    EXPECT_EQ(rowOf(id), -1);
    EXPECT_EQ(view->model()->rowCount(), 1);
    // Removing a message must leave its chat in place.
    const std::optional<Chat> chat = runTask(service->getChatById(chatId));
    ASSERT_TRUE(chat.has_value());
}

// The entries' icons stand in one column and their words in another, the
// red Delete as the others, in both themes.
TEST_F(MessageActionsTest, TheMenusIconsAndWordsStandInColumns)
{
    const QString id = store(me, QStringLiteral("text"), QStringLiteral("line up"), QStringLiteral("read"));
    showAndSettle();
    // Pixel columns within the grabbed menu image; -1 means not found. The words are looked for
    // only after the icon, so a found words column implies a found icon column.
    struct Columns {
        int icon = -1;
        int words = -1;
    };
    // The first inked column of the entry (its icon), then the first after
    // a gap of at least three blank columns (its words).
    const auto columnsOf = [](const QImage& image, const QRect& entry, const QColor& ground) {
        // A column counts as inked when at least one of its pixels stands out from the ground by a
        // contrast ratio above 1.5, which passes over faint shading.
        const auto inked = [&](int x) {
            for (int y = entry.top(); y <= entry.bottom(); ++y)
                if (yorv::test::contrastRatio(QColor(image.pixel(x, y)), ground) > 1.5)
                    return true;
            return false;
        };
        Columns found;
        int blank = 0;
        // Short gaps inside an icon must not be taken for the space before the words. With ink at
        // 10-12 and 15-20, the gap of two leaves blank at 2 and the icon stays at 10; if ink
        // returns at 30, nine blank columns have been counted and words becomes 30.
        for (int x = entry.left(); x <= entry.right() && found.words < 0; ++x) {
            const bool ink = inked(x);
            if (ink && found.icon < 0)
                found.icon = x;
            else if (ink && blank >= 3)
                found.words = x;
            blank = ink ? 0 : blank + 1;
        }
        return found;
    };
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // The theme is set for the application, not for this view, so the menu is opened anew
        // after the switch to be drawn in the new colours.
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        QMenu* menu = openMenu(id);
        ASSERT_NE(menu, nullptr);
        saveArtifact(menu, dark ? QStringLiteral("message_menu_dark.png") : QStringLiteral("message_menu_light.png"));
        const QImage image = menu->grab().toImage();
        // Most of the menu's area is background, so its most frequent colour serves as the ground
        // that ink is measured against.
        const QColor ground = yorv::test::dominantColor(image, image.rect());
        const QList<QAction*> actions = menu->actions();
        // The text is an own one that was read, so the entries are Copy at 0 and Delete at 1; the
        // indexes below rely on that order.
        ASSERT_EQ(actions.size(), 2);
        const Columns copy = columnsOf(image, menu->actionGeometry(actions.at(0)), ground);
        const Columns remove = columnsOf(image, menu->actionGeometry(actions.at(1)), ground);
        ASSERT_GE(copy.words, 0);
        ASSERT_GE(remove.words, 0);
        EXPECT_NEAR(remove.icon, copy.icon, 1) << remove.icon << " " << copy.icon;
        EXPECT_NEAR(remove.words, copy.words, 1) << remove.words << " " << copy.words;
        // Delete's words in the error red that reads there; Copy's in the text colour.
        const auto strongest = [&](const QRect& area) {
            QColor best = ground;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    if (yorv::test::contrastRatio(QColor(image.pixel(x, y)), ground)
                        > yorv::test::contrastRatio(best, ground))
                        best = QColor(image.pixel(x, y));
            return best;
        };
        // Starts at the words column so that the icon's pixels cannot be picked as the strongest
        // colour.
        const auto words = [&](QAction* action, int from) {
            const QRect entry = menu->actionGeometry(action);
            return strongest(QRect(from, entry.top(), entry.right() - from, entry.height()));
        };
        const QColor red = words(actions.at(1), remove.words);
        const AppColorScheme colors = dark ? AppTheme::darkTheme().colorScheme : AppTheme::lightTheme().colorScheme;
        // Equal colours give a ratio of 1, so an upper bound of 1.1 leaves room only for a slight
        // rendering difference.
        EXPECT_LE(yorv::test::contrastRatio(red, colors.errorText), 1.1) << red.name().toStdString();
        EXPECT_GE(yorv::test::contrastRatio(red, ground), 4.5) << red.name().toStdString();
        EXPECT_LE(yorv::test::contrastRatio(words(actions.at(0), copy.words), colors.onSurface), 1.1);
        menu->close();
    }
    AppTheme::apply(AppTheme::lightTheme());
}

TEST_F(MessageActionsTest, AttachmentMenuNamesTheKindAndDeletes)
{
    // The content is empty, so there is nothing to copy and Delete is the one entry expected. The
    // dialog's title is taken from the row's type.
    const QString voice = store(peer, QStringLiteral("voice"), QString());
    showAndSettle();
    QMenu* menu = openMenu(voice);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries(menu), QStringList{"Delete"});
    choose(menu, QStringLiteral("Delete"));
    QMessageBox* box = confirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Delete Voice Message"));
    // Escape answers no.
    QTest::keyClick(box, Qt::Key_Escape);
    // There is no event to wait for when nothing should happen, so this short pause gives a
    // mistaken deletion the chance to run before the row is looked up.
    QTest::qWait(20);
    EXPECT_TRUE(stored(voice));

    menu = openMenu(voice);
    ASSERT_NE(menu, nullptr);
    choose(menu, QStringLiteral("Delete"));
    box = confirmation();
    ASSERT_NE(box, nullptr);
    answer(box, QStringLiteral("Delete"));
    ASSERT_TRUE(waitUntil([&] { return !stored(voice); }));
}

TEST_F(MessageActionsTest, EmptyTextAndSystemCardsOpenNoMenu)
{
    const QString empty = store(peer, QStringLiteral("text"), QString());
    const QString system = store(peer, QStringLiteral("system"), QStringLiteral("Secured\nEnd-to-end"));
    showAndSettle();
    for (const QString& id : {empty, system}) {
        // Calls the method directly, so the result does not depend on whether such a row has a
        // bubble that could be hit with the mouse.
        view->showMessageMenu(rowOf(id));
        QTest::qWait(20);
        bool anyVisible = false;
        // Searches for menus of any name, so one opened under a different object name would be
        // noticed as well.
        for (QMenu* m : view->listView()->findChildren<QMenu*>())
            anyVisible = anyVisible || m->isVisible();
        EXPECT_FALSE(anyVisible);
    }
}

TEST_F(MessageActionsTest, LinkOpensOnlyAfterTheUserConfirms)
{
    const QString id = store(peer, QStringLiteral("text"), QStringLiteral("tickets at www.example.com/t?id=4 today"));
    showAndSettle();
    MessageItemView* list = view->listView();
    const int row = rowOf(id);
    // Repeats the layout the view uses for this row, with the same width, font and message, to
    // learn where the link is drawn. The first flag is false for this received text and true for
    // the own text in the re-send test. If these arguments drift from the view's, the click below
    // misses the link.
    const MessageBubbleLayout layout(view->model()->messageAt(row), false, false, list->viewport()->width(),
                                     list->font(), AppTheme::lightTheme().colorScheme);
    ASSERT_EQ(layout.links().size(), 1);
    // Link rectangles are relative to the layout, so the row's origin in the viewport is added to
    // get a clickable point.
    const QPoint onLink = list->layoutOrigin(row) + layout.linkRects(0).first().center();

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, onLink);
    QMessageBox* box = confirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Open Link"));
    saveArtifact(box, QStringLiteral("message_link_confirmation_light.png"));
    // The theme changes while the dialog is open, so one box is captured in both looks. It has to
    // be light again before the grab below, which is compared with the light scheme's colours.
    AppTheme::apply(AppTheme::darkTheme());
    saveArtifact(box, QStringLiteral("message_link_confirmation_dark.png"));
    AppTheme::apply(AppTheme::lightTheme());
    // Cancel is words on the dialog; Open Link the filled button.
    const QImage drawn = box->grab().toImage();
    // The button's position is mapped into the dialog because the image is a grab of the whole
    // dialog. A label that is not found yields an invalid colour, which makes the comparison fail.
    const auto fillOf = [&](const QString& text) {
        for (QAbstractButton* button : box->buttons())
            if (button->text() == text)
                return yorv::test::dominantColor(drawn, QRect(button->mapTo(box, QPoint(0, 0)), button->size()));
        return QColor();
    };
    // A button whose main colour is the dialog's own background has no fill.
    EXPECT_EQ(fillOf(QStringLiteral("Cancel")), yorv::test::dominantColor(drawn, drawn.rect()));
    EXPECT_EQ(fillOf(QStringLiteral("Open Link")), AppTheme::lightTheme().colorScheme.primary);
    EXPECT_TRUE(box->informativeText().startsWith(QStringLiteral("Are you sure you want to open this link?")));
    // The dialog shows the address as it was written in the message; the https scheme appears in
    // the URL handed to the opener, checked further down.
    EXPECT_TRUE(box->informativeText().endsWith(QStringLiteral("www.example.com/t?id=4")));
    EXPECT_TRUE(opened.isEmpty());
    answer(box, QStringLiteral("Cancel"));
    QTest::qWait(20);
    EXPECT_TRUE(opened.isEmpty());

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, onLink);
    box = confirmation();
    ASSERT_NE(box, nullptr);
    answer(box, QStringLiteral("Open Link"));
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://www.example.com/t?id=4"))});
    EXPECT_TRUE(logged(QStringLiteral("✅ Opened link: https://www.example.com/t?id=4")));

    // A click beside the link opens nothing.
    opened.clear();
    // Six pixels in from the bubble's corner is still on the bubble but not on the link's text, so
    // this tests the hit area of the link and not that of the row.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->bubbleRect(row).topLeft() + QPoint(6, 6));
    QTest::qWait(20);
    for (QMessageBox* b : view->findChildren<QMessageBox*>())
        EXPECT_FALSE(b->isVisible());
}

TEST_F(MessageActionsTest, AddressThatCannotBeOpenedIsReported)
{
    // The text itself does not matter, as openLink is called directly; the row is there because
    // showAndSettle needs one to settle on.
    const QString id = store(peer, QStringLiteral("text"), QStringLiteral("x"));
    showAndSettle();
    Q_UNUSED(id);
    // Replaces the recording opener with one that refuses, the way a desktop without a handler for
    // the address would.
    view->setUrlOpener([](const QUrl&) { return false; });
    view->openLink(QStringLiteral("example.com"));
    QMessageBox* box = confirmation();
    ASSERT_NE(box, nullptr);
    answer(box, QStringLiteral("Open Link"));
    ASSERT_TRUE(waitUntil([&] { return view->noticeText() == QStringLiteral("Could not open link"); }));
    EXPECT_TRUE(logged(QStringLiteral("❌ Cannot launch URL: https://example.com")));
}

TEST_F(MessageActionsTest, FailedOwnTextOffersResendUnderItsId)
{
    const QString id = store(me, QStringLiteral("text"), QStringLiteral("did not go"), QStringLiteral("failed"));
    showAndSettle();
    QList<Message> resend;
    // The lambda fills a local list by reference, so the signal must not fire after the test body
    // has ended.
    QObject::connect(view.get(), &MessageListView::resendRequested, [&](const Message& m) { resend.append(m); });
    MessageItemView* list = view->listView();
    const int row = rowOf(id);
    // Same arguments as the view's own layout, with the first flag true for an own message. The
    // chip's rectangle is null when no chip is drawn, hence the check before its centre is used.
    const MessageBubbleLayout layout(view->model()->messageAt(row), true, false, list->viewport()->width(),
                                     list->font(), AppTheme::lightTheme().colorScheme);
    ASSERT_FALSE(layout.retryChipRect().isNull());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->layoutOrigin(row) + layout.retryChipRect().center());
    ASSERT_EQ(resend.count(), 1);
    // The request carries the stored row's id, so the re-send concerns that same message and not a
    // new one.
    EXPECT_EQ(resend.at(0).id, id);
    EXPECT_EQ(resend.at(0).content, QStringLiteral("did not go"));
    EXPECT_TRUE(logged(QStringLiteral("🔄 TEXT BUBBLE: Retry send tapped for ") + id));
}

// The menu of a text offers "Send again" only where its bubble shows the
// SEND chip: an own text that failed. Chosen, it asks for the re-send the
// chip asks for, once.
TEST_F(MessageActionsTest, OnlyAFailedOwnTextsMenuOffersSendAgain)
{
    struct Case {
        const char* name;
        bool mine;
        const char* status;
        bool offered;
    };
    // The last case has the failed status but the wrong sender, and the three before it the right
    // sender but another status, so each condition is tested apart from the other.
    const Case cases[] = {
        {"own failed", true, "failed", true},
        {"own sent", true, "sent", false},
        {"own read", true, "read", false},
        {"own pending", true, "pending", false},
        {"received, marked failed", false, "failed", false},
    };
    QList<Message> resend;
    QObject::connect(view.get(), &MessageListView::resendRequested, [&](const Message& m) { resend.append(m); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resend.clear();
        const QString id = store(c.mine ? me : peer, QStringLiteral("text"), QString::fromLatin1(c.name),
                                 QString::fromLatin1(c.status));
        // Rows from earlier cases stay in the chat. The new one is the newest, and settling at the
        // bottom brings its bubble into view for openMenu.
        showAndSettle();
        QMenu* menu = openMenu(id);
        ASSERT_NE(menu, nullptr);
        const QStringList expected = c.offered ? QStringList{"Send again", "Copy", "Delete"} : QStringList{"Copy", "Delete"};
        EXPECT_EQ(entries(menu), expected);
        if (c.offered) {
            saveArtifact(menu, QStringLiteral("message_menu_failed_text_light.png"));
            choose(menu, QStringLiteral("Send again"));
            ASSERT_EQ(resend.count(), 1);
            EXPECT_EQ(resend.at(0).id, id);
            EXPECT_EQ(resend.at(0).content, QString::fromLatin1(c.name));
        }
        // A menu left open would still be visible in the next round, where openMenu could return
        // it in place of the new one.
        menu->close();
        EXPECT_TRUE(resend.count() == (c.offered ? 1 : 0));
    }
}

} // namespace

namespace {

TEST_F(MessageActionsTest, FailedDeletionIsReportedAndTheRowStays)
{
    const QString id = store(peer, QStringLiteral("image"), QString());
    showAndSettle();
    // Makes SQLite abort any delete on the table with a known text. It is installed after the row
    // is stored and affects deletes alone, so reading and showing the message still work.
    runTask(database->customStatement(QStringLiteral(
        "CREATE TRIGGER refuse_delete BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'deletion refused'); END")));
    view->deleteMessage(rowOf(id));
    QMessageBox* box = confirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Delete Image"));
    answer(box, QStringLiteral("Delete"));
    ASSERT_TRUE(waitUntil([&] { return view->noticeText().startsWith(QStringLiteral("Failed to delete: ")); }));
    // The database's own message has to come through to the notice, not just the general prefix.
    EXPECT_TRUE(view->noticeText().contains(QStringLiteral("deletion refused"))) << view->noticeText().toStdString();
    EXPECT_EQ(loggedCount(QStringLiteral("Failed to delete image message: ")), 1);
    EXPECT_TRUE(stored(id));
    // Reads the rows again, so the check covers what the database still holds and not merely a row
    // the view had not yet dropped.
    refresh();
    EXPECT_GE(rowOf(id), 0);
}

TEST_F(MessageActionsTest, KeyboardReachesTheMenuOfABubble)
{
    store(peer, QStringLiteral("text"), QStringLiteral("first"));
    const QString last = store(me, QStringLiteral("text"), QStringLiteral("second"));
    showAndSettle();
    MessageItemView* list = view->listView();
    list->setFocus(Qt::TabFocusReason);
    // Makes the newer message current. Copy must then yield "second", which shows that the menu
    // acts on the current row and not on the first one or on the mouse position.
    list->setCurrentIndex(view->model()->index(rowOf(last)));
    QTest::keyClick(list, Qt::Key_Return);
    QMenu* menu = nullptr;
    // openMenu cannot be used here because it sends a mouse event itself; the wait is the same,
    // but the Return key has to be what opens the menu.
    ASSERT_TRUE(waitUntil([&] {
        for (QMenu* candidate : list->findChildren<QMenu*>(QStringLiteral("messageMenu")))
            if (candidate->isVisible())
                menu = candidate;
        return menu != nullptr;
    }));
    choose(menu, QStringLiteral("Copy"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("second"));
}

} // namespace
