#include "screens/chat_list/chat_list_model.h"

#include "providers/provider_scope.h"
#include "utils/logger.h"

#include <QSet>

#include <utility>

namespace {

constexpr int kTimeTickMs = 30'000;

QString nonEmpty(const std::optional<QString>& value)
{
    return value.value_or(QString());
}

} // namespace

ChatListModel::ChatListModel(ProviderScope& scope, QObject* parent)
    : QAbstractListModel(parent), m_scope(&scope), m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    m_timeTicker.setInterval(kTimeTickMs);
    connect(&m_timeTicker, &QTimer::timeout, this, &ChatListModel::refreshTimes);
    m_timeTicker.start();
}

ChatListModel::~ChatListModel()
{
    for (const UserWatch& watch : std::as_const(m_users))
        if (watch.holder)
            QObject::disconnect(watch.holder.get(), nullptr, this, nullptr);
}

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

ChatListModel::UserState ChatListModel::userState(const QString& participantId, std::optional<User>* user) const
{
    if (participantId.isEmpty())
        return UserState::NoParticipant;
    const auto it = m_users.constFind(participantId);
    if (it == m_users.constEnd() || !it->holder)
        return UserState::Loading;
    const AsyncValue<std::optional<User>>& state =
        it->holder->state().isLoading() && it->lastSettled ? *it->lastSettled : it->holder->state();
    if (state.isLoading())
        return UserState::Loading;
    if (state.hasError())
        return UserState::Error;
    *user = state.value();
    return UserState::Loaded;
}

void ChatListModel::build(Row& row) const
{
    ++m_tilesBuilt;
    const Chat& chat = row.chat;
    ChatListTile tile;
    const QString participantId = nonEmpty(chat.participantId);
    std::optional<User> user;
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
    if (tile.avatarId.isEmpty())
        tile.avatarId = chat.id;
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

bool ChatListModel::rebuild(int index)
{
    Row& row = m_rows[index];
    const Row before = row;
    build(row);
    return !(before.tile == row.tile) || before.contactName != row.contactName || before.contactId != row.contactId ||
           before.loading != row.loading || before.alwaysVisible != row.alwaysVisible ||
           before.searchUsername != row.searchUsername;
}

void ChatListModel::emitRowChanged(int index)
{
    const QModelIndex at = this->index(index);
    emit dataChanged(at, at);
}

void ChatListModel::setChats(const QList<Chat>& chats)
{
    // The target order, without repeats.
    QList<Chat> target;
    QSet<QString> ids;
    for (const Chat& chat : chats)
        if (!ids.contains(chat.id)) {
            ids.insert(chat.id);
            target.append(chat);
        }

    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (ids.contains(m_rows.at(i).chat.id))
            continue;
        beginRemoveRows({}, i, i);
        m_rows.removeAt(i);
        endRemoveRows();
    }

    for (int i = 0; i < int(target.size()); ++i) {
        const Chat& chat = target.at(i);
        const QString participant = nonEmpty(chat.participantId);
        if (!participant.isEmpty())
            watchUser(participant);
        // A row whose chat is unchanged keeps its tile: what else goes into
        // a tile (its contact, the selection, the time text) updates it by
        // its own path.
        if (i < int(m_rows.size()) && m_rows.at(i).chat.id == chat.id) {
            if (m_rows.at(i).chat == chat)
                continue;
            m_rows[i].chat = chat;
            rebuild(i);
            emitRowChanged(i);
            continue;
        }
        int from = -1;
        for (int j = i + 1; j < int(m_rows.size()); ++j)
            if (m_rows.at(j).chat.id == chat.id) {
                from = j;
                break;
            }
        if (from >= 0) {
            beginMoveRows({}, from, from, {}, i);
            m_rows.move(from, i);
            endMoveRows();
            if (m_rows.at(i).chat == chat)
                continue;
            m_rows[i].chat = chat;
            rebuild(i);
            emitRowChanged(i);
            continue;
        }
        Row row;
        row.chat = chat;
        build(row);
        beginInsertRows({}, i, i);
        m_rows.insert(i, std::move(row));
        endInsertRows();
    }
    releaseUnusedUsers();

    // A contact whose row was missing may have been stored since.
    QList<std::shared_ptr<UserHolder>> missing;
    for (const UserWatch& watch : std::as_const(m_users))
        if (watch.holder->state().hasValue() && !watch.holder->state().value())
            missing.append(watch.holder);
    for (const auto& holder : missing)
        holder->invalidate();
}

void ChatListModel::watchUser(const QString& participantId)
{
    if (m_users.contains(participantId))
        return;
    UserWatch watch;
    watch.holder = m_scope->watch(userProvider, participantId);
    connect(watch.holder.get(), &StateHolder::changed, this, [this, participantId] { onUserChanged(participantId); });
    if (!watch.holder->state().isLoading())
        watch.lastSettled = watch.holder->state();
    m_users.insert(participantId, std::move(watch));
}

void ChatListModel::onUserChanged(const QString& participantId)
{
    const auto it = m_users.find(participantId);
    if (it == m_users.end())
        return;
    if (!it->holder->state().isLoading())
        it->lastSettled = it->holder->state();
    for (int i = 0; i < int(m_rows.size()); ++i)
        if (nonEmpty(m_rows.at(i).chat.participantId) == participantId && rebuild(i))
            emitRowChanged(i);
}

void ChatListModel::releaseUnusedUsers()
{
    QSet<QString> used;
    for (const Row& row : std::as_const(m_rows))
        used.insert(nonEmpty(row.chat.participantId));
    for (auto it = m_users.begin(); it != m_users.end();) {
        if (used.contains(it.key())) {
            ++it;
            continue;
        }
        QObject::disconnect(it->holder.get(), nullptr, this, nullptr);
        it = m_users.erase(it);
    }
}

void ChatListModel::setCurrentUserId(std::optional<QString> userId)
{
    if (m_currentUserId == userId)
        return;
    m_currentUserId = std::move(userId);
    for (int i = 0; i < int(m_rows.size()); ++i)
        if (rebuild(i))
            emitRowChanged(i);
}

void ChatListModel::setSelectedChatId(std::optional<QString> chatId)
{
    if (m_selectedChatId == chatId)
        return;
    m_selectedChatId = std::move(chatId);
    // A contact key names no row by id: every row looks again (only the
    // ones whose mark changed are redrawn).
    for (int i = 0; i < int(m_rows.size()); ++i)
        if (m_rows.at(i).tile.isSelected != isSelectedRow(m_rows.at(i)) && rebuild(i))
            emitRowChanged(i);
}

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
    const QDateTime current = now();
    for (int i = 0; i < int(m_rows.size()); ++i) {
        Row& row = m_rows[i];
        std::optional<QDateTime> at;
        if (row.chat.lastMessageAt)
            at = row.chat.lastMessageAt->toQDateTime();
        const QString text = _formatTime(at, current);
        if (text == row.tile.time)
            continue;
        row.tile.time = text;
        emitRowChanged(i);
    }
}

int ChatListModel::rowOf(const QString& chatId) const
{
    for (int i = 0; i < int(m_rows.size()); ++i)
        if (m_rows.at(i).chat.id == chatId)
            return i;
    return -1;
}

QString ChatListModel::chatIdAt(int row) const
{
    return row >= 0 && row < int(m_rows.size()) ? m_rows.at(row).chat.id : QString();
}

int ChatListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const Row& row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
    case Qt::ToolTipRole:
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
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(ChatIdRole, "chatId");
    names.insert(NameRole, "name");
    names.insert(PreviewRole, "lastMessage");
    names.insert(TimeRole, "time");
    names.insert(UnreadCountRole, "unreadCount");
    return names;
}
