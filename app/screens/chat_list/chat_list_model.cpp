/*
 * Turns the list of chats into rows with ready-made tiles and keeps them current with the fewest
 * row signals. A new list arrives through setChats(), which applies a delta when it fits the rows
 * held and otherwise walks the whole list; both end in finishList(). Each row is attached to a
 * watch on its participant, shared by the rows with that participant, and a change there rebuilds
 * just those rows. Selection, current user and time text have their own paths. m_rowOfChat and the
 * watches hold plain pointers to rows that m_rows owns, so they must be cleared before a row is
 * freed.
 */
#include "screens/chat_list/chat_list_model.h"

#include "providers/provider_scope.h"
#include "utils/logger.h"

#include <QSet>

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

// Half the smallest unit shown, so a minute count lags by about 30 seconds at most.
constexpr int kTimeTickMs = 30'000;

QString nonEmpty(const std::optional<QString>& value)
{
    return value.value_or(QString());
}

} // namespace

ChatListModel::ListedChat::ListedChat(const Chat& chat)
    : id(chat.id), name(chat.name), participantId(chat.participantId), lastMessageText(chat.lastMessageText),
      lastMessageAt(chat.lastMessageAt), lastMessageSenderId(chat.lastMessageSenderId),
      lastMessageStatus(chat.lastMessageStatus), unreadCount(chat.unreadCount)
{
}

// Must compare each field the constructor above copies. One left out would let updateChat() take a
// changed chat for an unchanged one and keep its old tile.
bool ChatListModel::ListedChat::sameAs(const Chat& chat) const
{
    return id == chat.id && name == chat.name && participantId == chat.participantId
           && lastMessageText == chat.lastMessageText && lastMessageAt == chat.lastMessageAt
           && lastMessageSenderId == chat.lastMessageSenderId && lastMessageStatus == chat.lastMessageStatus
           && unreadCount == chat.unreadCount;
}

// The scope is kept by address and used whenever a new participant is attached, so it must outlive
// those updates.
ChatListModel::ChatListModel(ProviderScope& scope, QObject* parent)
    : QAbstractListModel(parent), m_scope(&scope), m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    m_timeTicker.setInterval(kTimeTickMs);
    connect(&m_timeTicker, &QTimer::timeout, this, &ChatListModel::refreshTimes);
    m_timeTicker.start();
}

ChatListModel::~ChatListModel()
{
    // The holders can outlive the model. Cutting them off here, before the members go, keeps a
    // late change from reaching rows already destroyed.
    for (const UserWatch& watch : std::as_const(m_users))
        if (watch.holder)
            QObject::disconnect(watch.holder.get(), nullptr, this, nullptr);
}

// Whole units, rounded down: 3,599 seconds give "59m ago", 90,000 give "1d ago". A time ahead of
// the clock gives a negative difference and so "Just now"; no time at all gives "Now".
QString ChatListModel::_formatTime(const std::optional<QDateTime>& time, const QDateTime& now)
{
    if (!time)
        return QStringLiteral("Now");
    const qint64 seconds = time->secsTo(now);
    if (seconds < 60)
        return QStringLiteral("Just now");
    if (seconds >= 86'400)
        return QString::number(seconds / 86'400) + QStringLiteral("d ago");
    if (seconds >= 3'600)
        return QString::number(seconds / 3'600) + QStringLiteral("h ago");
    return QString::number(seconds / 60) + QStringLiteral("m ago");
}

QDateTime ChatListModel::now() const
{
    return m_clock();
}

void ChatListModel::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
    refreshTimes();
}

// Takes over the holder's answer once there is one. While it loads, the last settled state and
// contact stay, so a refresh doesn't turn a known name back into "Loading...". Returns whether an
// answer was taken.
bool ChatListModel::UserWatch::settle()
{
    const AsyncValue<std::optional<User>>& state = holder->state();
    if (state.isLoading())
        return false;
    if (state.hasError()) {
        settled = UserState::Error;
        contact.reset();
        return true;
    }
    settled = UserState::Loaded;
    if (const std::optional<User>& user = state.value())
        contact = Contact{user->id, user->username, user->displayName};
    else
        contact.reset();
    return true;
}

// Writes the contact only for a settled watch. A participant without a watch counts as loading,
// which is why a row must be attached before it is built.
ChatListModel::UserState ChatListModel::userState(const QString& participantId, std::optional<Contact>* contact) const
{
    if (participantId.isEmpty())
        return UserState::NoParticipant;
    const auto it = m_users.constFind(participantId);
    if (it == m_users.constEnd() || !it->settled)
        return UserState::Loading;
    *contact = it->contact;
    return *it->settled;
}

// Works out everything derived from the row's chat, its contact, the selection and the clock. The
// fields that only some cases set are cleared first, so nothing remains from an earlier state.
void ChatListModel::build(Row& row) const
{
    ++m_tilesBuilt;
    const ListedChat& chat = row.chat;
    ChatListTile tile;
    const QString participantId = nonEmpty(chat.participantId);
    std::optional<Contact> user;
    row.loading = false;
    row.alwaysVisible = false;
    row.debugLine.clear();
    row.contactId.reset();
    row.searchUsername.clear();
    switch (userState(participantId, &user)) {
    case UserState::NoParticipant:
        row.contactName = chat.name && !chat.name->isEmpty() ? *chat.name : QStringLiteral("Group Chat");
        tile.avatarUsername = chat.name && !chat.name->isEmpty() ? *chat.name : QStringLiteral("Group");
        tile.avatarId = chat.id;
        break;
    case UserState::Loading:
        row.loading = true;
        // Keeps the row in a filtered list while its name is unknown, since the search has nothing
        // to compare yet.
        row.alwaysVisible = true;
        row.contactName = QStringLiteral("Loading...");
        tile.avatarId = participantId;
        break;
    case UserState::Error:
        row.contactName = QStringLiteral("Unknown User");
        row.alwaysVisible = true;
        tile.avatarUsername = QStringLiteral("unknown");
        tile.avatarId = participantId;
        break;
    case UserState::Loaded:
        // The display name comes first, then the user name. A look-up that found no user also ends
        // as "Unknown User", but unlike a failed one it isn't always visible and can be filtered
        // out.
        if (user && !user->displayName.isEmpty())
            row.contactName = user->displayName;
        else if (user && !user->username.isEmpty())
            row.contactName = user->username;
        else
            row.contactName = QStringLiteral("Unknown User");
        tile.avatarUsername = user && !user->username.isEmpty() ? user->username : QStringLiteral("unknown");
        tile.avatarId = user ? user->id : participantId;
        if (user) {
            row.contactId = user->id;
            row.searchUsername = user->username.toLower();
        }
        row.debugLine = QStringLiteral("🔍 CHAT TILE DEBUG: ") + displaySafeText(row.contactName, 80)
                        + QStringLiteral(" - unreadCount: ") + QString::number(chat.unreadCount);
        break;
    }
    // Reached with an empty id when a loaded user carries none; the chat's own id then stands in.
    if (tile.avatarId.isEmpty())
        tile.avatarId = chat.id;
    // The search works on the full name, lowered to match the filter's text, while the tile gets
    // the form made for display.
    row.searchName = row.contactName.toLower();
    tile.name = displaySafeText(row.contactName);
    const QString preview = nonEmpty(chat.lastMessageText);
    tile.lastMessage = preview.isEmpty() ? QStringLiteral("No messages yet") : displaySafeText(preview);
    std::optional<QDateTime> at;
    if (chat.lastMessageAt)
        at = chat.lastMessageAt->toQDateTime();
    tile.time = _formatTime(at, now());
    tile.unreadCount = int(chat.unreadCount);
    tile.lastMessageStatus = chat.lastMessageStatus;
    tile.lastMessageSenderId = chat.lastMessageSenderId;
    tile.currentUserId = m_currentUserId;
    tile.isSelected = isSelectedRow(row);
    row.tile = tile;
}

// Builds the row anew and tells whether anything a view or the filter uses has changed, so that
// callers signal only then. The lowered search name needs no test of its own, as it follows from
// the contact name.
bool ChatListModel::rebuild(Row& row)
{
    const ChatListTile tile = row.tile;
    const QString contactName = row.contactName;
    const std::optional<QString> contactId = row.contactId;
    const bool loading = row.loading;
    const bool alwaysVisible = row.alwaysVisible;
    const QString searchUsername = row.searchUsername;
    build(row);
    return !(tile == row.tile) || contactName != row.contactName || contactId != row.contactId ||
           loading != row.loading || alwaysVisible != row.alwaysVisible || searchUsername != row.searchUsername;
}

void ChatListModel::emitRowChanged(const Row& row)
{
    const QModelIndex at = this->index(rowIndex(row));
    emit dataChanged(at, at);
}

// Rows below m_numberedUpTo have a correct stored index; the rest may be stale. Each insertion,
// move or removal lowers the mark to the first position it touched.
void ChatListModel::positionsChangedFrom(int index)
{
    m_numberedUpTo = std::min(m_numberedUpTo, index);
}

int ChatListModel::rowIndex(const Row& row) const
{
    // The pointer is compared as well, because a stale index can happen to lie below the mark and
    // name another row.
    if (row.index < m_numberedUpTo && m_rows[std::size_t(row.index)].get() == &row)
        return row.index;
    // Renumbers the stale tail in one go. After an insertion at 3, the first look-up of a later
    // row numbers everything from 3 on, and the following ones read their index directly.
    for (int i = m_numberedUpTo; i < int(m_rows.size()); ++i)
        m_rows[std::size_t(i)]->index = i;
    m_numberedUpTo = int(m_rows.size());
    return row.index;
}

// Like rowIndex() but without renumbering, for takeDelta(), where nearly each step moves rows and
// would make the new numbers stale at once. The row must be in m_rows, otherwise the result is the
// row count.
int ChatListModel::locate(const Row& row) const
{
    if (row.index < m_numberedUpTo && m_rows[std::size_t(row.index)].get() == &row)
        return row.index;
    const auto it = std::find_if(m_rows.cbegin(), m_rows.cend(), [&row](const auto& held) { return held.get() == &row; });
    return int(it - m_rows.cbegin());
}

// Expects at least one chat, none of them in the model yet. Rows are attached and built before
// beginInsertRows(), so views find finished tiles. Three chats at 2 are announced as rows 2 to 4.
void ChatListModel::insertRows(int at, std::span<const Chat* const> chats)
{
    std::vector<std::unique_ptr<Row>> made;
    made.reserve(std::size_t(chats.size()));
    for (const Chat* chat : chats) {
        auto row = std::make_unique<Row>(*chat);
        // Marks the row as part of the current list.
        row->listedIn = m_lists;
        attach(row.get());
        build(*row);
        m_rowOfChat.insert(chat->id, row.get());
        made.push_back(std::move(row));
    }
    beginInsertRows({}, at, at + int(made.size()) - 1);
    m_rows.insert(m_rows.begin() + at, std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
    positionsChangedFrom(at);
    endInsertRows();
}

// "before" counts positions as they are before the move, as beginMoveRows() does. Moving 1 before
// 4 ends at 3, since taking the row out shifts the rest up; moving 5 before 2 ends at 2. Returns
// the final position.
int ChatListModel::moveRow(int from, int before)
{
    // Both values mean the row stays where it is, a move that Qt refuses to begin.
    if (before == from || before == from + 1)
        return from;
    const int to = from < before ? before - 1 : before;
    beginMoveRows({}, from, from, {}, before);
    std::unique_ptr<Row> moved = std::move(m_rows[std::size_t(from)]);
    m_rows.erase(m_rows.begin() + from);
    m_rows.insert(m_rows.begin() + to, std::move(moved));
    positionsChangedFrom(std::min(from, to));
    endMoveRows();
    return to;
}

// Both ends are included. Each row leaves its watch and the id map before the erase frees it, or
// they would keep dangling pointers.
void ChatListModel::removeRows(int from, int to)
{
    beginRemoveRows({}, from, to);
    for (int i = from; i <= to; ++i) {
        Row* row = m_rows[std::size_t(i)].get();
        detach(row);
        m_rowOfChat.remove(row->chat.id);
    }
    m_rows.erase(m_rows.begin() + from, m_rows.begin() + to + 1);
    positionsChangedFrom(from);
    endRemoveRows();
}

// Positions must be ascending. Working from the end keeps the earlier ones valid: 2, 3, 7 removes
// row 7, then rows 2 to 3 as one run.
void ChatListModel::removeRunsOf(const QList<int>& positions)
{
    for (qsizetype last = positions.size() - 1; last >= 0;) {
        qsizetype first = last;
        while (first > 0 && positions.at(first - 1) == positions.at(first) - 1)
            --first;
        removeRows(positions.at(first), positions.at(last));
        last = first - 1;
    }
}

void ChatListModel::setChats(const ChatListChange& change)
{
    // A delta naming much of the list costs more than a walk of it.
    const auto small = [this](const ChatListDelta& delta) {
        // With 200 rows, up to 66 chats read again count as small: 66 * 4 is 264, the same as 200
        // + 64.
        return delta.readAgain.size() * 4 <= qsizetype(m_rows.size()) + 64;
    };
    // A delta describes the step from one list to the next, so it fits only if the rows show the
    // list it starts from. Serial 0 means no such list is known.
    const bool follows = m_listSerial != 0 && change.delta && change.delta->since == m_listSerial;
    // takeDelta() can give up halfway. The full walk then starts from whatever rows are there and
    // still reaches the new list.
    if (!follows || !small(*change.delta) || !takeDelta(change.chats, *change.delta))
        walkWholeList(change.chats);
    finishList();
    m_listSerial = change.serial;
}

void ChatListModel::setChats(const QList<Chat>& chats)
{
    walkWholeList(chats);
    finishList();
    // This list has no serial, so the next change can't build on it by delta and is walked whole.
    m_listSerial = 0;
}

void ChatListModel::walkWholeList(const QList<Chat>& chats)
{
    // The target order, without repeats; the rows it names are marked.
    const quint64 list = ++m_lists;
    QList<const Chat*> target;
    target.reserve(chats.size());
    QSet<QString> newIds;
    for (const Chat& chat : chats) {
        if (const auto row = m_rowOfChat.constFind(chat.id); row != m_rowOfChat.cend()) {
            // The exchange marks the row and returns its former mark. If that is already this
            // list's number, the chat came up before and the repeat is dropped.
            if (std::exchange((*row)->listedIn, list) == list)
                continue;
        } else if (newIds.contains(chat.id)) {
            continue;
        } else {
            newIds.insert(chat.id);
        }
        // Points into the caller's list, which must stay unchanged until the walk ends.
        target.append(&chat);
    }

    // Rows whose chat left the list go, neighbours together, from the end.
    QList<int> unlisted;
    for (int i = 0; i < int(m_rows.size()); ++i)
        if (m_rows[std::size_t(i)]->listedIn != list)
            unlisted.append(i);
    removeRunsOf(unlisted);

    // Before each turn, rows 0 to i - 1 already match the target. Rows not in the list are gone,
    // so a known chat that isn't at i can only be further down.
    for (int i = 0; i < int(target.size()); ++i) {
        const Chat& chat = *target.at(i);
        // A row whose chat is unchanged keeps its tile: what else goes into
        // a tile (its contact, the selection, the time text) updates it by
        // its own path.
        if (i < int(m_rows.size()) && m_rows[std::size_t(i)]->chat.id == chat.id) {
            updateChat(i, chat);
            continue;
        }
        const auto existing = m_rowOfChat.constFind(chat.id);
        if (existing == m_rowOfChat.cend()) {
            // New chats side by side go in as one insertion.
            int end = i + 1;
            while (end < int(target.size()) && !m_rowOfChat.contains(target.at(end)->id))
                ++end;
            insertRows(i, std::span<const Chat* const>(target.constData() + i, std::size_t(end - i)));
            // The loop's own step then lands on end: new chats at 2, 3 and 4 go in together and
            // the walk goes on at 5.
            i = end - 1;
            continue;
        }
        // A known chat further down (the rows above are settled) moves up.
        updateChat(moveRow(rowIndex(**existing), i), chat);
    }
}

// Only the chats read again move: each goes right after the chat before it
// in the new list (placed already when it is one of them), and the others
// keep their order, so the rows end in the list's order.
bool ChatListModel::takeDelta(const QList<Chat>& chats, const ChatListDelta& delta)
{
    // Chats read again but not placed are no longer in the list, and their rows go first. The
    // positions in placedAt must be ascending, so that the chat before each one is already where
    // it belongs.
    QSet<QString> placed;
    for (const qsizetype at : delta.placedAt)
        placed.insert(chats.at(at).id);
    QList<int> left;
    for (const QString& id : delta.readAgain)
        if (const Row* row = m_rowOfChat.value(id); row && !placed.contains(id))
            left.append(locate(*row));
    // The ids come in no set order, while removeRunsOf() needs ascending positions.
    std::sort(left.begin(), left.end());
    removeRunsOf(left);

    for (qsizetype j = 0; j < delta.placedAt.size(); ++j) {
        const qsizetype at = delta.placedAt.at(j);
        int before = 0;
        if (at > 0) {
            const Row* previous = m_rowOfChat.value(chats.at(at - 1).id);
            // Without the chat before it there is no place to put this one; the caller falls back
            // to the full walk.
            if (!previous)
                return false;
            before = locate(*previous) + 1;
        }
        if (const Row* row = m_rowOfChat.value(chats.at(at).id)) {
            updateChat(moveRow(locate(*row), before), chats.at(at));
            continue;
        }
        // New chats side by side go in as one insertion.
        QList<const Chat*> fresh{&chats.at(at)};
        // Takes in only direct neighbours that are new as well: with 5, 6 and 8 placed, 5 and 6 go
        // in together and 8 waits for its own turn.
        for (qsizetype next = j + 1; next < delta.placedAt.size() && delta.placedAt.at(next) == at + (next - j)
                                     && !m_rowOfChat.contains(chats.at(delta.placedAt.at(next)).id);
             ++next)
            fresh.append(&chats.at(delta.placedAt.at(next)));
        insertRows(before, std::span<const Chat* const>(fresh.constData(), std::size_t(fresh.size())));
        j += fresh.size() - 1;
    }
    return true;
}

void ChatListModel::finishList()
{
    // Done after all rows have settled, so a participant who lost one row and gained another keeps
    // the same watch. It comes before the look-ups below, which then skip contacts no row uses.
    releaseUnwatchedUsers();

    // A contact whose row was missing may have been stored since.
    const QSet<QString> missing = std::exchange(m_missingUsers, {});
    for (const QString& participant : missing)
        if (const auto it = m_users.constFind(participant); it != m_users.cend() && it->holder)
            it->holder->invalidate();
}

void ChatListModel::updateChat(int at, const Chat& chat)
{
    Row& row = *m_rows[std::size_t(at)];
    if (row.chat.sameAs(chat))
        return;
    // detach() finds the watch by the participant still stored in the row, so it must run before
    // the chat is replaced, and attach() after.
    const bool otherParticipant = nonEmpty(row.chat.participantId) != nonEmpty(chat.participantId);
    if (otherParticipant)
        detach(&row);
    row.chat = ListedChat(chat);
    if (otherParticipant)
        attach(&row);
    rebuild(row);
    emit dataChanged(index(at), index(at));
}

// The first row of a participant starts the watch, and later ones join it. A row without a
// participant has none.
void ChatListModel::attach(Row* row)
{
    const QString participantId = nonEmpty(row->chat.participantId);
    if (participantId.isEmpty())
        return;
    UserWatch& watch = m_users[participantId];
    if (!watch.holder) {
        watch.holder = m_scope->watch(userProvider, participantId);
        connect(watch.holder.get(), &StateHolder::changed, this, [this, participantId] { onUserChanged(participantId); });
        // The holder may have its answer already, and no signal would follow for that. A look-up
        // that found no user is noted for finishList() to repeat.
        if (watch.settle() && watch.settled == UserState::Loaded && !watch.contact)
            m_missingUsers.insert(participantId);
    }
    watch.rows.append(row);
}

// Only notes a watch left without rows. Dropping it at once would start a new look-up if the same
// participant came back within this update.
void ChatListModel::detach(Row* row)
{
    const QString participantId = nonEmpty(row->chat.participantId);
    const auto it = m_users.find(participantId);
    if (it == m_users.end())
        return;
    it->rows.removeOne(row);
    if (it->rows.isEmpty())
        m_unwatchedUsers.insert(participantId);
}

void ChatListModel::releaseUnwatchedUsers()
{
    const QSet<QString> unwatched = std::exchange(m_unwatchedUsers, {});
    for (const QString& participantId : unwatched) {
        const auto it = m_users.find(participantId);
        // The participant may have gained a row since it was noted, and then the watch stays.
        if (it == m_users.end() || !it->rows.isEmpty())
            continue;
        QObject::disconnect(it->holder.get(), nullptr, this, nullptr);
        m_users.erase(it);
        m_missingUsers.remove(participantId);
    }
}

void ChatListModel::onUserChanged(const QString& participantId)
{
    const auto it = m_users.find(participantId);
    if (it == m_users.end())
        return;
    if (it->settle() && it->settled == UserState::Loaded && !it->contact)
        m_missingUsers.insert(participantId);
    // The loop runs over its own copy, so a change to the watch's list during the signals doesn't
    // disturb it. If the holder is merely loading again, the rebuilt rows come out equal and
    // nothing is signalled.
    const QList<Row*> rows = it->rows;
    for (Row* row : rows)
        if (rebuild(*row))
            emitRowChanged(*row);
}

void ChatListModel::setCurrentUserId(std::optional<QString> userId)
{
    if (m_currentUserId == userId)
        return;
    m_currentUserId = std::move(userId);
    for (int i = 0; i < int(m_rows.size()); ++i)
        if (rebuild(*m_rows[std::size_t(i)]))
            emit dataChanged(index(i), index(i));
}

// The selection is either a chat id or a key from contactSelectionKey(), which marks the rows with
// that participant. An empty optional clears it.
void ChatListModel::setSelectedChatId(std::optional<QString> chatId)
{
    if (m_selectedChatId == chatId)
        return;
    m_selectedChatId = std::move(chatId);
    // A contact key names no row by id: every row looks again (only the
    // ones whose mark changed are redrawn).
    for (int i = 0; i < int(m_rows.size()); ++i) {
        Row& row = *m_rows[std::size_t(i)];
        if (row.tile.isSelected != isSelectedRow(row) && rebuild(row))
            emit dataChanged(index(i), index(i));
    }
}

// The prefix tells a contact from a chat: "contact:42" marks rows whose participant is 42, while
// "42" marks the chat with that id.
QString ChatListModel::contactSelectionKey(const QString& contactId)
{
    return QStringLiteral("contact:") + contactId;
}

bool ChatListModel::isSelectedRow(const Row& row) const
{
    if (!m_selectedChatId)
        return false;
    const QString participantId = nonEmpty(row.chat.participantId);
    return *m_selectedChatId == row.chat.id
           || (!participantId.isEmpty() && *m_selectedChatId == contactSelectionKey(participantId));
}

void ChatListModel::refreshTimes()
{
    // Read once, so the rows are all measured against the same moment.
    const QDateTime current = now();
    for (int i = 0; i < int(m_rows.size()); ++i) {
        Row& row = *m_rows[std::size_t(i)];
        std::optional<QDateTime> at;
        if (row.chat.lastMessageAt)
            at = row.chat.lastMessageAt->toQDateTime();
        const QString text = _formatTime(at, current);
        if (text == row.tile.time)
            continue;
        // Only the text is replaced, without a rebuild, and rows whose wording is still the same
        // send no signal.
        row.tile.time = text;
        emit dataChanged(index(i), index(i));
    }
}

// Gives -1 for a chat not in the list. The look-up may renumber rows on the way.
int ChatListModel::rowOf(const QString& chatId) const
{
    const auto it = m_rowOfChat.constFind(chatId);
    return it == m_rowOfChat.cend() ? -1 : rowIndex(**it);
}

QString ChatListModel::chatIdAt(int row) const
{
    return row >= 0 && row < int(m_rows.size()) ? m_rows[std::size_t(row)]->chat.id : QString();
}

int ChatListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const Row& row = *m_rows[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
    case Qt::ToolTipRole:
        // A loading row reads as "Loading..." alone, without the message preview or the time
        // already in its tile.
        return row.loading ? QStringLiteral("Loading...") : row.tile.accessibleText();
    case ChatIdRole: return row.chat.id;
    case TileRole:
        // Written when the view first draws the row as built, as a lazily
        // built list would: rows off screen log nothing.
        if (!row.debugLine.isEmpty())
            Logger::debug(std::exchange(row.debugLine, QString()));
        return QVariant::fromValue(row.tile);
    case NameRole: return row.tile.name;
    case PreviewRole: return row.tile.lastMessage;
    case TimeRole: return row.tile.time;
    case UnreadCountRole: return row.tile.unreadCount;
    case ContactNameRole: return row.contactName;
    // An invalid variant, not an empty string, tells that there is no known contact.
    case ContactIdRole: return row.contactId ? QVariant(*row.contactId) : QVariant();
    case IsLoadingRole: return row.loading;
    case AlwaysVisibleRole: return row.alwaysVisible;
    case SearchNameRole: return row.searchName;
    case SearchUsernameRole: return row.searchUsername;
    default: return {};
    }
}

QHash<int, QByteArray> ChatListModel::roleNames() const
{
    // Starts from the base names so the standard roles stay available. The tile, contact and
    // search roles get no name and are reached by number.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(ChatIdRole, "chatId");
    names.insert(NameRole, "name");
    names.insert(PreviewRole, "lastMessage");
    names.insert(TimeRole, "time");
    names.insert(UnreadCountRole, "unreadCount");
    return names;
}
