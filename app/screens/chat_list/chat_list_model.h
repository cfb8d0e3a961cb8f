#pragma once

#include "providers/database_provider.h"
#include "screens/chat_list/chat_list_tile.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class ProviderScope;

// The conversations of the list, one row per chat in the order of the
// chats stream, each with the local row of its other participant. A new
// list of chats changes, inserts, moves and removes rows one by one, so the
// view keeps its current row and scroll position.
class ChatListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        ChatIdRole = Qt::UserRole + 1,
        TileRole,          // ChatListTile
        NameRole,
        PreviewRole,
        TimeRole,
        UnreadCountRole,
        ContactNameRole,   // the name handed to the conversation screen
        ContactIdRole,     // QString, or invalid without a user row
        IsLoadingRole,     // the participant's row is still being read
        AlwaysVisibleRole, // a failed look-up: never hidden by the search
        SearchNameRole,    // lower case
        SearchUsernameRole // lower case; empty for group chats
    };

    explicit ChatListModel(ProviderScope& scope, QObject* parent = nullptr);
    ~ChatListModel() override;

    void setChats(const QList<Chat>& chats);
    void setCurrentUserId(std::optional<QString> userId);
    // The conversation shown beside the list: a conversation id, or the
    // contact key of a person opened before any conversation was known (New
    // Chat), which marks the direct conversation with that person.
    void setSelectedChatId(std::optional<QString> chatId);
    static QString contactSelectionKey(const QString& contactId);
    // The clock of the time texts (tests).
    void setClock(std::function<QDateTime()> clock);
    // Recomputes the time texts, changing only rows whose text changed.
    void refreshTimes();

    // How many tiles were built so far (tests, diagnostics).
    int tilesBuilt() const { return m_tilesBuilt; }

    int rowOf(const QString& chatId) const;
    QString chatIdAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // "Now" without a time; whole days, hours or minutes ago, truncated;
    // "Just now" under a minute and for a time in the future.
    static QString _formatTime(const std::optional<QDateTime>& time, const QDateTime& now);

private:
    enum class UserState { NoParticipant, Loading, Error, Loaded };

    struct Row {
        Chat chat;
        ChatListTile tile;
        QString contactName;
        std::optional<QString> contactId;
        bool loading = false;
        bool alwaysVisible = false;
        QString searchName;
        QString searchUsername;
        // The debug line of a loaded contact's row, until the row is drawn.
        mutable QString debugLine;
    };

    struct UserWatch {
        std::shared_ptr<UserHolder> holder;
        // The last value read, kept while a fresh read is under way.
        std::optional<AsyncValue<std::optional<User>>> lastSettled;
    };

    void build(Row& row) const;
    bool isSelectedRow(const Row& row) const;
    bool rebuild(int index);
    void emitRowChanged(int index);
    UserState userState(const QString& participantId, std::optional<User>* user) const;
    void watchUser(const QString& participantId);
    void onUserChanged(const QString& participantId);
    void releaseUnusedUsers();
    QDateTime now() const;

    ProviderScope* m_scope;
    QList<Row> m_rows;
    QHash<QString, UserWatch> m_users;
    std::optional<QString> m_currentUserId;
    std::optional<QString> m_selectedChatId;
    std::function<QDateTime()> m_clock;
    QTimer m_timeTicker;
    mutable int m_tilesBuilt = 0;
};
