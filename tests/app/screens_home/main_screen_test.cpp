#include "screens/chat_list/chat_list_model.h"
#include "screens/chat_list/chat_list_screen.h"
#include "screens/chat_list/chat_list_tile.h"
#include "screens/home/desktop_chat_list_screen.h"
#include "screens/home/desktop_layout.h"
#include "screens/home/home_widgets.h"
#include "screens/home/main_screen.h"
#include "screens/home/page_navigator.h"
#include "screens/home/responsive_navigation.h"
#include "screens/new_chat/new_chat_screen.h"
#include "screens/settings/settings_screen.h"
#include "screens/chat/chat_screen.h"
#include "models/message_model.h"
#include "widgets/message_list/message_item_view.h"
#include "theme/app_theme.h"
#include "utils/bidi_text_handler.h"
#include "widgets/composer/message_input.h"
#include "widgets/modal_sheet.h"

#include "tests/app/screens_home/home_fixture.h"
#include "tests/support/artifacts.h"
#include "tests/support/emoji_ink.h"

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QListView>
#include <QPointer>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

using yorv::test::HomeFixture;
using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

class MainScreenTest : public HomeFixture {
protected:
    // Destroys the window while the fixture's provider scope is still filled. It does nothing more
    // when a test has already reset the window itself.
    void closeOwned() override { screen.reset(); }

    void open(int width, int height = 720)
    {
        screen = std::make_unique<MainScreen>();
        // The size is set before show(), so the window first appears at the width under test and
        // not at a default one.
        screen->resize(width, height);
        screen->show();
        QCoreApplication::processEvents();
    }

    void resizeTo(int width)
    {
        // Only the width changes. Crossing a breakpoint swaps the layout, so tests ask the screen
        // for its layout, navigator or list again afterwards instead of keeping old pointers.
        screen->resize(width, screen->height());
        QCoreApplication::processEvents();
    }

    // Waits for both the row count and the end of loading in each row, because a row can be in the
    // model before its details are. The list screen is fetched anew on each poll, as it can be
    // missing or replaced when the layout changes. False means the wait ran out.
    bool listSettled(int rows)
    {
        return waitUntil([&] {
            ChatListScreen* list = screen->chatListScreen();
            if (!list || list->model()->rowCount() != rows)
                return false;
            for (int i = 0; i < rows; ++i)
                if (list->model()->index(i).data(ChatListModel::IsLoadingRole).toBool())
                    return false;
            return true;
        });
    }

    // A few conversations as a real user would have them.
    void putConversations(const QString& me)
    {
        // Tests address these rows by index and depend on newest-first order: Alice is row 0 (30
        // seconds old), Noam row 1 (10 minutes), Layla row 2 (3 hours). Changing the ages or
        // adding a newer chat shifts those indexes, and the count of six passed to listSettled().
        const QString alice = newId(), noam = newId(), layla = newId(), sam = newId(), kim = newId();
        putUser(alice, QStringLiteral("Alice Martin"), QStringLiteral("alice"));
        putUser(noam, QStringLiteral("נועם כהן"), QStringLiteral("noam"));
        putUser(layla, QStringLiteral("ليلى"), QStringLiteral("layla"));
        putUser(sam, QStringLiteral("Sam Carter"), QStringLiteral("sam"));
        putUser(kim, QStringLiteral("Kim"), QStringLiteral("kim"));
        putChat({newId(), alice, {}, QStringLiteral("See you at 7 🎉🍕"), ago(30), alice, QStringLiteral("delivered"), 3});
        putChat({newId(), noam, {}, QStringLiteral("שלום! מה שלומך היום?"), ago(600), me, QStringLiteral("read"), 0});
        // This row joins a right-to-left preview with a count of 120, which the badge shortens to
        // "99+"; the badge test needs both in one row.
        putChat({newId(), layla, {}, QStringLiteral("مرحبا، كيف حالك؟ 😊"), ago(3 * 3600), layla,
                 QStringLiteral("delivered"), 120});
        // The one chat without a participant: its title can only come from its own name, while the
        // others have no name and take theirs from the user row.
        putChat({newId(), std::nullopt, QStringLiteral("Weekend hike"), QStringLiteral("Photo"), ago(26 * 3600),
                 sam, QStringLiteral("delivered"), 0});
        putChat({newId(), sam, {}, QStringLiteral("Sounds good, I'll send the notes over tonight after the meeting"),
                 ago(3 * 86400), me, QStringLiteral("delivered"), 0});
        // A chat with no message at all: text and time are null, and the fields left out keep
        // their defaults, unread 0 and not pinned.
        putChat({newId(), kim, {}, std::nullopt, std::nullopt});
    }

    std::unique_ptr<MainScreen> screen;
};

TEST_F(MainScreenTest, BreakpointsSwapTheLayoutsAndEmptyTheSelection)
{
    // 600 is the first width with two panes on the pinned Linux platform, and 599 the last without
    // them.
    open(600);
    EXPECT_TRUE(screen->isShowingDesktopLayout());
    EXPECT_EQ(screen->objectName(), QStringLiteral("MainScreen"));
    resizeTo(599);
    EXPECT_FALSE(screen->isShowingDesktopLayout());
    ASSERT_NE(screen->navigator(), nullptr);
    EXPECT_FALSE(screen->chatListScreen()->isDesktop());

    // On Android the change comes later: 700 is still narrow and 900 is wide. Each new platform is
    // followed by a width different from the last, since resizing a widget to the size it already
    // has sends no resize event.
    ResponsiveHelper::setPlatformOverride(TargetPlatform::Android);
    resizeTo(700);
    EXPECT_FALSE(screen->isShowingDesktopLayout());
    resizeTo(900);
    EXPECT_TRUE(screen->isShowingDesktopLayout());

    ResponsiveHelper::setPlatformOverride(TargetPlatform::Windows);
    resizeTo(700);
    ASSERT_TRUE(screen->isShowingDesktopLayout());
    // No row "c1" exists in the store; selecting works from the given id and name alone.
    screen->desktopLayout()->_onChatSelected(QStringLiteral("c1"), QStringLiteral("Ann"));
    // Passing through 500 drops the two-pane layout, so the one at 800 has to start with no
    // selection and no remembered conversations.
    resizeTo(500);
    resizeTo(800);
    ASSERT_TRUE(screen->isShowingDesktopLayout());
    EXPECT_FALSE(screen->desktopLayout()->selectedChatId().has_value());
    EXPECT_TRUE(screen->desktopLayout()->chatScreenCache().isEmpty());
}

TEST_F(MainScreenTest, TwoPanesSelectionBuildsOneScreenPerConversation)
{
    open(1000);
    DesktopLayout* layout = screen->desktopLayout();
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->chatList()->width(), DesktopLayout::kListWidth);
    EXPECT_EQ(layout->currentChatScreen(), nullptr);
    EXPECT_TRUE(layout->emptyState()->isVisible());
    EXPECT_EQ(layout->emptyState()->titleLabel()->text(), QStringLiteral("Select a conversation"));
    EXPECT_EQ(layout->emptyState()->textLabel()->text(), QStringLiteral("Choose a chat from the list to start messaging"));

    int built = 0;
    // Connected before the first selection, so the counter sees every screen built in this test.
    // With the layout as context, the connection ends when the layout does.
    QObject::connect(layout, &DesktopLayout::chatScreenCreated, layout, [&](QWidget*) { ++built; });
    layout->_onChatSelected(QStringLiteral("X"), QStringLiteral("Xena"), QStringLiteral("user-x"));
    // The same id with another name and contact must reuse the open screen. Only the layout's own
    // selected name follows the newer call, which is why "Xena" and "Other name" are both expected
    // below.
    layout->_onChatSelected(QStringLiteral("X"), QStringLiteral("Other name"), QStringLiteral("user-y"));
    EXPECT_EQ(built, 1);
    const auto* chat = yorv::test::standIn(layout->currentChatScreen());
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->objectName(), QStringLiteral("chat_X"));
    // The first selection's description stays.
    EXPECT_EQ(chat->arguments().contactName, QStringLiteral("Xena"));
    EXPECT_EQ(chat->arguments().contactId, QStringLiteral("user-x"));
    EXPECT_EQ(chat->arguments().conversationId, QStringLiteral("X"));
    EXPECT_FALSE(layout->emptyState()->isVisible());
    EXPECT_EQ(layout->selectedContactName(), QStringLiteral("Other name"));

    // Another conversation replaces the screen; coming back builds X anew
    // from the cached description.
    QPointer<QWidget> first = layout->currentChatScreen();
    layout->_onChatSelected(QStringLiteral("Y"), QStringLiteral("Yuri"));
    EXPECT_EQ(layout->currentChatScreen()->objectName(), QStringLiteral("chat_Y"));
    // The old screen may be deleted later by the event loop, so the test waits for the guarded
    // pointer to become null instead of checking it at once.
    ASSERT_TRUE(waitUntil([&] { return first.isNull(); }));
    layout->_onChatSelected(QStringLiteral("X"), QStringLiteral("Renamed"));
    // X, Y and X again make three screens, while the cache holds two descriptions, one for each
    // conversation. The name passed on the return, "Renamed", does not replace the cached "Xena".
    EXPECT_EQ(built, 3);
    EXPECT_EQ(yorv::test::standIn(layout->currentChatScreen())->arguments().contactName, QStringLiteral("Xena"));
    EXPECT_EQ(layout->chatScreenCache().size(), 2);
    EXPECT_EQ(layout->selectedChatId(), QStringLiteral("X"));
}

TEST_F(MainScreenTest, TappingARowInTwoPanesShowsItsConversation)
{
    const QString me = newId(), peer = newId(), chatId = newId();
    putUser(peer, QStringLiteral("Hana"), QStringLiteral("hana"));
    putChat({chatId, peer, {}, QStringLiteral("ping"), ago(5)});
    open(1000);
    ASSERT_TRUE(listSettled(1));
    QListView* list = screen->chatListScreen()->listView();
    // visualRect() answers in viewport coordinates, so the click has to be sent to the viewport
    // and not to the list itself.
    const QRect row = list->visualRect(list->model()->index(0, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center() + QPoint(60, 0));
    DesktopLayout* layout = screen->desktopLayout();
    ASSERT_NE(layout->currentChatScreen(), nullptr);
    EXPECT_EQ(layout->currentChatScreen()->objectName(), QStringLiteral("chat_") + chatId);
    const auto* chat = yorv::test::standIn(layout->currentChatScreen());
    // The chat row was stored without a name, so "Hana" shows that the title was taken from the
    // participant's user row and carried through the tap into the arguments.
    EXPECT_EQ(chat->arguments().contactName, QStringLiteral("Hana"));
    EXPECT_EQ(chat->arguments().contactId, peer);
    // The selection also has to travel back: the tapped row's tile in the model carries the mark.
    EXPECT_TRUE(screen->chatListScreen()->model()->index(0).data(ChatListModel::TileRole).value<ChatListTile>().isSelected);
}

TEST_F(MainScreenTest, NarrowWindowPushesPagesWithABackAction)
{
    const QString peer = newId(), chatId = newId();
    putUser(peer, QStringLiteral("Ivo"), QStringLiteral("ivo"));
    putChat({chatId, peer, {}, QStringLiteral("hey"), ago(5)});
    open(500);
    ASSERT_TRUE(listSettled(1));
    PageNavigator* navigator = screen->navigator();
    ASSERT_NE(navigator, nullptr);
    QListView* list = screen->chatListScreen()->listView();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    // Depth counts the list as the first page, so 2 means one page lies over it and 1 means the
    // list alone.
    ASSERT_EQ(navigator->depth(), 2);
    EXPECT_EQ(navigator->currentPage()->objectName(), QStringLiteral("chat_") + chatId);
    auto* back = navigator->findChild<IconButton*>(QStringLiteral("app_bar_leading"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->accessibleName(), QStringLiteral("Back"));
    back->click();
    EXPECT_EQ(navigator->depth(), 1);

    // Secondary screens are pages here, with their own bar's back arrow.
    screen->chatListScreen()->openSettings();
    ASSERT_EQ(navigator->depth(), 2);
    auto* settings = qobject_cast<SettingsScreen*>(navigator->currentPage());
    ASSERT_NE(settings, nullptr);
    // Escape sent to the page pops it just as the back button does.
    QTest::keyClick(settings, Qt::Key_Escape);
    EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(MainScreenTest, SecondaryScreensAreSizeLimitedDialogsBesideTwoPanes)
{
    // The window is larger than the dialog's limits in both directions, so the 600 by 800 cap is
    // what holds the dialog and not the window's own size.
    open(950, 900);
    screen->chatListScreen()->openSettings();
    // openSettings() has already returned here with the modal dialog still up, so the test can
    // look inside it without a nested event loop.
    auto* dialog = screen->findChild<QDialog*>(QStringLiteral("responsive_dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->maximumSize(), QSize(600, 800));
    EXPECT_LE(dialog->width(), 600);
    EXPECT_LE(dialog->height(), 800);
    EXPECT_NE(dialog->findChild<SettingsScreen*>(), nullptr);
    saveBothThemes(dialog, QStringLiteral("settings_dialog"));
    // The route is fetched and connected before the click, because closing the dialog is what
    // emits finished().
    ResponsiveRoute* route = ResponsiveNavigation::routeOf(dialog->findChild<SettingsScreen*>());
    ASSERT_NE(route, nullptr);
    bool finished = false;
    QObject::connect(route, &ResponsiveRoute::finished, screen.get(), [&] { finished = true; });
    dialog->findChild<IconButton*>(QStringLiteral("app_bar_leading"))->click();
    EXPECT_TRUE(finished);
    // Both dialogs carry the same object name. The closed one is deleted now, so that the lookup
    // further down cannot find it in place of the new one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // 700 still gives two panes here, so New Chat opens as a dialog too, with smaller limits of
    // its own.
    resizeTo(700);
    screen->chatListScreen()->openNewChat();
    dialog = screen->findChild<QDialog*>(QStringLiteral("responsive_dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->maximumSize(), QSize(500, 700));
    auto* newChat = dialog->findChild<NewChatScreen*>();
    ASSERT_NE(newChat, nullptr);
    // A conversation made there is selected on the right.
    emit newChat->conversationReady(QStringLiteral("fresh"), QStringLiteral("Jo"), QStringLiteral("user-jo"));
    ASSERT_NE(screen->desktopLayout()->currentChatScreen(), nullptr);
    EXPECT_EQ(screen->desktopLayout()->currentChatScreen()->objectName(), QStringLiteral("chat_fresh"));
    dialog->reject();
}

TEST_F(MainScreenTest, ANewConversationOpensAsAPageInANarrowWindow)
{
    open(500);
    PageNavigator* navigator = screen->navigator();
    screen->chatListScreen()->openNewChat();
    ASSERT_EQ(navigator->depth(), 2);
    auto* newChat = qobject_cast<NewChatScreen*>(navigator->currentPage());
    ASSERT_NE(newChat, nullptr);
    // close() reports whether there was something to close, and the page has left the stack when
    // it returns.
    EXPECT_TRUE(ResponsiveNavigation::close(newChat));
    EXPECT_EQ(navigator->depth(), 1);
    screen->chatListScreen()->openNewChat();
    newChat = qobject_cast<NewChatScreen*>(navigator->currentPage());
    // Closes first and announces the conversation second. The closed screen must still exist for
    // the emit, so no turn of the event loop may come between the two calls.
    ResponsiveNavigation::close(newChat);
    emit newChat->conversationReady(QStringLiteral("c9"), QStringLiteral("Lu"), QStringLiteral("user-lu"));
    // Depth 2 and not 3: the conversation lies directly on the list, with no New Chat page left
    // beneath it.
    ASSERT_EQ(navigator->depth(), 2);
    EXPECT_EQ(navigator->currentPage()->objectName(), QStringLiteral("chat_c9"));
    EXPECT_EQ(yorv::test::standIn(navigator->currentPage())->arguments().contactId, QStringLiteral("user-lu"));
}

namespace {

// A conversation screen of just its composer, at its foot.
class ComposerStandIn : public QWidget {
public:
    explicit ComposerStandIn(const ChatScreen::Arguments& arguments)
    {
        setAccessibleName(arguments.contactName);
        auto* layout = new QVBoxLayout(this);
        layout->addStretch(1);
        // The document and the composer are children of this widget, so both go when the layout
        // drops the screen; the sheet test relies on that. A screen opened for a contact may have
        // no conversation id, in which case the name ends after the underscore.
        composer = new MessageInput(QStringLiteral("message_input_") + arguments.conversationId.value_or(QString()),
                                    new QTextDocument(this), {}, this);
        layout->addWidget(composer);
    }
    // The button is found by its accessible name, since the composer is used from outside; null
    // when it has none.
    QToolButton* addButton() const
    {
        for (QToolButton* button : composer->findChildren<QToolButton*>())
            if (button->accessibleName() == QStringLiteral("Add attachment"))
                return button;
        return nullptr;
    }
    MessageInput* composer;
};

// A sheet that has ended can remain a child of the window until it is deleted, so being found by
// name is not enough: it must be visible and not ended. The search goes through the whole tree
// under the window.
ModalSheet* shownSheet(QWidget* window)
{
    for (ModalSheet* sheet : window->findChildren<ModalSheet*>(QStringLiteral("attachment_sheet")))
        if (sheet->isVisible() && !sheet->hasEnded())
            return sheet;
    return nullptr;
}

} // namespace

// Switching conversation in two panes replaces the right pane's screen; an
// attachment sheet that the left conversation's composer opened goes with
// it instead of staying over the new screen with dead buttons.
TEST_F(MainScreenTest, AnAttachmentSheetGoesWithTheConversationLeftInTwoPanes)
{
    ChatScreenFactory::setMaker([](ChatScreen::Arguments arguments) -> std::unique_ptr<QWidget> {
        return std::make_unique<ComposerStandIn>(arguments);
    });
    const QString peer = newId(), chatId = newId();
    putUser(peer, QStringLiteral("Hana"), QStringLiteral("hana"));
    putChat({chatId, peer, {}, QStringLiteral("ping"), ago(5)});
    open(1000);
    ASSERT_TRUE(listSettled(1));
    DesktopLayout* layout = screen->desktopLayout();
    // X is not the stored row, so a click that reached the row under the sheet would change the
    // selection, and the check for "X" below would catch it.
    layout->_onChatSelected(QStringLiteral("X"), QStringLiteral("Xena"));
    auto* first = dynamic_cast<ComposerStandIn*>(layout->currentChatScreen());
    ASSERT_NE(first, nullptr);
    first->addButton()->click();
    QPointer<ModalSheet> sheet = shownSheet(screen.get());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->owner(), first->composer);

    // Over the list, the click lands on the dimmed area: the sheet closes
    // and the selection stays.
    QListView* list = screen->chatListScreen()->listView();
    // The row's centre is taken from viewport to window coordinates to find what lies on top
    // there, then into that widget's own coordinates for the click.
    const QPoint onRow = list->viewport()->mapTo(screen.get(), list->visualRect(list->model()->index(0, 0)).center());
    QWidget* target = screen->childAt(onRow);
    // The sheet belongs to the right pane's composer and yet covers the list as well, so it is the
    // topmost child even over a row.
    ASSERT_EQ(target, sheet.data());
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(screen.get(), onRow));
    ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }));
    EXPECT_EQ(layout->selectedChatId(), QStringLiteral("X"));

    // Another conversation chosen while the sheet is up (a notification
    // tap, a share) takes the sheet away with the screen it belonged to.
    first->addButton()->click();
    sheet = shownSheet(screen.get());
    ASSERT_NE(sheet, nullptr);
    // The selection is made directly, since a click on the list would be caught by the sheet.
    layout->_onChatSelected(QStringLiteral("Y"), QStringLiteral("Yuri"));
    ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }));
    auto* second = dynamic_cast<ComposerStandIn*>(layout->currentChatScreen());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(shownSheet(screen.get()), nullptr);

    // The new screen's composer opens its own, whose close button works.
    second->addButton()->click();
    QPointer<ModalSheet> fresh = shownSheet(screen.get());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->owner(), second->composer);
    QToolButton* close = nullptr;
    for (QToolButton* button : fresh->findChildren<QToolButton*>())
        if (button->accessibleName() == QStringLiteral("Close attachment options"))
            close = button;
    ASSERT_NE(close, nullptr);
    close->click();
    ASSERT_TRUE(waitUntil([&] { return fresh.isNull(); }));
}

// The glyphs of the unread badge in a row as the list drew it (a pill of the
// theme's primary colour at the row's right end, the count on it), left to
// right: each one's height in pixels.
QList<int> badgeGlyphHeights(const QImage& row, const QColor& pill)
{
    // Sums the differences of the three channels, from 0 for the same colour to 765 for black
    // against white. Under 60 counts as pill and over 300 as ink; the blended edge pixels between
    // them are neither. With a pill of (0, 100, 200), the colour (10, 110, 210) is 30 away and so
    // pill, while white is 255 + 155 + 55 = 465 away and so ink.
    const auto distance = [&](int x, int y) {
        const QColor c = row.pixelColor(x, y);
        return std::abs(c.red() - pill.red()) + std::abs(c.green() - pill.green()) + std::abs(c.blue() - pill.blue());
    };
    const auto onPill = [&](int x, int y) { return distance(x, y) < 60; };
    const auto ink = [&](int x, int y) { return distance(x, y) > 300; };
    // The pill: the longest run of its colour in the lower right of the row
    // (a line above or below its text).
    int pillLeft = -1, pillRight = -1;
    // Only the lower half and right third of the row are searched, which keeps the name, the time
    // and the avatar out of the measurement. Digits cut a line of the pill into pieces, so the
    // longest run lies clear of them.
    for (int y = row.height() / 2; y < row.height(); ++y) {
        int x = row.width() * 2 / 3;
        while (x < row.width()) {
            if (!onPill(x, y)) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < row.width() && onPill(x, y))
                ++x;
            // A length is compared with the distance between end pixels, which is one less: a run
            // from 100 to 119 gives x - start = 20 and is stored as 19. A run of equal length
            // further down therefore replaces the earlier one.
            if (x - start > pillRight - pillLeft)
                pillLeft = start, pillRight = x - 1;
        }
    }
    // No pill, or one under 11 pixels wide, gives an empty list, which the caller sees as a wrong
    // number of glyphs.
    if (pillLeft < 0 || pillRight - pillLeft < 10)
        return {};
    int top = -1, bottom = -1;
    // A column close to the left end, taken to be clear of digits, gives the rows between which
    // the glyphs are looked for.
    for (int y = row.height() / 2; y < row.height(); ++y)
        if (onPill(pillLeft + 3, y)) {
            top = top < 0 ? y : top;
            bottom = y;
        }
    QList<int> heights;
    bool inGlyph = false;
    // Walks the pill column by column. A column with ink starts a glyph or continues the current
    // one, and a column without ink ends it, so two glyphs count separately only if at least one
    // empty column lies between them.
    for (int x = pillLeft; x <= pillRight; ++x) {
        // Only what the pill holds in this column (its ends are rounded).
        int columnTop = -1, columnBottom = -1;
        // Beyond the rounded ends the row's background could be far enough from the pill's colour
        // to pass as ink, so each column is first narrowed to the rows between its own outermost
        // pill pixels.
        for (int y = top; y <= bottom; ++y)
            if (onPill(x, y)) {
                columnTop = columnTop < 0 ? y : columnTop;
                columnBottom = y;
            }
        int inkTop = -1, inkBottom = -1;
        // A column with no pill pixel keeps columnTop at -1. The loop is then skipped and the
        // column counts as a gap.
        for (int y = columnTop + 1; columnTop >= 0 && y < columnBottom; ++y)
            if (ink(x, y)) {
                inkTop = inkTop < 0 ? y : inkTop;
                inkBottom = y;
            }
        if (inkTop < 0) {
            inGlyph = false;
            continue;
        }
        if (!inGlyph)
            heights.append(0);
        inGlyph = true;
        // A glyph's height is that of its tallest column, from first to last ink pixel with any
        // holes included: ink at rows 8 to 16 counts as 9.
        heights.last() = std::max(heights.last(), inkBottom - inkTop + 1);
    }
    return heights;
}

// A right-to-left preview leaves the count reading "99+": two digits, then
// the lower plus sign at the right end, as the list draws it in both themes,
// selected or not, not only as the text.
TEST_F(MainScreenTest, UnreadBadgeReadsLeftToRightAfterARightToLeftPreview)
{
    const QString me = newId();
    putConversations(me);
    open(1280, 720);
    ASSERT_TRUE(listSettled(6));
    ChatListModel* model = screen->chatListScreen()->model();
    const ChatListTile tile = model->index(2).data(ChatListModel::TileRole).value<ChatListTile>();
    // These two checks guard the test itself: without a right-to-left preview and a
    // three-character badge, the measurements below would prove nothing about their order.
    ASSERT_EQ(BidiTextHandler::getTextDirection(tile.lastMessage), Qt::RightToLeft);
    ASSERT_EQ(tile.badgeText(), QStringLiteral("99+"));
    QListView* list = screen->chatListScreen()->listView();
    for (const bool dark : {false, true}) {
        const ThemeData theme = dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
        AppTheme::apply(theme);
        for (const bool selected : {false, true}) {
            // Row 2 is the one measured. Choosing row 0 leaves it unselected and choosing its own
            // chat selects it, so both backgrounds are drawn in each theme.
            screen->desktopLayout()->_onChatSelected(model->chatIdAt(selected ? 2 : 0), QStringLiteral("x"), std::nullopt);
            QCoreApplication::processEvents();
            const QRect rowArea = list->visualRect(list->model()->index(2, 0));
            // Grabbing just the row's area makes the image start at the row's corner, which is
            // what badgeGlyphHeights() expects.
            const QImage row = list->viewport()->grab(rowArea).toImage();
            row.save(yorv::test::artifactsDir()
                     + QStringLiteral("/main_badge_row_%1%2.png")
                           .arg(selected ? QStringLiteral("selected_") : QString(),
                                dark ? QStringLiteral("dark") : QStringLiteral("light")));
            const QList<int> glyphs = badgeGlyphHeights(row, theme.colorScheme.primary);
            QStringList seen;
            for (const int height : glyphs)
                seen << QString::number(height);
            // On failure the measured heights are printed with the theme and state, as the count
            // alone would not show which glyphs ran together.
            ASSERT_EQ(glyphs.size(), 3) << seen.join(QLatin1Char(' ')).toStdString() << (dark ? " dark" : " light")
                                        << (selected ? " selected" : "");
            // Read left to right, "99+" gives something like 9, 9, 6. Mirrored to "+99" it would
            // give 6, 9, 9 and fail at this comparison.
            EXPECT_EQ(glyphs.at(0), glyphs.at(1)) << "two digits first; " << dark << selected;
            EXPECT_LT(glyphs.at(2), glyphs.at(0)) << "the plus sign last; " << dark << selected;
        }
    }
    AppTheme::apply(AppTheme::lightTheme());
}

// A person opened through New Chat (a contact, no conversation id) marks
// the conversation with them in the list, as a tap on its row does; opening
// another one moves the mark.
TEST_F(MainScreenTest, AConversationOpenedThroughNewChatIsMarkedInTheList)
{
    const QString me = newId();
    putConversations(me);
    open(1280, 720);
    ASSERT_TRUE(listSettled(6));
    ChatListModel* model = screen->chatListScreen()->model();
    // Collects all marked rows and not just the expected one, so a mark left behind on the
    // previous row fails the test as well.
    const auto selectedRows = [&] {
        QList<int> rows;
        for (int i = 0; i < model->rowCount(); ++i)
            if (model->index(i).data(ChatListModel::TileRole).value<ChatListTile>().isSelected)
                rows.append(i);
        return rows;
    };
    // putConversations() keeps its ids to itself, so the contact's id is read back from the model.
    const QString noam = model->index(1).data(ChatListModel::ContactIdRole).toString();
    ASSERT_FALSE(noam.isEmpty());
    DesktopLayout* layout = screen->desktopLayout();
    // With an empty conversation id the row can only be matched through the contact.
    layout->_onChatSelected(QString(), QStringLiteral("נועם כהן"), noam);
    EXPECT_EQ(selectedRows(), QList<int>{1});

    // The reverse case: a conversation id and no contact. The mark has to move from row 1 to row
    // 0.
    layout->_onChatSelected(model->chatIdAt(0), QStringLiteral("Alice Martin"), std::nullopt);
    EXPECT_EQ(selectedRows(), QList<int>{0});

    // A person with no conversation yet marks no row.
    layout->_onChatSelected(QString(), QStringLiteral("Nobody"), newId());
    EXPECT_TRUE(selectedRows().isEmpty());
}

// In two panes the list's bar and the open conversation's bar read as one:
// their bottom lines run at one height across the border between the
// panes, in both themes; both menus are the same drawn dots; and the newest
// bubble of the conversation stands clear of its composer.
TEST_F(MainScreenTest, TheTwoPanesDrawOneBarWithOneMenuSymbol)
{
    ChatScreenFactory::setMaker(nullptr); // the real conversation screen
    const QString me = newId(), peer = newId(), chatId = newId();
    // The real screen needs to know who is signed in; the message with i == 1 is sent by this user
    // and the other two by the peer.
    makeCurrentUser(me);
    putUser(peer, QStringLiteral("Hana Levi"), QStringLiteral("hana"));
    putChat({chatId, peer, {}, QStringLiteral("See you at 7 🎉"), ago(30), peer, QStringLiteral("delivered"), 0});
    for (int i = 0; i < 3; ++i) {
        MessageModel message;
        message.id = newId();
        message.conversationId = chatId;
        message.senderId = i == 1 ? me : peer;
        message.content = QStringLiteral("Message %1 of the evening plan").arg(i);
        // One minute apart: 600, 540 and 480 seconds ago, so the last one inserted is also the
        // newest.
        message.createdAt = QDateTime::currentDateTime().addSecs(-600 + 60 * i);
        message.updatedAt = message.createdAt;
        runTask(service->insertMessage(message, message.createdAt.toUTC()));
    }
    open(1280, 720);
    ASSERT_TRUE(listSettled(1));
    screen->desktopLayout()->_onChatSelected(chatId, QStringLiteral("Hana Levi"), peer);
    auto* chat = dynamic_cast<ChatScreen*>(screen->desktopLayout()->currentChatScreen());
    ASSERT_NE(chat, nullptr);
    auto* messages = chat->findChild<MessageItemView*>();
    ASSERT_NE(messages, nullptr);
    // The view may have no model until loading has finished, so that is tested before the row
    // count.
    ASSERT_TRUE(waitUntil([&] { return messages->model() && messages->model()->rowCount() == 3; }));

    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const ThemeData theme = dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
        // The two panes are grabbed in one image, so heights found in either of them can be
        // compared directly.
        AppTheme::apply(theme);
        QCoreApplication::processEvents();
        const QImage image = screen->grab().toImage();
        image.save(yorv::test::artifactsDir() + (dark ? QStringLiteral("/two_panes_bars_dark.png")
                                          : QStringLiteral("/two_panes_bars_light.png")));
        const QColor line = theme.colorScheme.surfaceContainerHighest;
        // The bar's bottom line in one column: the last row of its colour
        // in the top of the window.
        const auto lineRow = [&](int x) {
            // Looks for a row of the line's colour whose next row differs: a line covering rows 55
            // and 56 gives 56. Gives -1 when the column has no such edge in its first 120 rows,
            // which the check on left turns into a failure.
            for (int y = 0; y < 120; ++y)
                if (image.pixelColor(x, y) == line && image.pixelColor(x, y + 1) != line)
                    return y;
            return -1;
        };
        // One column in the middle of the list's pane and one 400 pixels into the conversation's.
        const int listPaneX = DesktopLayout::kListWidth / 2;
        const int chatPaneX = DesktopLayout::kListWidth + 400;
        const int left = lineRow(listPaneX);
        ASSERT_GE(left, 0);
        EXPECT_EQ(lineRow(chatPaneX), left);
        // Equal heights could still both be wrong, so the row is also tied to the shared bar
        // height, whose last row is one less than the height.
        EXPECT_EQ(left, kAppBarHeight - 1);
        // Unbroken on either side of the border.
        for (const int x : {2, DesktopLayout::kListWidth - 10, DesktopLayout::kListWidth + 10, screen->width() - 3})
            EXPECT_EQ(image.pixelColor(x, left), line) << "x " << x;

        auto* listMenu = screen->chatListScreen()->findChild<IconButton*>(QStringLiteral("chat_list_menu"));
        auto* chatMenu = chat->findChild<IconButton*>(QStringLiteral("chat_menu"));
        ASSERT_NE(listMenu, nullptr);
        ASSERT_NE(chatMenu, nullptr);
        EXPECT_EQ(chatMenu->homeIcon(), HomeIcon::MoreVertical);
        EXPECT_EQ(chatMenu->size(), listMenu->size());
        // Compares the pixels of the whole buttons, so background and size have to agree as well
        // as the dots.
        EXPECT_EQ(chatMenu->grab().toImage(), listMenu->grab().toImage());
        // The buttons have different parents, so both positions are mapped to the window before
        // they are compared.
        EXPECT_EQ(chatMenu->mapTo(screen.get(), QPoint(0, 0)).y(), listMenu->mapTo(screen.get(), QPoint(0, 0)).y());
    }
    AppTheme::apply(AppTheme::lightTheme());

    // The newest bubble and the composer's top.
    auto* composer = chat->findChild<MessageInput*>();
    ASSERT_NE(composer, nullptr);
    // Takes the lowest bottom edge of the bubbles that have a valid rectangle, in the conversation
    // screen's coordinates so that it can be set against the composer's top. Staying at -1 means
    // no bubble was laid out.
    int lowest = -1;
    for (int row = 0; row < messages->model()->rowCount(); ++row)
        if (const QRect bubble = messages->bubbleRect(row); bubble.isValid())
            lowest = std::max(lowest, messages->viewport()->mapTo(chat, bubble.bottomLeft()).y());
    ASSERT_GE(lowest, 0);
    // QRect's bottom is the last row inside the bubble, hence the extra 1. A composer at 500 over
    // a bubble ending at 491 leaves rows 492 to 499, 500 - 1 - 491 = 8, which just passes.
    EXPECT_GE(composer->mapTo(chat, QPoint(0, 0)).y() - 1 - lowest, 8);
    // The real screen starts tasks of its own. The window is destroyed here and the tasks are
    // waited for, so that none is still running when the fixture takes the store away.
    screen.reset();
    EXPECT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
}

// An emoji in a row's preview is drawn at the preview's size, as in a
// bubble: a face as tall as the letters "Hg" before it.
TEST_F(MainScreenTest, AnEmojiInAPreviewIsAsTallAsTheLettersBesideIt)
{
    const QString peer = newId(), chatId = newId();
    putUser(peer, QStringLiteral("Dana"), QStringLiteral("dana"));
    putChat({chatId, peer, {}, QStringLiteral("Hg 😀"), ago(60), peer, QStringLiteral("delivered"), 0});
    open(1000);
    ASSERT_TRUE(listSettled(1));
    QListView* list = screen->chatListScreen()->listView();
    const QRect row = list->visualRect(list->model()->index(0, 0));
    const QImage image = list->viewport()->grab(row).toImage();
    image.save(yorv::test::artifactsDir() + QStringLiteral("/emoji_in_preview_light.png"));
    // The preview's line: the row's lower half after the avatar, before
    // the time's column.
    const QRect avatar = ChatListTile::avatarRect(QRect(QPoint(0, 0), row.size()));
    // Starts 2 pixels past the avatar's right edge and stops 78 short of the row's end. In a row
    // 72 high it covers rows 36 to 67, leaving the last 4 out.
    const QRect preview(avatar.right() + 2, row.height() / 2, row.width() - avatar.right() - 80, row.height() / 2 - 4);
    // The corner pixel serves as the background that ink is measured against, so it must lie clear
    // of the text.
    const QColor fill = image.pixelColor(preview.topLeft());
    const yorv::test::EmojiInk ink = yorv::test::measureEmojiInk(image, preview, fill);
    // Without letters found, both bounds below would be 0 and the comparison would mean nothing.
    ASSERT_GT(ink.textHeight, 0);
    // With letters 12 pixels tall the bounds are 10.8 and 16.8, so an emoji of 11 to 16 pixels
    // passes.
    EXPECT_GE(ink.emojiHeight, ink.textHeight * 0.9) << ink.emojiHeight << " beside " << ink.textHeight;
    EXPECT_LE(ink.emojiHeight, ink.textHeight * 1.4) << ink.emojiHeight << " beside " << ink.textHeight;
}

TEST_F(MainScreenTest, Screenshots)
{
    const QString me = newId();
    putConversations(me);
    open(1280, 720);
    ASSERT_TRUE(listSettled(6));
    // The model is told directly who the user is, as the current user is only made further down,
    // after the first pictures.
    screen->chatListScreen()->model()->setCurrentUserId(me);
    saveBothThemes(screen.get(), QStringLiteral("main_wide_empty"));
    const auto tile = screen->chatListScreen()->model()->index(2).data(ChatListModel::TileRole).value<ChatListTile>();
    EXPECT_EQ(tile.badgeText(), QStringLiteral("99+"));

    // The real conversation screen, tapped open from its row: while its
    // messages load it already shows its bar (picture, title, menu) and its
    // composer; once loaded, the messages.
    ChatScreenFactory::setMaker(nullptr);
    makeCurrentUser(me, QStringLiteral("valentina"));
    const QString second = screen->chatListScreen()->model()->chatIdAt(1);
    const std::optional<Chat> noam = runTask(service->getChatById(second));
    // The participant's id is used as the sender of all three messages, so a chat without one
    // would stop the test here.
    ASSERT_TRUE(noam && noam->participantId);
    const QStringList lines{QStringLiteral("ערב טוב! מתי נפגשים?"), QStringLiteral("At 7, by the harbour?"),
                            QStringLiteral("שלום! מה שלומך היום?")};
    for (int i = 0; i < lines.size(); ++i) {
        MessageModel message;
        message.id = newId();
        message.conversationId = second;
        message.senderId = *noam->participantId;
        message.content = lines.at(i);
        // 900, 600 and 300 seconds ago, which puts the lines in the order they are listed.
        message.createdAt = QDateTime::currentDateTime().addSecs(-900 + 300 * i);
        message.updatedAt = message.createdAt;
        runTask(service->insertMessage(message, message.createdAt.toUTC()));
    }
    QListView* list = screen->chatListScreen()->listView();
    const QRect row = list->visualRect(list->model()->index(1, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center() + QPoint(60, 0));
    auto* chat = dynamic_cast<ChatScreen*>(screen->desktopLayout()->currentChatScreen());
    ASSERT_NE(chat, nullptr);
    auto* messages = chat->findChild<MessageItemView*>();
    ASSERT_NE(messages, nullptr);
    // The checks that follow are about the loading state. If the three messages were already in,
    // they would pass without showing anything, so the test stops instead.
    ASSERT_FALSE(messages->model() && messages->model()->rowCount() == 3) << "already loaded";
    for (const char* part : {"chat_title_avatar", "chat_menu"}) {
        // The title picture and the menu are looked up as plain widgets, since only their presence
        // and visibility matter here.
        auto* shown = chat->findChild<QWidget*>(QString::fromLatin1(part));
        ASSERT_NE(shown, nullptr) << part;
        EXPECT_TRUE(shown->isVisibleTo(screen.get())) << part;
    }
    auto* composer = chat->findChild<MessageInput*>();
    ASSERT_NE(composer, nullptr);
    EXPECT_TRUE(composer->isVisibleTo(screen.get()));
    // Grabbed at once in each theme: a turn of the event loop could let
    // the messages in.
    for (const bool dark : {false, true}) {
        // saveBothThemes() cannot be used for these pictures, because it turns the event loop for
        // 50 ms in each theme.
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        screen->grab().save(yorv::test::artifactsDir()
                            + (dark ? QStringLiteral("/main_wide_loading_dark.png")
                                    : QStringLiteral("/main_wide_loading_light.png")));
    }
    AppTheme::apply(AppTheme::lightTheme());
    ASSERT_TRUE(waitUntil([&] { return messages->model() && messages->model()->rowCount() == 3; }));
    saveBothThemes(screen.get(), QStringLiteral("main_wide"));

    resizeTo(500);
    // The narrow layout shows its own list, so its rows have to be waited for again and its model
    // told the user's id again.
    ASSERT_TRUE(listSettled(6));
    // A minimum size larger than 500 would keep the window wider than asked, so the width hint is
    // printed to show what held it.
    EXPECT_EQ(screen->width(), 500) << screen->minimumSizeHint().width();
    screen->chatListScreen()->model()->setCurrentUserId(me);
    saveBothThemes(screen.get(), QStringLiteral("main_narrow"));
}

} // namespace
