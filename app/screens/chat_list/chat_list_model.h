#pragma once

#include "providers/database_provider.h"
#include "screens/chat_list/chat_list_tile.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <span>
#include <vector>
#include <optional>

class ProviderScope;

// The conversations of the list, one row per chat in the order of the
// chats stream, each with the local row of its other participant. A new
// list of chats changes, inserts, moves and removes rows in place (new rows
// side by side as one insertion), so the view keeps its current row and
// scroll position. Rows are found by chat and by participant without going
// over the list, so a contact read or a changed chat costs the same among
// ten conversations or thousands.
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

    // A list from the chats stream: one that says how it came from the
    // list the model took last touches only the rows of the chats read
    // again; any other is walked whole.
    void setChats(const ChatListChange& change);
    // A list of unknown origin, walked whole.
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

    // What the list reads of a chat row: a change to anything else leaves
    // the row alone, and a row keeps no more of the chat than it shows.
    struct ListedChat {
        QString id;
        std::optional<QString> name;
        std::optional<QString> participantId;
        std::optional<QString> lastMessageText;
        std::optional<DateTime> lastMessageAt;
        std::optional<QString> lastMessageSenderId;
        std::optional<QString> lastMessageStatus;
        decltype(Chat::unreadCount) unreadCount{};

        explicit ListedChat(const Chat& chat);
        // Whether the chat reads the same (without a copy of it).
        bool sameAs(const Chat& chat) const;
    };

    struct Row {
        explicit Row(const Chat& from) : chat(from) {}
        ListedChat chat;
        ChatListTile tile;
        QString contactName;
        std::optional<QString> contactId;
        bool loading = false;
        bool alwaysVisible = false;
        QString searchName;
        QString searchUsername;
        // The debug line of a loaded contact's row, until the row is drawn.
        mutable QString debugLine;
        int index = 0; // its position, once renumbered (see rowIndex)
        quint64 listedIn = 0; // the last list of chats that named it
    };

    // What a row shows of its participant's local row.
    struct Contact {
        QString id;
        QString username;
        QString displayName;
    };
    struct UserWatch {
        std::shared_ptr<UserHolder> holder;
        // The last read that ended (Error, or Loaded with the contact if
        // there is one), kept while a fresh read is under way; none before.
        std::optional<UserState> settled;
        std::optional<Contact> contact;
        // The rows of the participant's chats.
        QList<Row*> rows;
        // Takes the holder's state when a read ended; false while one is under way.
        bool settle();
    };

    void build(Row& row) const;
    bool isSelectedRow(const Row& row) const;
    bool rebuild(Row& row);
    void emitRowChanged(const Row& row);
    UserState userState(const QString& participantId, std::optional<Contact>* contact) const;
    // The row joins (or leaves) its participant's rows; the participant's
    // contact is watched while a row names it.
    void attach(Row* row);
    void detach(Row* row);
    // Participants no row names any more stop being watched (after a whole
    // list, so a chat that moves away and back keeps its contact).
    void releaseUnwatchedUsers();
    void onUserChanged(const QString& participantId);
    // Rows from that position on may have moved: their positions are
    // counted again at the next look-up.
    void positionsChangedFrom(int index);
    int rowIndex(const Row& row) const;
    // Where the row stands, without numbering the rows again: a scan of the
    // first rows when positions changed, where new messages put them.
    int locate(const Row& row) const;
    void insertRows(int at, std::span<const Chat* const> chats);
    // The row at that position takes the chat's new state; announced when
    // it changed.
    void updateChat(int at, const Chat& chat);
    // Moves one row to before the row at `before` (counted as it stands
    // now); answers where it ends.
    int moveRow(int from, int before);
    void removeRows(int from, int to);
    // Removes the rows at these positions (ascending), neighbours together,
    // from the end.
    void removeRunsOf(const QList<int>& positions);
    void walkWholeList(const QList<Chat>& chats);
    // False when the delta turns out not to fit the rows (never expected):
    // a walk of the whole list then puts them right from where they are.
    bool takeDelta(const QList<Chat>& chats, const ChatListDelta& delta);
    // What follows every list taken.
    void finishList();
    QDateTime now() const;

    ProviderScope* m_scope;
    std::vector<std::unique_ptr<Row>> m_rows;
    QHash<QString, Row*> m_rowOfChat;
    mutable int m_numberedUpTo = 0; // rows before this have their index right
    quint64 m_lists = 0;            // lists of chats taken so far
    quint64 m_listSerial = 0;       // the stream's list the rows show; 0 for none
    QHash<QString, UserWatch> m_users;
    // Participants whose row was missing when last read: read again with
    // the next list of chats, in case the contact has been stored since.
    QSet<QString> m_missingUsers;
    QSet<QString> m_unwatchedUsers;
    std::optional<QString> m_currentUserId;
    std::optional<QString> m_selectedChatId;
    std::function<QDateTime()> m_clock;
    QTimer m_timeTicker;
    mutable int m_tilesBuilt = 0;
};
