/*
 * Lets the user pick the conversation that a file shared into the app goes to. The chat stream
 * fills m_model, m_filter narrows it by the search text, and a stack shows the loading, error,
 * empty or list page. A picked row runs through chooseChat and handleChatSelection to the handler
 * for its kind of file, which checks the size, looks up the contact's name and ends in handOver.
 * These steps are coroutines and the screen can be destroyed while one is suspended, so they test
 * a QPointer to it before touching it again. m_choosing lets one selection run at a time.
 */
#include "screens/share/share_target_screen.h"

#include "providers/provider_scope.h"
#include "screens/chat_list/chat_list_filter_model.h"
#include "screens/chat_list/chat_list_model.h"
#include "screens/chat_list/chat_list_tile_delegate.h"
#include "screens/home/home_icons.h"
#include "screens/home/home_widgets.h"
#include "screens/share/share_file_preparation.h"
#include "services/store/database_service.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "widgets/modal_sheet.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

constexpr int kSizeDialogWidth = 400;

QString twoDecimals(double value) { return QString::number(value, 'f', 2); }

// A modal wait that neither a click outside nor Escape closes.
class PreparingDialog : public QDialog {
public:
    explicit PreparingDialog(QWidget* parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("share_preparing_image"));
        setModal(true);
        setWindowFlag(Qt::WindowCloseButtonHint, false);
        auto* row = new QHBoxLayout(this);
        row->addWidget(new BusyIndicator(24, this));
        auto* text = new QLabel(QStringLiteral("Preparing image..."), this);
        row->addWidget(text);
        setAccessibleName(text->text());
    }

protected:
    // QDialog routes both Escape and a close request through reject(), so the empty override
    // blocks them. The owner ends the wait with done(), which does not pass through here.
    void reject() override {}
};

// The line above the list, in the colours of the theme shown when drawn.
class ShareBanner : public QWidget {
public:
    ShareBanner(QString text, QWidget* parent) : QWidget(parent), m_text(std::move(text))
    {
        setObjectName(QStringLiteral("share_banner"));
        setAccessibleName(m_text);
        setFixedHeight(44);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppColorScheme& colors = colorsOf(this);
        QPainter painter(this);
        painter.fillRect(rect(), colors.surfaceContainer);
        HomeIcons::paint(painter, QRectF(16, (height() - 20) / 2.0, 20, 20), HomeIcon::Message, colors.onSurface);
        painter.setPen(colors.onSurface);
        painter.drawText(rect().adjusted(48, 0, -16, 0), Qt::AlignVCenter | Qt::AlignLeft, m_text);
    }

private:
    QString m_text;
};

} // namespace

ShareTargetScreen::ShareTargetScreen(QString filePath, std::optional<QString> mimeType, ChosenHandler onChosen,
                                     QWidget* parent)
    : QWidget(parent)
    , m_filePath(std::move(filePath))
    , m_mimeType(std::move(mimeType))
    , m_onChosen(std::move(onChosen))
    , m_model(new ChatListModel(ProviderScope::root(), this))
    , m_filter(new ChatListFilterModel(this))
{
    setObjectName(QStringLiteral("share_target_screen"));
    setWindowTitle(QStringLiteral("Send to..."));
    setAutoFillBackground(true);
    // The source is set before buildStates hands the filter to the list view.
    m_filter->setSourceModel(m_model);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new AppBar(QStringLiteral("Send to..."), this);
    bar->setLeading(HomeIcon::Close, QStringLiteral("Close"));
    bar->leadingButton()->setVisible(true);
    connect(bar, &AppBar::leadingClicked, this, &ShareTargetScreen::closeRequested);
    layout->addWidget(bar);
    layout->addWidget(buildBanner());
    layout->addWidget(buildSearchField());
    layout->addWidget(buildStates(), 1);

    // A provider that throws is treated like nobody being signed in: the model gets no user id and
    // the screen still opens.
    try {
        const std::optional<AuthUser> user = currentUserProvider();
        m_model->setCurrentUserId(user ? std::optional<QString>(user->id) : std::nullopt);
    } catch (const std::exception&) {
        m_model->setCurrentUserId(std::nullopt);
    }
    m_chats = ProviderScope::root().watch(chatsStreamProvider);
    connect(m_chats.get(), &StateHolder::changed, this, &ShareTargetScreen::onStreamChanged);
    // The stream may already hold a value from before the connection was made, and no signal would
    // come for that one, so the first page is chosen by a direct call.
    onStreamChanged();
}

ShareTargetScreen::~ShareTargetScreen()
{
    // QObject's own destructor would drop this connection only after the members of this class are
    // gone. Cutting it first keeps onStreamChanged from running on a half-destroyed screen.
    if (m_chats)
        disconnect(m_chats.get(), nullptr, this, nullptr);
}

QString ShareTargetScreen::searchQuery() const { return m_filter->searchQuery(); }

QWidget* ShareTargetScreen::buildBanner()
{
    return new ShareBanner(QStringLiteral("Select a chat to send to"), this);
}

QWidget* ShareTargetScreen::buildSearchField()
{
    auto* box = new QWidget(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 6);
    m_search = new QLineEdit(box);
    m_search->setObjectName(QStringLiteral("share_search_field"));
    m_search->setPlaceholderText(QStringLiteral("Search conversations..."));
    m_search->setAccessibleName(QStringLiteral("Search conversations"));
    m_search->setMinimumHeight(40);
    m_search->addAction(HomeIcons::icon(HomeIcon::Search, colorsOf(this).outline, 18), QLineEdit::LeadingPosition);
    // The query is lowered before it reaches the filter, so searchQuery() returns "anna" after the
    // user types "Anna".
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) { m_filter->setSearchQuery(text.toLower()); });
    row->addWidget(m_search);
    return box;
}

QWidget* ShareTargetScreen::buildStates()
{
    m_states = new QStackedWidget(this);
    m_loadingPage = new QWidget(m_states);
    auto* loading = new QVBoxLayout(m_loadingPage);
    loading->addStretch(1);
    loading->addWidget(new BusyIndicator(32, m_loadingPage), 0, Qt::AlignHCenter);
    loading->addStretch(1);
    // A stacked widget shows the first page added to it, so the loading page is up until
    // onStreamChanged picks another.
    m_states->addWidget(m_loadingPage);

    m_errorPage = new EmptyStateView(HomeIcon::Error, QStringLiteral("Error loading conversations"), QString(), m_states);
    m_errorPage->setErrorLook(true);
    m_states->addWidget(m_errorPage);
    m_emptyPage = new EmptyStateView(HomeIcon::ChatBubbleOutline, QStringLiteral("No conversations yet"),
                                     QStringLiteral("Start a new conversation first"), m_states);
    m_states->addWidget(m_emptyPage);

    m_list = new QListView(m_states);
    m_list->setObjectName(QStringLiteral("share_chat_list"));
    m_list->setAccessibleName(QStringLiteral("Share to conversations"));
    m_list->setModel(m_filter);
    m_list->setItemDelegate(new ChatListTileDelegate(m_list));
    // The view measures one row and uses that size for the others, which holds only while the
    // delegate gives every row the same height.
    m_list->setUniformItemSizes(true);
    m_list->setFrameShape(QFrame::NoFrame);
    // A row is an action here and not a choice that stays marked: picking it starts the share at
    // once.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setMouseTracking(true);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    connect(m_list, &QListView::clicked, this, &ShareTargetScreen::onRowClicked);
    // The activated signal adds the keyboard: Enter on the current row picks it as a click does.
    connect(m_list, &QListView::activated, this, &ShareTargetScreen::onRowClicked);
    m_states->addWidget(m_list);
    return m_states;
}

// Picks the page for the stream's present state. Loading is tested first, then failure, and the
// value is read only when neither holds.
void ShareTargetScreen::onStreamChanged()
{
    const auto& state = m_chats->state();
    if (state.isLoading()) {
        // A reload with rows already in the model leaves the present page up, so the list does not
        // flicker back to the busy indicator.
        if (m_model->rowCount() == 0)
            m_states->setCurrentWidget(m_loadingPage);
        return;
    }
    if (state.hasError()) {
        m_states->setCurrentWidget(m_errorPage);
        return;
    }
    m_model->setChats(state.value());
    // The choice goes by the whole chat list and not the filtered one: a search without a match
    // shows an empty list, not the text that there are no conversations. The cast gives both
    // branches one pointer type, which the conditional needs.
    m_states->setCurrentWidget(state.value().chats.isEmpty() ? static_cast<QWidget*>(m_emptyPage) : m_list);
}

void ShareTargetScreen::onRowClicked(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    // The returned task is not awaited. A QCoro task starts running at the call and carries on by
    // itself after this slot has returned.
    chooseChat(index.data(ChatListModel::ChatIdRole).toString());
}

// Looks the id up again in the stream's current value, so a row whose chat has meanwhile gone, or
// a stream that is loading or has failed, starts nothing. The id is taken by value because a
// coroutine's reference parameters may dangle once it suspends.
QCoro::Task<void> ShareTargetScreen::chooseChat(QString chatId)
{
    const auto& state = m_chats->state();
    if (m_choosing || state.isLoading() || state.hasError())
        co_return;
    const QList<Chat>& chats = state.value().chats;
    const auto chosen =
        std::find_if(chats.cbegin(), chats.cend(), [&chatId](const Chat& chat) { return chat.id == chatId; });
    if (chosen == chats.cend())
        co_return;
    // A double-click reports both a click and an activation: the first starts
    // the selection, the second finds it running.
    QPointer<ShareTargetScreen> self(this);
    m_choosing = true;
    // The iterator points into the stream's list, which may change during the wait below, so the
    // chat is copied out first.
    const Chat chat = *chosen;
    const QString noName;
    co_await handleChatSelection(chat, noName);
    // Failures of the file handlers are caught inside handleChatSelection, so this is reached
    // after them too and the user can pick again. By then a successful share may have replaced the
    // screen.
    if (self)
        self->m_choosing = false;
}

// Fills in what the three kinds of share have in common, the conversation and the contact id, and
// leaves the name and the file itself to the handler for the kind. An exception from any of the
// handlers ends here and becomes a log line and a snack bar.
QCoro::Task<void> ShareTargetScreen::handleChatSelection(Chat chat, QString)
{
    QPointer<ShareTargetScreen> self(this);
    Logger::info(QStringLiteral("📤 SHARE: Chat selected: ") + chat.name.value_or(QString()));
    const QString kind = ShareFilePreparation::fileKind(m_mimeType, m_filePath);
    Logger::info(QStringLiteral("📤 SHARE: File type detected: ") + kind);
    ChatScreen::Arguments arguments;
    arguments.conversationId = chat.id;
    arguments.contactId = chat.participantId;
    try {
        if (kind == QLatin1String("image"))
            co_await handleImageShare(arguments, chat);
        else if (kind == QLatin1String("video"))
            co_await handleVideoShare(arguments, chat);
        else
            co_await handleDocumentShare(arguments, chat);
    } catch (...) {
        const QString error = failureText(std::current_exception());
        Logger::error(QStringLiteral("❌ SHARE: Error handling chat selection: ") + error);
        // The screen may have gone before the exception arrived, so only the log line is written
        // without asking.
        if (self)
            showFailure(QStringLiteral("Failed to prepare file: ") + error);
    }
}

// Shares a compressed copy and leaves the source file as it is. The copy does not delete itself,
// so every exit after a successful compression either removes it or passes its path on through
// handOver.
QCoro::Task<void> ShareTargetScreen::handleImageShare(ChatScreen::Arguments arguments, Chat chat)
{
    QPointer<ShareTargetScreen> self(this);
    Logger::info(QStringLiteral("🖼️ SHARE: Processing image share"));
    auto* waiting = new PreparingDialog(this);
    waiting->open();
    const std::optional<QString> compressed = co_await ShareFilePreparation::compressImage(m_filePath);
    // This test has to come before waiting is used: the dialog is a child of the screen and is
    // destroyed with it.
    if (!self) {
        // Nobody takes the copy any more.
        if (compressed)
            QFile::remove(*compressed);
        co_return;
    }
    waiting->done(QDialog::Accepted);
    waiting->deleteLater();
    if (!compressed) {
        showFailure(QStringLiteral("Failed to process image"));
        co_return;
    }
    // The limit applies to the compressed copy and not to the source: a 15 MB photo that shrinks
    // to 1 MB goes through.
    const qint64 bytes = QFileInfo(*compressed).size();
    Logger::info(QStringLiteral("📏 SHARE: Compressed image size: %1 MB").arg(twoDecimals(ShareFilePreparation::megabytes(bytes))));
    if (ShareFilePreparation::isTooLarge(QStringLiteral("image"), bytes)) {
        Logger::error(QStringLiteral("❌ SHARE: Image too large even after compression: %1 MB")
                          .arg(twoDecimals(ShareFilePreparation::megabytes(bytes))));
        QFile::remove(*compressed);
        showSizeDialog(QStringLiteral("image"), bytes);
        co_return;
    }
    arguments.contactName = co_await contactNameFor(chat);
    // The name lookup is a second suspension, so the earlier test of self no longer counts.
    if (!self) {
        QFile::remove(*compressed);
        co_return;
    }
    // From here on the copy belongs to whoever receives the arguments, and this screen no longer
    // deletes it.
    arguments.sharedImagePath = *compressed;
    handOver(std::move(arguments));
}

// A video is passed on by its own path, with no copy and no re-encoding, so there is nothing to
// clean up on the early exits.
QCoro::Task<void> ShareTargetScreen::handleVideoShare(ChatScreen::Arguments arguments, Chat chat)
{
    QPointer<ShareTargetScreen> self(this);
    Logger::info(QStringLiteral("🎬 SHARE: Processing video share"));
    const QFileInfo info(m_filePath);
    // The check comes before the size is read, because QFileInfo reports 0 for a missing file and
    // that would pass the limit. The exception is caught in handleChatSelection and shown there.
    if (!info.isFile() || !info.isReadable())
        throw std::runtime_error(QStringLiteral("Cannot read file: %1").arg(m_filePath).toStdString());
    const qint64 bytes = info.size();
    Logger::info(QStringLiteral("📏 SHARE: Video size: %1 MB").arg(twoDecimals(ShareFilePreparation::megabytes(bytes))));
    // The comparison is strict: exactly 31457280 bytes, 30 MB, is still accepted.
    if (ShareFilePreparation::isTooLarge(QStringLiteral("video"), bytes)) {
        Logger::error(QStringLiteral("❌ SHARE: Video too large: %1 MB").arg(twoDecimals(ShareFilePreparation::megabytes(bytes))));
        showSizeDialog(QStringLiteral("video"), bytes);
        co_return;
    }
    arguments.contactName = co_await contactNameFor(chat);
    if (!self)
        co_return;
    arguments.sharedVideoPath = m_filePath;
    handOver(std::move(arguments));
}

QCoro::Task<void> ShareTargetScreen::handleDocumentShare(ChatScreen::Arguments arguments, Chat chat)
{
    QPointer<ShareTargetScreen> self(this);
    Logger::info(QStringLiteral("📄 SHARE: Processing document share"));
    // Throws for an unreadable file, which handleChatSelection reports. The same map is handed
    // over below, so the size checked here is the size the conversation is told.
    const QVariantMap document = ShareFilePreparation::sharedDocument(m_filePath, m_mimeType);
    const qint64 bytes = document.value(QStringLiteral("fileSize")).toLongLong();
    Logger::info(QStringLiteral("📏 SHARE: Document: %1 (%2 MB)")
                     .arg(document.value(QStringLiteral("fileName")).toString(),
                          twoDecimals(ShareFilePreparation::megabytes(bytes))));
    if (ShareFilePreparation::isTooLarge(QStringLiteral("document"), bytes)) {
        Logger::error(QStringLiteral("❌ SHARE: Document too large: %1 MB").arg(twoDecimals(ShareFilePreparation::megabytes(bytes))));
        showSizeDialog(QStringLiteral("document"), bytes);
        co_return;
    }
    arguments.contactName = co_await contactNameFor(chat);
    if (!self)
        co_return;
    arguments.sharedDocument = document;
    handOver(std::move(arguments));
}

// Prefers the display name, then the username, then "Unknown". The name is not essential to the
// share: a failed lookup is logged and swallowed, and the caller carries on with "Unknown".
QCoro::Task<QString> ShareTargetScreen::contactNameFor(Chat chat)
{
    QString name = QStringLiteral("Unknown");
    // A chat without a participant id has no user to look up, so the database is not asked.
    if (!chat.participantId)
        co_return name;
    try {
        const std::optional<User> user = co_await DatabaseService::instance().getUserById(*chat.participantId);
        if (user && !user->displayName.isEmpty())
            name = user->displayName;
        else if (user && !user->username.isEmpty())
            name = user->username;
        Logger::info(QStringLiteral("📤 SHARE: Got real user name: ") + name);
    } catch (...) {
        Logger::error(QStringLiteral("❌ SHARE: Failed to get user name: ") + failureText(std::current_exception()));
    }
    co_return name;
}

void ShareTargetScreen::showSizeDialog(const QString& kind, qint64 bytes)
{
    // A click outside closes it too; it goes with this page.
    auto* dialog = new ModalSheet(this, QStringLiteral("share_file_too_large"), ModalSheet::Placement::Centre,
                                  kSizeDialogWidth);
    dialog->setAccessibleName(QStringLiteral("File Too Large"));
    dialog->setOwner(this);
    auto* column = new QVBoxLayout(dialog->panel());
    column->setContentsMargins(24, 20, 16, 12);
    column->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("File Too Large"), dialog->panel());
    title->setObjectName(QStringLiteral("share_file_too_large_title"));
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.3);
    title->setFont(font);
    auto* body = new QLabel(ShareFilePreparation::tooLargeText(kind, bytes), dialog->panel());
    body->setObjectName(QStringLiteral("share_file_too_large_text"));
    body->setWordWrap(true);
    // With the column's right margin of 16 this makes 24, so the text is inset equally on both
    // sides while the button may sit 8 closer to the edge.
    body->setContentsMargins(0, 0, 8, 0);
    auto* ok = new QPushButton(QStringLiteral("OK"), dialog->panel());
    ok->setAccessibleName(QStringLiteral("OK"));
    connect(ok, &QPushButton::clicked, dialog, &ModalSheet::dismiss);
    column->addWidget(title);
    column->addWidget(body);
    column->addWidget(ok, 0, Qt::AlignRight);
    dialog->present();
    // Focus is given once the sheet has been presented, so the keyboard can confirm it straight
    // away.
    ok->setFocus();
}

// Last step of all three kinds of share. The callers do nothing with the screen after it, since it
// may no longer exist when the handler returns.
void ShareTargetScreen::handOver(ChatScreen::Arguments arguments)
{
    // The handler replaces this screen: it must not run from a member that
    // goes with it.
    const ChosenHandler handler = m_onChosen;
    if (handler)
        handler(this, std::move(arguments));
}

void ShareTargetScreen::showFailure(const QString& text)
{
    SnackBar::show(this, text, true);
}
