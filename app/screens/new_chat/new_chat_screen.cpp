/*
 * Searches user names as the field is edited and hands the chosen user on to a conversation. Each
 * edit restarts a pause timer; when it runs out, _searchUsers takes a new generation number and
 * runSearch queries the backend, and finishSearch drops an answer whose number is no longer
 * current. showState then picks the loading, list or empty page from _isLoading, the model and the
 * field. runSearch and runOpen are static and hold a QPointer, because the screen can be destroyed
 * while they wait.
 */
#include "screens/new_chat/new_chat_screen.h"

#include "backend/supabase_client.h"
#include "providers/database_provider.h"
#include "providers/message_service_provider.h"
#include "screens/home/home_widgets.h"
#include "screens/home/responsive_navigation.h"
#include "services/avatars/avatar_refresh_notifier.h"
#include "services/avatars/avatar_sync_service.h"
#include "widgets/avatar/avatar_pictures.h"
#include "utils/failure_text.h"
#include "utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QStackedWidget>
#include <QVBoxLayout>

using yorv::backend::SupabaseClient;

namespace {

// Checks isInitialized() before touching instance(), so a screen made before the client exists
// gets null; runSearch then ends each search with no results.
SupabaseClient* processClient()
{
    return SupabaseClient::isInitialized() ? &SupabaseClient::instance() : nullptr;
}

// Missing or non-string fields become empty strings. A display_name that is null, not a string or
// empty falls back to the user name, so a row with username "ann" and a null display_name is shown
// as "ann".
UserSearchResult resultFrom(const QJsonObject& row)
{
    UserSearchResult result;
    result.id = row.value(QStringLiteral("id")).toString();
    result.username = row.value(QStringLiteral("username")).toString();
    const QJsonValue displayName = row.value(QStringLiteral("display_name"));
    result.name = displayName.isString() && !displayName.toString().isEmpty() ? displayName.toString()
                                                                              : result.username;
    return result;
}

// Starts the avatar sync without waiting for it, so the list appears before the pictures are in. A
// std::exception from the start is only logged, as a missing avatar service must not turn a good
// search into a failed one.
void syncAvatarsLater(const QStringList& ids)
{
    if (ids.isEmpty())
        return;
    try {
        QCoro::Task<void> running = AvatarSyncService::instance()->syncAvatarsForUsers(ids);
        Q_UNUSED(running);
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ NEW CHAT: Avatar sync unavailable: ") + QString::fromUtf8(error.what()));
    }
}


} // namespace

NewChatScreen::NewChatScreen(QWidget* parent, SupabaseClient* client)
    : QWidget(parent), m_client(client ? client : processClient()), m_model(new UserSearchModel(this))
{
    setObjectName(QStringLiteral("new_chat_screen"));
    setWindowTitle(QStringLiteral("New Chat"));
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new AppBar(QStringLiteral("New Chat"), this));

    auto* searchBox = new QWidget(this);
    auto* searchRow = new QVBoxLayout(searchBox);
    searchRow->setContentsMargins(16, 8, 16, 8);
    _searchController = new QLineEdit(searchBox);
    _searchController->setObjectName(QStringLiteral("user_search_field"));
    _searchController->setPlaceholderText(QStringLiteral("Search users..."));
    _searchController->setAccessibleName(QStringLiteral("Search users"));
    _searchController->setMinimumHeight(44);
    _searchController->setStyleSheet(QStringLiteral("QLineEdit { border-radius: 22px; padding-left: 12px; }"));
    _searchController->addAction(HomeIcons::icon(HomeIcon::Search, colorsOf(this).outline, 18),
                                 QLineEdit::LeadingPosition);
    searchRow->addWidget(_searchController);
    layout->addWidget(searchBox);

    m_states = new QStackedWidget(this);
    m_loadingPage = new QWidget(m_states);
    auto* loading = new QVBoxLayout(m_loadingPage);
    loading->addStretch(1);
    loading->addWidget(new BusyIndicator(32, m_loadingPage), 0, Qt::AlignHCenter);
    loading->addStretch(1);
    m_states->addWidget(m_loadingPage);

    m_list = new QListView(m_states);
    m_list->setObjectName(QStringLiteral("user_search_results"));
    m_list->setAccessibleName(QStringLiteral("Users found"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new UserSearchDelegate(m_list));
    // An arriving picture or a changed avatar mark does not alter the model, so no row would
    // repaint by itself. The whole viewport is updated, and m_list as the context ends both
    // connections with the list.
    const auto repaint = [list = m_list] { list->viewport()->update(); };
    connect(&AvatarPictures::instance(), &AvatarPictures::pictureChanged, m_list, repaint);
    connect(&avatarRefreshProvider(), &AvatarRefreshNotifier::changed, m_list, repaint);
    // Lets the view measure one row for the whole list; this holds as long as UserSearchDelegate
    // gives each row the same height.
    m_list->setUniformItemSizes(true);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setMouseTracking(true);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    // The task starts at once and runs on after its handle is dropped. One user action may emit
    // both clicked and activated; openResult ignores the second while the first is still opening.
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        QCoro::Task<void> running = openResult(index.row());
        Q_UNUSED(running);
    });
    connect(m_list, &QListView::activated, this, [this](const QModelIndex& index) {
        QCoro::Task<void> running = openResult(index.row());
        Q_UNUSED(running);
    });
    m_states->addWidget(m_list);

    m_emptyPage = new EmptyStateView(HomeIcon::SearchOff, QString(), QString(), m_states);
    m_emptyPage->setObjectName(QStringLiteral("user_search_empty"));
    m_states->addWidget(m_emptyPage);
    layout->addWidget(m_states, 1);

    // Restarting a single-shot timer moves its end: edits at 0, 100 and 200 ms give one search at
    // 500 ms. The text is read when the timer fires, so the search uses what the field holds then.
    m_pause.setSingleShot(true);
    m_pause.setInterval(kSearchPauseMs);
    connect(&m_pause, &QTimer::timeout, this, [this] {
        QCoro::Task<void> running = _searchUsers(_searchController->text().trimmed());
        Q_UNUSED(running);
    });
    connect(_searchController, &QLineEdit::textChanged, this, &NewChatScreen::_filterUsers);
    connect(_searchController, &QLineEdit::cursorPositionChanged, this, &NewChatScreen::_filterUsers);
    connect(_searchController, &QLineEdit::selectionChanged, this, &NewChatScreen::_filterUsers);
    // Called after the pages, model and field exist, since showState reads them all.
    showState();
    _searchController->setFocus();
}

NewChatScreen::~NewChatScreen() = default;

// Escapes backslash, "%" and "_", and turns a typed "*" into the one-character wildcard. The outer
// stars, read as "%", let the text match anywhere in the name. For example, a_b* becomes *a\_b_*.
QString NewChatScreen::usernamePattern(const QString& query)
{
    QString escaped;
    escaped.reserve(query.size() + 8);
    for (const QChar c : query) {
        if (c == u'\\' || c == u'%' || c == u'_')
            escaped.append(u'\\').append(c);
        else if (c == u'*')
            escaped.append(u'_'); // the query language reads "*" as "%": match one character, checked after
        else
            escaped.append(c);
    }
    return QStringLiteral("*") + escaped + QStringLiteral("*");
}

// An empty or blank query takes effect at once, without the pause: the timer is stopped and the
// list is emptied. Any other text only restarts the timer, and the old results stay on screen
// until the search begins.
void NewChatScreen::_filterUsers()
{
    const QString query = _searchController->text().trimmed();
    if (query.isEmpty()) {
        m_pause.stop();
        ++m_generation; // a search under way no longer counts
        _isLoading = false;
        m_model->setResults({});
        showState();
        return;
    }
    m_pause.start();
}

// Takes the generation number before anything is sent, so an older search still waiting is
// outdated from here on. Nothing after the co_await touches the screen, which may be gone by then.
QCoro::Task<void> NewChatScreen::_searchUsers(QString query)
{
    if (query.isEmpty())
        co_return;
    const quint64 generation = ++m_generation;
    ++m_searchCount;
    _isLoading = true;
    showState();
    QCoro::Task<void> search = runSearch(QPointer<NewChatScreen>(this), query, generation);
    co_await std::move(search);
}

QCoro::Task<void> NewChatScreen::runSearch(QPointer<NewChatScreen> self, QString query, quint64 generation)
{
    if (!self)
        co_return;
    // With no client or no signed-in user the search still goes through finishSearch; otherwise
    // _isLoading would stay set and the loading page would remain.
    QPointer<SupabaseClient> client = self->m_client;
    if (!client || !client->auth().currentUser()) {
        self->finishSearch(generation, {});
        co_return;
    }
    QList<UserSearchResult> results;
    try {
        const QString me = client->auth().currentUser()->id;
        Logger::info(QStringLiteral("Searching for: ") + query);
        Logger::info(QStringLiteral("Current user ID: ") + me);
        const yorv::backend::QueryBuilder request = client->from(QStringLiteral("profiles"))
                                                        .select(QStringLiteral("id, username, display_name"))
                                                        .neq(QStringLiteral("id"), me)
                                                        .ilike(QStringLiteral("username"), usernamePattern(query))
                                                        .order(QStringLiteral("username"))
                                                        .limit(kMaxResults);
        auto answer = co_await request.execute();
        // Checked right after the wait, before the answer is unpacked: without a screen there is
        // nobody to show the rows to.
        if (!self)
            co_return;
        const yorv::backend::RestResponse response = std::move(answer).valueOrThrow();
        const QJsonArray rows = response.rows();
        Logger::info(QStringLiteral("Search response: ") +
                     QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
        // A typed "*" was sent as "match one character", so a*b also brings back "axb". The
        // contains() test below keeps just the names that hold the typed text itself, ignoring
        // case.
        const bool literalCheck = query.contains(u'*');
        QStringList ids;
        for (const QJsonValue& row : rows) {
            UserSearchResult result = resultFrom(row.toObject());
            // Drops rows that could not be opened as a contact: those without an id, and the
            // user's own.
            if (result.id.isEmpty() || result.id == me)
                continue;
            if (literalCheck && !result.username.contains(query, Qt::CaseInsensitive))
                continue;
            ids.append(result.id);
            results.append(std::move(result));
            if (results.size() == kMaxResults)
                break;
        }
        syncAvatarsLater(ids);
    } catch (...) {
        // A failed request ends like an empty one: the error goes to the log, and finishSearch
        // shows the empty page.
        Logger::error(QStringLiteral("Error searching users: ") + failureText(std::current_exception()));
        results.clear();
    }
    if (self)
        self->finishSearch(generation, std::move(results));
}

void NewChatScreen::finishSearch(quint64 generation, QList<UserSearchResult> results)
{
    // Only the newest search writes the list.
    if (generation != m_generation)
        return;
    _isLoading = false;
    m_model->setResults(std::move(results));
    showState();
    emit searchFinished();
}

// Loading wins over results, so earlier rows are hidden while a new search runs. With no rows, the
// field decides between the invitation to search and "No users found".
void NewChatScreen::showState()
{
    if (_isLoading) {
        m_states->setCurrentWidget(m_loadingPage);
        return;
    }
    if (!m_model->results().isEmpty()) {
        m_states->setCurrentWidget(m_list);
        return;
    }
    if (_searchController->text().isEmpty())
        m_emptyPage->setTexts(QStringLiteral("Search for users"),
                              QStringLiteral("Enter a username to find people to chat with"));
    else
        m_emptyPage->setTexts(QStringLiteral("No users found"), QStringLiteral("Try searching with a different username"));
    m_states->setCurrentWidget(m_emptyPage);
}

// Rows outside the current results are ignored, as the list may have been replaced since the
// click. m_opening and the disabled list hold off a second opening until runOpen calls reopen.
QCoro::Task<void> NewChatScreen::openResult(int row)
{
    if (m_opening || row < 0 || row >= int(m_model->results().size()))
        co_return;
    m_opening = true;
    m_list->setEnabled(false);
    // A copy, because a search that finishes during the store can replace the model's rows.
    const UserSearchResult result = m_model->results().at(row);
    QCoro::Task<void> open = runOpen(QPointer<NewChatScreen>(this), result);
    co_await std::move(open);
}

QCoro::Task<void> NewChatScreen::runOpen(QPointer<NewChatScreen> self, UserSearchResult result)
{
    DatabaseService& database = ProviderScope::root().read(databaseProvider).service();
    // Undoes what openResult locked; it does nothing once the screen is gone.
    const auto reopen = [&self] {
        if (!self)
            return;
        self->m_opening = false;
        self->m_list->setEnabled(true);
    };
    try {
        QCoro::Task<void> store = database.upsertUser(result.name, result.id, result.username);
        co_await std::move(store);
    } catch (...) {
        // The search stays as it was; nothing opens.
        Logger::error(QStringLiteral("❌ NEW CHAT: Failed to store contact: ") + failureText(std::current_exception()));
        reopen();
        co_return;
    }
    if (!self)
        co_return;
    // Only looked at, nothing is made: the conversation screen opens with the
    // contact (finding a conversation already kept with them), and the first
    // message sent creates the conversation.
    self->clearFocus();
    // The focus usually sits in a child such as the search field, so that child gives it up
    // itself.
    if (QWidget* focused = self->focusWidget())
        focused->clearFocus();
    ResponsiveNavigation::close(self);
    reopen(); // in case the screen stays (not opened as a route)
    emit self->conversationReady(QString(), result.name, result.id);
}
