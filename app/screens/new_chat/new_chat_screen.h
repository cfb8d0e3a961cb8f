#pragma once

#include "screens/new_chat/user_search_list.h"

#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class EmptyStateView;
class QLineEdit;
class QListView;
class QStackedWidget;

namespace yorv::backend {
class SupabaseClient;
}

// Finds other users by user name in the backend's "profiles" and starts a
// direct conversation with the one chosen.
class NewChatScreen : public QWidget {
    Q_OBJECT
public:
    // A search starts once typing has paused this long.
    static constexpr int kSearchPauseMs = 300;
    static constexpr int kMaxResults = 50;

    // Null client: the process-wide one, taken now.
    explicit NewChatScreen(QWidget* parent = nullptr, yorv::backend::SupabaseClient* client = nullptr);
    ~NewChatScreen() override;

    const QList<UserSearchResult>& searchResults() const { return m_model->results(); }
    bool isLoading() const { return _isLoading; }
    QLineEdit* searchField() const { return _searchController; }
    QListView* resultsView() const { return m_list; }
    // Searches started since the screen opened.
    int searchCount() const { return m_searchCount; }

    // The ILIKE pattern that finds user names containing the text literally:
    // the pattern's own wildcards in it are escaped.
    static QString usernamePattern(const QString& query);

    // Runs on every change of the field: text, cursor or selection.
    void _filterUsers();
    QCoro::Task<void> _searchUsers(QString query);
    // Stores the user and opens the conversation screen with them; nothing
    // is created at the backend until the first message is sent.
    QCoro::Task<void> openResult(int row);

signals:
    // The chosen contact; chatId is empty (the conversation screen finds a
    // kept conversation or starts one with the first send). The screen has
    // closed itself.
    void conversationReady(const QString& chatId, const QString& contactName, const QString& contactId);
    void searchFinished();
    void openFailed(const QString& message);

private:
    void showState();
    static QCoro::Task<void> runSearch(QPointer<NewChatScreen> self, QString query, quint64 generation);
    static QCoro::Task<void> runOpen(QPointer<NewChatScreen> self, UserSearchResult result);
    void finishSearch(quint64 generation, QList<UserSearchResult> results);

    QPointer<yorv::backend::SupabaseClient> m_client;
    QLineEdit* _searchController;
    UserSearchModel* m_model;
    QListView* m_list = nullptr;
    QStackedWidget* m_states = nullptr;
    QWidget* m_loadingPage = nullptr;
    EmptyStateView* m_emptyPage = nullptr;
    QTimer m_pause;
    bool _isLoading = false;
    bool m_opening = false;
    quint64 m_generation = 0;
    int m_searchCount = 0;
};
