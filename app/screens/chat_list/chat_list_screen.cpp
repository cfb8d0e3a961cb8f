/*
 * Shows the conversations as one pane: a header bar, a search field and a stack with loading,
 * error, empty and list pages. The constructor builds the widgets before it watches the chats
 * stream, because each state that arrives in onStreamChanged picks a page and ends a running pull.
 * Chats go from the stream into the model, which the list shows directly, or through the filter
 * while a search is typed. A tap or Enter on a row leads to openChat, which hands the conversation
 * to the desktop callback or pushes a page. Refreshes, whatever starts them, invalidate the stream
 * and return through the same state handler.
 */
#include "screens/chat_list/chat_list_screen.h"

#include "screens/chat_list/avatar_preview.h"
#include "screens/chat_list/chat_list_filter_model.h"
#include "screens/chat_list/chat_list_model.h"
#include "screens/chat_list/chat_list_tile_delegate.h"
#include "screens/home/app_bar_metrics.h"
#include "screens/home/chat_screen_factory.h"
#include "screens/home/home_widgets.h"
#include "screens/home/page_navigator.h"
#include "screens/home/responsive_navigation.h"
#include "screens/new_chat/new_chat_screen.h"
#include "screens/settings/settings_screen.h"
#include "services/avatars/avatar_refresh_notifier.h"
#include "services/avatars/avatar_sync.h"
#include "utils/logger.h"
#include "widgets/avatar/avatar_pictures.h"
#include "widgets/pull_to_refresh.h"
#include "widgets/themed_logo.h"
#include "widgets/window_state_watch.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QItemSelectionModel>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kLogoSize = 32;
// Side of the square button in pixels; placeFloatingButton also uses it to work out the button's
// corner position.
constexpr int kFloatingButton = 56;
// The empty state's box: the window's height less this.
constexpr int kEmptyBoxInset = 200;

// A bar with a hairline in the divider colour along its bottom.
class HeaderBar : public QWidget {
public:
    explicit HeaderBar(QWidget* parent) : QWidget(parent) { setFixedHeight(kAppBarHeight); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const AppColorScheme& colors = colorsOf(this);
        painter.fillRect(rect(), colors.surface);
        // Painted after the surface fill, over its last pixel row, so the hairline takes nothing
        // from the layout's height.
        painter.fillRect(QRect(0, height() - 1, width(), 1), colors.surfaceContainerHighest);
    }
};

// The round button for a new conversation in the narrow layout.
class FloatingButton : public IconButton {
public:
    explicit FloatingButton(QWidget* parent) : IconButton(HomeIcon::Message, QStringLiteral("New chat"), parent)
    {
        setObjectName(QStringLiteral("chat_fab"));
        setFixedSize(kFloatingButton, kFloatingButton);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const AppColorScheme& colors = colorsOf(this);
        QColor shadow(0, 0, 0, 50);
        painter.setPen(Qt::NoPen);
        painter.setBrush(shadow);
        // The shadow goes first and the face covers most of it. The face ends 3 px above the
        // widget's bottom while the shadow reaches it, so a strip stays visible below.
        painter.drawRoundedRect(QRectF(rect()).adjusted(2, 4, -2, 0), 16, 16);
        painter.setBrush(isDown() ? colors.primary.lighter(140) : colors.primary);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, -3), 16, 16);
        // Centres the 24 px icon on the face, not on the widget: with a height of 56 the face is
        // 53 high, the icon starts at 14.5 and its middle is at 26.5, half of 53.
        HomeIcons::paint(painter, QRectF((width() - 24) / 2.0, (height() - 27) / 2.0, 24, 24), HomeIcon::Message,
                         colors.onPrimary);
    }
};

// QLabel guesses the format of its text by default; plain text shows any markup characters as they
// are.
QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

// The header, search field and states must exist before onStreamChanged is called, since it uses
// the pages and both pull helpers without checking them for null.
ChatListScreen::ChatListScreen(Options options, QWidget* parent)
    : QWidget(parent)
    , m_options(std::move(options))
    , m_model(new ChatListModel(ProviderScope::root(), this))
    , m_filter(new ChatListFilterModel(this))
{
    setObjectName(QStringLiteral("chat_list_screen"));
    setWindowTitle(QStringLiteral("Chats"));
    setAutoFillBackground(true);
    m_model->setSelectedChatId(m_options.selectedChatId);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());
    layout->addWidget(buildSearchField());
    layout->addWidget(buildStates(), 1);

    // The button floats over the pages and is in no layout, so placeFloatingButton has to position
    // it on each resize and show. On the desktop m_floatingButton stays null and the header has a
    // button instead.
    if (!m_options.isDesktop) {
        m_floatingButton = new FloatingButton(this);
        connect(m_floatingButton, &QToolButton::clicked, this, &ChatListScreen::openNewChat);
    }

    auto* refresh = new QAction(QStringLiteral("Refresh"), this);
    refresh->setShortcut(QKeySequence::Refresh);
    // The shortcut works while the focus is in this screen or one of its children, so other panes
    // of the same window keep the key for themselves.
    refresh->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(refresh, &QAction::triggered, this, &ChatListScreen::_refreshChats);
    addAction(refresh);

    // Before the first list of chats, so that its rows are built with the user already known.
    followCurrentUser();
    m_chats = ProviderScope::root().watch(chatsStreamProvider);
    connect(m_chats.get(), &StateHolder::changed, this, &ChatListScreen::onStreamChanged);
    // The signal reports later changes; this call shows the state the holder has now.
    onStreamChanged();
    followAvatars();
}

void ChatListScreen::followAvatars()
{
    // Repaints the whole viewport instead of looking up the rows a picture belongs to; the view
    // paints just the rows in sight, so the cost doesn't grow with the list.
    const auto repaint = [this] { m_list->viewport()->update(); };
    connect(&AvatarPictures::instance(), &AvatarPictures::pictureChanged, this, repaint);
    connect(&avatarRefreshProvider(), &AvatarRefreshNotifier::changed, this, repaint);
    // After the first frame: the 24-hour sync starts over and runs once now.
    QTimer::singleShot(0, this, [] {
        auto sync = AvatarSync::instance();
        sync->startPeriodicSync();
        sync->syncAvatarsNow();
    });
}

ChatListScreen::~ChatListScreen()
{
    // The holder is shared and may outlive the screen. Cutting the connection first keeps a state
    // change from reaching onStreamChanged while the members are being destroyed.
    if (m_chats)
        disconnect(m_chats.get(), nullptr, this, nullptr);
}

QString ChatListScreen::_formatTime(const std::optional<QDateTime>& time, const QDateTime& now)
{
    return ChatListModel::_formatTime(time, now);
}

QWidget* ChatListScreen::buildHeader()
{
    auto* bar = new HeaderBar(this);
    bar->setObjectName(m_options.isDesktop ? QStringLiteral("chat_list_header") : QStringLiteral("app_bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 0, 8, 0);
    row->setSpacing(0);
    m_logo = new ThemedLogo(QSize(kLogoSize, kLogoSize), bar);
    m_logo->setFixedSize(kLogoSize, kLogoSize);
    row->addWidget(m_logo);
    row->addSpacing(12);
    auto* title = plainLabel(QStringLiteral("yorv"), bar);
    title->setObjectName(QStringLiteral("chat_list_title"));
    QFont font = title->font();
    font.setPixelSize(22);
    font.setBold(true);
    title->setFont(font);
    row->addWidget(title);
    row->addStretch(1);

    if (m_options.isDesktop) {
        auto* newChat = new IconButton(HomeIcon::Message, QStringLiteral("New chat"), bar);
        newChat->setObjectName(QStringLiteral("new_chat_button"));
        connect(newChat, &QToolButton::clicked, this, &ChatListScreen::openNewChat);
        row->addWidget(newChat);
    }
    auto* more = new IconButton(HomeIcon::MoreVertical, QStringLiteral("More options"), bar);
    more->setObjectName(QStringLiteral("chat_list_menu"));
    // QToolButton::setMenu doesn't take ownership, so the button is made the menu's parent and
    // deletes it.
    auto* menu = new QMenu(more);
    QAction* settings = menu->addAction(QStringLiteral("Settings"));
    settings->setObjectName(QStringLiteral("settings_action"));
    connect(settings, &QAction::triggered, this, &ChatListScreen::openSettings);
    more->setMenu(menu);
    // Opens the menu at the press, without the hold that the default mode asks for; the style
    // sheet below removes the arrow Qt would draw beside the icon.
    more->setPopupMode(QToolButton::InstantPopup);
    more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    row->addWidget(more);
    return bar;
}

QWidget* ChatListScreen::buildSearchField()
{
    auto* box = new QWidget(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 6);
    m_search = new QLineEdit(box);
    m_search->setObjectName(QStringLiteral("chat_search_field"));
    m_search->setPlaceholderText(QStringLiteral("Search conversations..."));
    m_search->setAccessibleName(QStringLiteral("Search conversations"));
    m_search->setClearButtonEnabled(false);
    m_search->setMinimumHeight(40);
    const QColor iconColor = colorsOf(this).outline;
    // Has to be the first action added to the field: changeEvent finds it as actions().first()
    // when it recolours the icon.
    m_search->addAction(HomeIcons::icon(HomeIcon::Search, iconColor, 18), QLineEdit::LeadingPosition);
    // The icon is drawn in the colour of the moment and doesn't follow the palette by itself;
    // changeEvent makes it again. It is shown while the field has text.
    m_clearAction = m_search->addAction(HomeIcons::icon(HomeIcon::Clear, iconColor, 18), QLineEdit::TrailingPosition);
    m_clearAction->setObjectName(QStringLiteral("chat_search_clear"));
    m_clearAction->setText(QStringLiteral("Clear search"));
    m_clearAction->setToolTip(QStringLiteral("Clear search"));
    m_clearAction->setVisible(false);
    connect(m_clearAction, &QAction::triggered, this, [this] {
        m_search->clear();
        onSearchChanged(QString());
    });
    // textChanged also fires for setText, so setSearchText takes the same path as typing.
    connect(m_search, &QLineEdit::textChanged, this, &ChatListScreen::onSearchChanged);
    row->addWidget(m_search);
    return box;
}

QWidget* ChatListScreen::buildStates()
{
    m_states = new QStackedWidget(this);
    m_states->setObjectName(QStringLiteral("chat_list_states"));

    m_loadingPage = new QWidget(m_states);
    m_loadingPage->setObjectName(QStringLiteral("chat_list_loading"));
    auto* loading = new QVBoxLayout(m_loadingPage);
    loading->addStretch(1);
    loading->addWidget(new BusyIndicator(32, m_loadingPage), 0, Qt::AlignHCenter);
    loading->addSpacing(16);
    auto* loadingText = plainLabel(QStringLiteral("Loading conversations..."), m_loadingPage);
    loadingText->setAlignment(Qt::AlignCenter);
    loading->addWidget(loadingText);
    loading->addStretch(1);
    m_states->addWidget(m_loadingPage);

    // The text starts empty; onStreamChanged writes the error message into the label kept in
    // m_errorText.
    m_errorPage = new EmptyStateView(HomeIcon::Error, QStringLiteral("Error loading conversations"), QString(),
                                     m_states);
    m_errorPage->setObjectName(QStringLiteral("chat_list_error"));
    m_errorPage->setErrorLook(true);
    m_errorText = m_errorPage->textLabel();
    auto* retry = new QPushButton(QStringLiteral("Retry"), m_errorPage);
    retry->setObjectName(QStringLiteral("chat_list_retry"));
    connect(retry, &QPushButton::clicked, this, &ChatListScreen::_refreshChats);
    // The cast is unchecked: the view's layout must be a QVBoxLayout, and position 5 counts the
    // items EmptyStateView put there itself. A change to that layout moves the button.
    static_cast<QVBoxLayout*>(m_errorPage->layout())->insertWidget(5, retry, 0, Qt::AlignHCenter);
    m_states->addWidget(m_errorPage);

    m_states->addWidget(buildEmptyPage());

    m_list = new QListView(m_states);
    m_list->setObjectName(QStringLiteral("chat_list"));
    m_list->setAccessibleName(QStringLiteral("Conversations"));
    m_list->setModel(m_model);
    m_delegate = new ChatListTileDelegate(m_list);
    m_list->setItemDelegate(m_delegate);
    // The view measures one row and uses its size for the others, which keeps long lists cheap;
    // the delegate must therefore give rows of equal height.
    m_list->setUniformItemSizes(true);
    m_list->setFrameShape(QFrame::NoFrame);
    // The open conversation is marked by the model through setSelectedChatId, not by the view's
    // selection. The view still has a current row, which Enter opens.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setMouseTracking(true);
    m_list->setAttribute(Qt::WA_Hover);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    // Lets eventFilter turn Return and Enter into a click on the current row.
    m_list->installEventFilter(this);
    connect(m_list, &QListView::clicked, this, &ChatListScreen::onRowClicked);
    m_listPull = new PullToRefresh(m_list, [this] { _refreshChats(); });
    connect(m_delegate, &ChatListTileDelegate::avatarClicked, this, &ChatListScreen::showAvatarPreview);
    m_states->addWidget(m_list);
    return m_states;
}

// No conversations: a box of the window's height less 200 that scrolls
// whether or not it fits, so that it can be pulled down like the list.
QWidget* ChatListScreen::buildEmptyPage()
{
    auto* scroll = new QScrollArea(m_states);
    scroll->setObjectName(QStringLiteral("chat_list_empty"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    m_emptyBox = new QWidget(scroll);
    m_emptyBox->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(m_emptyBox);
    column->setContentsMargins(0, 0, 0, 0);
    auto* empty = new EmptyStateView(HomeIcon::ChatBubbleOutline, QStringLiteral("No conversations yet"),
                                     QStringLiteral("Pull down to refresh or tap the message button"), m_emptyBox);
    empty->setObjectName(QStringLiteral("chat_list_empty_state"));
    auto* refresh = new QPushButton(QStringLiteral("Refresh"), empty);
    refresh->setObjectName(QStringLiteral("chat_list_refresh"));
    connect(refresh, &QPushButton::clicked, this, &ChatListScreen::_refreshChats);
    static_cast<QVBoxLayout*>(empty->layout())->insertWidget(5, refresh, 0, Qt::AlignHCenter);
    column->addWidget(empty);
    scroll->setWidget(m_emptyBox);
    m_emptyPull = new PullToRefresh(scroll, [this] { _refreshChats(); });
    m_emptyPage = scroll;
    // A first size only: the window's height can change once the screen is placed in its parent,
    // so resizeEvent and showEvent compute it again.
    sizeEmptyBox();
    return scroll;
}

void ChatListScreen::sizeEmptyBox()
{
    // A window 800 high gives a box of 600; below 200 the difference would be negative, and the
    // height stays 0.
    if (m_emptyBox)
        m_emptyBox->setFixedHeight(std::max(0, window()->height() - kEmptyBoxInset));
}

void ChatListScreen::followCurrentUser()
{
    // Nobody signed in and a provider that throws both read as no user. The lambda captures
    // nothing, so the connection below can keep a copy after this method has returned.
    const auto read = [] {
        try {
            const std::optional<AuthUser> user = currentUserProvider();
            return user ? std::optional<QString>(user->id) : std::nullopt;
        } catch (const std::exception&) {
            return std::optional<QString>();
        }
    };
    m_model->setCurrentUserId(read());
    try {
        connect(&YorvAuthProvider::instance(), &YorvAuthProvider::changed, this,
                [this, read] { m_model->setCurrentUserId(read()); });
    } catch (const std::exception&) {
        // No account state in this process: no own messages to mark.
    }
}

// Loading is tested first, then the error, then the value; each case leaves one page in front.
void ChatListScreen::onStreamChanged()
{
    Logger::info(QStringLiteral("🔄 CHAT LIST: Building chat list (stream update)"));
    const auto& state = m_chats->state();
    if (state.isLoading()) {
        // A refresh keeps what is shown (the list, or the empty state being
        // pulled) until the chats are read.
        if (!m_hasShownChats)
            m_states->setCurrentWidget(m_loadingPage);
        // Leaves before the pulls are finished, so their indicators go on until the read ends with
        // chats or an error.
        return;
    }
    // A pull's refresh has its answer.
    m_listPull->finish();
    // Both are finished whichever page was pulled, since the answer may also belong to a refresh
    // from the shortcut, a button or a resumed window.
    m_emptyPull->finish();
    if (state.hasError()) {
        // The model keeps its rows and m_hasShownChats stays as it is. After an earlier success, a
        // retry therefore leaves this page up until its answer comes, instead of going back to the
        // loading page.
        m_errorText->setText(state.errorMessage());
        m_states->setCurrentWidget(m_errorPage);
        return;
    }
    const ChatListChange& change = state.value();
    Logger::info(QStringLiteral("✅ CHAT LIST: Received ") + QString::number(change.chats.size()) +
                 QStringLiteral(" chats from stream"));
    // Passes the whole change, not just its chats, so the model can touch only the rows that
    // differ. It comes before the page switch, so the list appears with its new rows.
    m_model->setChats(change);
    // An empty list counts too: a later refresh then keeps the empty page in place, as a pull on
    // it needs.
    m_hasShownChats = true;
    // Decided by the unfiltered chats: a search without hits shows a list with no rows, not the
    // empty page.
    m_states->setCurrentWidget(change.chats.isEmpty() ? m_emptyPage : static_cast<QWidget*>(m_list));
}

void ChatListScreen::onSearchChanged(const QString& text)
{
    // The model's search roles are lower case, so the query has to be as well. It is set before
    // the filter gets its source, which then filters with the right query from the start.
    m_searchQuery = text.toLower();
    m_clearAction->setVisible(!text.isEmpty());
    m_filter->setSearchQuery(m_searchQuery);
    showFiltered(!m_searchQuery.isEmpty());
}

// The filter stands between the model and the list only while a search is
// typed: a filter turns each move of a source row into a rebuild of its
// whole mapping, which a burst of new conversations would pay once a row.
void ChatListScreen::showFiltered(bool filtered)
{
    QAbstractItemModel* const shown = filtered ? static_cast<QAbstractItemModel*>(m_filter) : m_model;
    // Further letters of a search end here: the filter is in place already and setSearchQuery has
    // told it the new text.
    if (m_list->model() == shown)
        return;
    // The list makes a selection model for each model and keeps the old one.
    QItemSelectionModel* const replaced = m_list->selectionModel();
    if (filtered) {
        // The filter is filled before the list sees it. On the way back the order is reversed: the
        // list leaves first, so it doesn't watch the filter lose its rows, and a filter without a
        // source has no moves to follow.
        m_filter->setSourceModel(m_model);
        m_list->setModel(m_filter);
    } else {
        m_list->setModel(m_model);
        m_filter->setSourceModel(nullptr);
    }
    // The current row goes with the old selection model, so Enter does nothing after a switch
    // until a row becomes current again.
    if (replaced)
        replaced->deleteLater();
}

// Row numbers and indexes for the list must come from this model; during a search they differ from
// those of model().
QAbstractItemModel* ChatListScreen::shownModel() const
{
    return m_list->model();
}

void ChatListScreen::setSearchText(const QString& text)
{
    m_search->setText(text);
}

void ChatListScreen::setSelectedChatId(std::optional<QString> chatId)
{
    // Copies the id before the next line moves it away.
    m_options.selectedChatId = chatId;
    m_model->setSelectedChatId(std::move(chatId));
}

// Also called for Enter, with an index that is invalid when no row is current. A row still loading
// is ignored because its contact isn't known yet.
void ChatListScreen::onRowClicked(const QModelIndex& index)
{
    // The release that ends a pull is no tap on the row under it.
    if (m_delegate->takeAvatarClick() || m_listPull->endedAPull() || !index.isValid()
        || index.data(ChatListModel::IsLoadingRole).toBool())
        return;
    // Read through roles, so the index may belong to the model or the filter. An invalid value
    // means no user row, which is passed on as no contact id rather than as an empty one.
    const QVariant contact = index.data(ChatListModel::ContactIdRole);
    openChat(index.data(ChatListModel::ChatIdRole).toString(), index.data(ChatListModel::ContactNameRole).toString(),
             contact.isValid() ? std::optional<QString>(contact.toString()) : std::nullopt);
}

void ChatListScreen::openChat(const QString& chatId, const QString& contactName,
                              const std::optional<QString>& contactId)
{
    // A desktop screen without a callback falls through and opens a page like the narrow layout.
    if (m_options.isDesktop && m_options.onChatSelected) {
        m_options.onChatSelected(chatId, contactName, contactId);
        return;
    }
    ChatScreen::Arguments arguments;
    arguments.contactName = contactName;
    // No id: a contact only, whose conversation the first send creates.
    if (!chatId.isEmpty())
        arguments.conversationId = chatId;
    arguments.contactId = contactId;
    std::unique_ptr<QWidget> screen = ChatScreenFactory::create(std::move(arguments));
    if (PageNavigator* navigator = PageNavigator::of(this))
        navigator->push(std::move(screen));
    else
        ResponsiveNavigation::pushResponsive(this, std::move(screen));
}

void ChatListScreen::openNewChat()
{
    auto screen = std::make_unique<NewChatScreen>();
    QPointer<ChatListScreen> self(this);
    // Connected before the page is moved into the navigation, after which `screen` is empty. The
    // chosen person then opens as a tapped row would.
    connect(screen.get(), &NewChatScreen::conversationReady, this,
            [self](const QString& chatId, const QString& name, const QString& contactId) {
                if (self)
                    self->openChat(chatId, name, contactId);
            });
    ResponsiveNavigation::pushResponsive(this, std::move(screen));
}

void ChatListScreen::openSettings()
{
    ResponsiveNavigation::pushResponsive(this, std::make_unique<SettingsScreen>());
}

void ChatListScreen::_refreshChats()
{
    // Returns at once; the outcome arrives as state changes in onStreamChanged.
    ProviderScope::root().invalidate(chatsStreamProvider);
}

void ChatListScreen::showAvatarPreview(const QModelIndex& index)
{
    const auto tile = index.data(ChatListModel::TileRole).value<ChatListTile>();
    AvatarPreview::show(this, tile.avatarId, tile.avatarUsername);
}

void ChatListScreen::placeFloatingButton()
{
    if (m_floatingButton) {
        // Keeps 16 px to the right and bottom edges: in a screen of 400 by 700 the button's corner
        // is at 328, 628. Raising it keeps it above the pages, which are its siblings.
        m_floatingButton->move(width() - kFloatingButton - 16, height() - kFloatingButton - 16);
        m_floatingButton->raise();
    }
}

void ChatListScreen::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        // A palette change can arrive before buildSearchField has run, when there are no icons to
        // recolour.
        if (m_search) {
            const QColor iconColor = colorsOf(this).outline;
            const QList<QAction*> actions = m_search->actions();
            if (!actions.isEmpty())
                actions.first()->setIcon(HomeIcons::icon(HomeIcon::Search, iconColor, 18));
            m_clearAction->setIcon(HomeIcons::icon(HomeIcon::Clear, iconColor, 18));
        }
    }
    QWidget::changeEvent(event);
}

bool ChatListScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            onRowClicked(m_list->currentIndex());
            // The key is consumed, so the list doesn't handle it a second time; other keys go on
            // to the view.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ChatListScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    sizeEmptyBox();
    placeFloatingButton();
}

// Un-minimised or shown again after being hidden: the chats are read anew.
void ChatListScreen::followWindow()
{
    // Made at the first show and kept, so showing the screen again adds no second connection and a
    // resume causes one refresh. States other than "resumed" are ignored.
    if (!m_windowState) {
        m_windowState = new WindowStateWatch(this);
        connect(m_windowState, &WindowStateWatch::changed, this, [this](const QString& state) {
            if (state != QLatin1String("resumed"))
                return;
            Logger::info(QStringLiteral("📱 Chat list resumed - refreshing chats"));
            _refreshChats();
        });
    }
    m_windowState->follow();
}

void ChatListScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    followWindow();
    // A resize may have come while the screen was hidden or outside its final window, so both
    // positions that depend on size are worked out again here.
    sizeEmptyBox();
    placeFloatingButton();
}
