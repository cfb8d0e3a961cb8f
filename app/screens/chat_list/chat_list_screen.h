#pragma once

#include "providers/database_provider.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class ChatListFilterModel;
class QAbstractItemModel;
class ChatListModel;
class ChatListTileDelegate;
class EmptyStateView;
class IconButton;
class QLabel;
class ThemedLogo;
class QLineEdit;
class QListView;
class QStackedWidget;
class QAction;
class PullToRefresh;
class WindowStateWatch;

// The signed-in user's conversations, newest activity first, with a search
// field. In desktop mode it is the left pane and a tap selects the
// conversation; in mobile mode it is the home page, with its own app bar and
// a button for a new conversation, and a tap opens the conversation as a page.
class ChatListScreen : public QWidget {
    Q_OBJECT
public:
    using ChatSelected =
        std::function<void(const QString& chatId, const QString& contactName, const std::optional<QString>& contactId)>;

    struct Options {
        ChatSelected onChatSelected;
        std::optional<QString> selectedChatId;
        bool isDesktop = false;
    };

    explicit ChatListScreen(Options options, QWidget* parent = nullptr);
    ~ChatListScreen() override;

    bool isDesktop() const { return m_options.isDesktop; }
    QString searchQuery() const { return m_searchQuery; }
    void setSelectedChatId(std::optional<QString> chatId);
    void setSearchText(const QString& text);

    ChatListModel* model() const { return m_model; }
    PullToRefresh* listPull() const { return m_listPull; }
    PullToRefresh* emptyPull() const { return m_emptyPull; }
    // What the list shows: the model, or the filter while a search is typed.
    QAbstractItemModel* shownModel() const;
    QListView* listView() const { return m_list; }

    // Opens the conversation as a tap on its row would.
    void openChat(const QString& chatId, const QString& contactName, const std::optional<QString>& contactId);
    void openNewChat();
    void openSettings();
    void _refreshChats();

    static QString _formatTime(const std::optional<QDateTime>& time, const QDateTime& now);

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildSearchField();
    QWidget* buildStates();
    QWidget* buildEmptyPage();
    void sizeEmptyBox();
    void followWindow();
    void onSearchChanged(const QString& text);
    void showFiltered(bool filtered);
    void onStreamChanged();
    void onRowClicked(const QModelIndex& index);
    void showAvatarPreview(const QModelIndex& index);
    void followAvatars();
    void followCurrentUser();
    void placeFloatingButton();

    Options m_options;
    QString m_searchQuery;
    std::shared_ptr<ChatsStreamHolder> m_chats;

    ChatListModel* m_model;
    ChatListFilterModel* m_filter;
    ChatListTileDelegate* m_delegate = nullptr;
    QListView* m_list = nullptr;
    QLineEdit* m_search = nullptr;
    QAction* m_clearAction = nullptr;
    QStackedWidget* m_states = nullptr;
    QWidget* m_loadingPage = nullptr;
    EmptyStateView* m_errorPage = nullptr;
    QLabel* m_errorText = nullptr;
    QWidget* m_emptyPage = nullptr;
    QWidget* m_emptyBox = nullptr;
    PullToRefresh* m_listPull = nullptr;
    PullToRefresh* m_emptyPull = nullptr;
    WindowStateWatch* m_windowState = nullptr;
    bool m_hasShownChats = false;
    ThemedLogo* m_logo = nullptr;
    IconButton* m_floatingButton = nullptr;
};
