#include "screens/chat_list/chat_list_model.h"
#include "screens/chat_list/chat_list_screen.h"
#include "screens/home/desktop_chat_list_screen.h"
#include "screens/home/desktop_layout.h"
#include "screens/home/home_widgets.h"
#include "screens/home/main_screen.h"
#include "screens/home/page_navigator.h"
#include "screens/home/responsive_navigation.h"
#include "screens/new_chat/new_chat_screen.h"
#include "screens/settings/settings_screen.h"
#include "widgets/composer/message_input.h"
#include "widgets/modal_sheet.h"

#include "tests/app/screens_home/home_fixture.h"

#include <QDialog>
#include <QLabel>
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
    void closeOwned() override { screen.reset(); }

    void open(int width, int height = 720)
    {
        screen = std::make_unique<MainScreen>();
        screen->resize(width, height);
        screen->show();
        QCoreApplication::processEvents();
    }

    void resizeTo(int width)
    {
        screen->resize(width, screen->height());
        QCoreApplication::processEvents();
    }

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
        const QString alice = newId(), noam = newId(), layla = newId(), sam = newId(), kim = newId();
        putUser(alice, QStringLiteral("Alice Martin"), QStringLiteral("alice"));
        putUser(noam, QStringLiteral("נועם כהן"), QStringLiteral("noam"));
        putUser(layla, QStringLiteral("ليلى"), QStringLiteral("layla"));
        putUser(sam, QStringLiteral("Sam Carter"), QStringLiteral("sam"));
        putUser(kim, QStringLiteral("Kim"), QStringLiteral("kim"));
        putChat({newId(), alice, {}, QStringLiteral("See you at 7 🎉🍕"), ago(30), alice, QStringLiteral("delivered"), 3});
        putChat({newId(), noam, {}, QStringLiteral("שלום! מה שלומך היום?"), ago(600), me, QStringLiteral("read"), 0});
        putChat({newId(), layla, {}, QStringLiteral("مرحبا، كيف حالك؟ 😊"), ago(3 * 3600), layla,
                 QStringLiteral("delivered"), 120});
        putChat({newId(), std::nullopt, QStringLiteral("Weekend hike"), QStringLiteral("Photo"), ago(26 * 3600),
                 sam, QStringLiteral("delivered"), 0});
        putChat({newId(), sam, {}, QStringLiteral("Sounds good, I'll send the notes over tonight after the meeting"),
                 ago(3 * 86400), me, QStringLiteral("delivered"), 0});
        putChat({newId(), kim, {}, std::nullopt, std::nullopt});
    }

    std::unique_ptr<MainScreen> screen;
};

TEST_F(MainScreenTest, BreakpointsSwapTheLayoutsAndEmptyTheSelection)
{
    open(600);
    EXPECT_TRUE(screen->isShowingDesktopLayout());
    EXPECT_EQ(screen->objectName(), QStringLiteral("MainScreen"));
    resizeTo(599);
    EXPECT_FALSE(screen->isShowingDesktopLayout());
    ASSERT_NE(screen->navigator(), nullptr);
    EXPECT_FALSE(screen->chatListScreen()->isDesktop());

    ResponsiveHelper::setPlatformOverride(TargetPlatform::Android);
    resizeTo(700);
    EXPECT_FALSE(screen->isShowingDesktopLayout());
    resizeTo(900);
    EXPECT_TRUE(screen->isShowingDesktopLayout());

    ResponsiveHelper::setPlatformOverride(TargetPlatform::Windows);
    resizeTo(700);
    ASSERT_TRUE(screen->isShowingDesktopLayout());
    screen->desktopLayout()->_onChatSelected(QStringLiteral("c1"), QStringLiteral("Ann"));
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
    QObject::connect(layout, &DesktopLayout::chatScreenCreated, layout, [&](QWidget*) { ++built; });
    layout->_onChatSelected(QStringLiteral("X"), QStringLiteral("Xena"), QStringLiteral("user-x"));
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
    ASSERT_TRUE(waitUntil([&] { return first.isNull(); }));
    layout->_onChatSelected(QStringLiteral("X"), QStringLiteral("Renamed"));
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
    const QRect row = list->visualRect(list->model()->index(0, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center() + QPoint(60, 0));
    DesktopLayout* layout = screen->desktopLayout();
    ASSERT_NE(layout->currentChatScreen(), nullptr);
    EXPECT_EQ(layout->currentChatScreen()->objectName(), QStringLiteral("chat_") + chatId);
    const auto* chat = yorv::test::standIn(layout->currentChatScreen());
    EXPECT_EQ(chat->arguments().contactName, QStringLiteral("Hana"));
    EXPECT_EQ(chat->arguments().contactId, peer);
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
    QTest::keyClick(settings, Qt::Key_Escape);
    EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(MainScreenTest, SecondaryScreensAreSizeLimitedDialogsBesideTwoPanes)
{
    open(950, 900);
    screen->chatListScreen()->openSettings();
    auto* dialog = screen->findChild<QDialog*>(QStringLiteral("responsive_dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->maximumSize(), QSize(600, 800));
    EXPECT_LE(dialog->width(), 600);
    EXPECT_LE(dialog->height(), 800);
    EXPECT_NE(dialog->findChild<SettingsScreen*>(), nullptr);
    saveBothThemes(dialog, QStringLiteral("settings_dialog"));
    ResponsiveRoute* route = ResponsiveNavigation::routeOf(dialog->findChild<SettingsScreen*>());
    ASSERT_NE(route, nullptr);
    bool finished = false;
    QObject::connect(route, &ResponsiveRoute::finished, screen.get(), [&] { finished = true; });
    dialog->findChild<IconButton*>(QStringLiteral("app_bar_leading"))->click();
    EXPECT_TRUE(finished);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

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
    EXPECT_TRUE(ResponsiveNavigation::close(newChat));
    EXPECT_EQ(navigator->depth(), 1);
    screen->chatListScreen()->openNewChat();
    newChat = qobject_cast<NewChatScreen*>(navigator->currentPage());
    ResponsiveNavigation::close(newChat);
    emit newChat->conversationReady(QStringLiteral("c9"), QStringLiteral("Lu"), QStringLiteral("user-lu"));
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
        composer = new MessageInput(QStringLiteral("message_input_") + arguments.conversationId.value_or(QString()),
                                    new QTextDocument(this), {}, this);
        layout->addWidget(composer);
    }
    QToolButton* addButton() const
    {
        for (QToolButton* button : composer->findChildren<QToolButton*>())
            if (button->accessibleName() == QStringLiteral("Add attachment"))
                return button;
        return nullptr;
    }
    MessageInput* composer;
};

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
    const QPoint onRow = list->viewport()->mapTo(screen.get(), list->visualRect(list->model()->index(0, 0)).center());
    QWidget* target = screen->childAt(onRow);
    ASSERT_EQ(target, sheet.data());
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(screen.get(), onRow));
    ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }));
    EXPECT_EQ(layout->selectedChatId(), QStringLiteral("X"));

    // Another conversation chosen while the sheet is up (a notification
    // tap, a share) takes the sheet away with the screen it belonged to.
    first->addButton()->click();
    sheet = shownSheet(screen.get());
    ASSERT_NE(sheet, nullptr);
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

TEST_F(MainScreenTest, Screenshots)
{
    const QString me = newId();
    putConversations(me);
    open(1280, 720);
    ASSERT_TRUE(listSettled(6));
    screen->chatListScreen()->model()->setCurrentUserId(me);
    saveBothThemes(screen.get(), QStringLiteral("main_wide_empty"));
    const auto tile = screen->chatListScreen()->model()->index(2).data(ChatListModel::TileRole).value<ChatListTile>();
    EXPECT_EQ(tile.badgeText(), QStringLiteral("99+"));
    DesktopLayout* layout = screen->desktopLayout();
    const QString second = screen->chatListScreen()->model()->chatIdAt(1);
    layout->_onChatSelected(second, QStringLiteral("נועם כהן"), std::nullopt);
    saveBothThemes(screen.get(), QStringLiteral("main_wide"));

    resizeTo(500);
    ASSERT_TRUE(listSettled(6));
    EXPECT_EQ(screen->width(), 500) << screen->minimumSizeHint().width();
    screen->chatListScreen()->model()->setCurrentUserId(me);
    saveBothThemes(screen.get(), QStringLiteral("main_narrow"));
}

} // namespace
