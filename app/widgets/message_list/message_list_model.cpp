#include "widgets/message_list/message_list_model.h"

#include "widgets/message_bubble/message_bubble.h"

#include <QSet>

#include <algorithm>

namespace {

// Keeps a text's own direction, overrides included, from leaking into the
// words read around it.
QString isolated(const QString& text)
{
    return QChar(0x2068) + text + QChar(0x2069);
}

QString spoken(const QString& text)
{
    QString out = MessageBubble::displayText(text);
    out.replace(QChar::LineSeparator, QLatin1Char(' '));
    return out;
}

QString attachmentWords(const Message& message)
{
    QString kind;
    switch (MessageBubble::kindOf(message)) {
    case BubbleKind::Voice:
        kind = QStringLiteral("Voice message");
        break;
    case BubbleKind::Image:
        kind = QStringLiteral("Photo");
        break;
    case BubbleKind::Video:
        kind = QStringLiteral("Video");
        break;
    case BubbleKind::Document:
        kind = QStringLiteral("Document");
        break;
    default:
        return QString();
    }
    const QString name = MessageBubble::attachmentName(message);
    return name.isEmpty() ? kind : kind + QStringLiteral(" ") + isolated(name);
}

} // namespace

MessageListModel::MessageListModel(QObject* parent) : QAbstractListModel(parent) {}

void MessageListModel::setCurrentUserId(const QString& userId)
{
    if (userId == m_currentUserId)
        return;
    m_currentUserId = userId;
    invalidateSizes();
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(rowCount() - 1));
}

void MessageListModel::setContactName(const QString& contactName)
{
    m_contactName = contactName;
}

QDate MessageListModel::localDay(const Message& message)
{
    return message.createdAt.toQDateTime().toLocalTime().date();
}

MessageListModel::Row MessageListModel::makeRow(const Message& message)
{
    Row row;
    row.message = message;
    row.day = localDay(message);
    return row;
}

bool MessageListModel::isMe(int row) const
{
    return !m_currentUserId.isEmpty() && m_rows.at(row).message.senderId == m_currentUserId;
}

void MessageListModel::setMessages(const QList<Message>& newestFirst)
{
    // Pointers into the caller's list: only new and changed rows are copied.
    Ordered oldestFirst;
    oldestFirst.reserve(newestFirst.size());
    for (auto it = newestFirst.crbegin(); it != newestFirst.crend(); ++it)
        oldestFirst.append(&*it);
    if (appendOnly(oldestFirst))
        return;

    // One row per id: a repeated id keeps its newest entry.
    QSet<QString> ids;
    ids.reserve(oldestFirst.size());
    Ordered unique;
    unique.reserve(oldestFirst.size());
    for (auto it = oldestFirst.crbegin(); it != oldestFirst.crend(); ++it) {
        if (ids.contains((*it)->id))
            continue;
        ids.insert((*it)->id);
        unique.append(*it);
    }
    std::reverse(unique.begin(), unique.end());

    removeMissing(ids);
    if (!sameOrder(unique)) {
        resetTo(unique);
        return;
    }
    QList<int> changed = mergeInPlace(unique);
    changed += updateSeparators();
    emitChanged(std::move(changed));
}

// The fields the bubbles and the row's actions read: a change elsewhere
// neither redraws nor resizes a row, and comparing 10,000 whole rows on
// every delivery would cost more than the rest of an update.
bool MessageListModel::sameForDisplay(const Message& a, const Message& b)
{
    return a.status == b.status && a.content == b.content && a.createdAt == b.createdAt && a.type == b.type &&
           a.senderId == b.senderId && a.sequenceNumber == b.sequenceNumber && a.uploadStatus == b.uploadStatus &&
           a.uploadProgress == b.uploadProgress && a.downloadStatus == b.downloadStatus &&
           a.downloadProgress == b.downloadProgress && a.mediaPath == b.mediaPath &&
           a.originalFilename == b.originalFilename && a.mediaMimeType == b.mediaMimeType &&
           a.mediaDuration == b.mediaDuration && a.waveformData == b.waveformData &&
           a.videoThumbnailPath == b.videoThumbnailPath && a.videoDimensions == b.videoDimensions &&
           a.failureReason == b.failureReason && a.isSystemMessage == b.isSystemMessage &&
           a.conversationId == b.conversationId && a.id == b.id;
}

bool MessageListModel::updateRow(int r, const Message& message)
{
    Row& row = m_rows[r];
    if (sameForDisplay(row.message, message))
        return false;
    row.message = message;
    row.day = localDay(message);
    row.cache = {};
    return true;
}

// The usual update: the shown rows unchanged in place, new ones after them.
bool MessageListModel::appendOnly(const Ordered& oldestFirst)
{
    const int shown = static_cast<int>(m_rows.size());
    const int n = static_cast<int>(oldestFirst.size());
    if (n < shown)
        return false;
    for (int r = 0; r < shown; ++r)
        if (m_rows.at(r).message.id != oldestFirst.at(r)->id)
            return false;
    QSet<QString> fresh;
    for (int k = shown; k < n; ++k) {
        const QString& id = oldestFirst.at(k)->id;
        if (m_index.contains(id) || fresh.contains(id))
            return false;
        fresh.insert(id);
    }
    QList<int> changed;
    for (int r = 0; r < shown; ++r)
        if (updateRow(r, *oldestFirst.at(r)))
            changed.append(r);
    if (n > shown) {
        beginInsertRows({}, shown, n - 1);
        for (int k = shown; k < n; ++k) {
            m_rows.append(makeRow(*oldestFirst.at(k)));
            m_index.insert(m_rows.last().message.id, k);
        }
        for (int k = shown; k < n; ++k)
            m_rows[k].separator = k == 0 || m_rows.at(k - 1).day != m_rows.at(k).day;
        endInsertRows();
    }
    if (!changed.isEmpty())
        changed += updateSeparators();
    emitChanged(std::move(changed));
    return true;
}

void MessageListModel::resetTo(const Ordered& oldestFirst)
{
    QSet<QString> expanded;
    for (const Row& row : std::as_const(m_rows))
        if (row.expanded)
            expanded.insert(row.message.id);
    beginResetModel();
    m_rows.clear();
    m_rows.reserve(oldestFirst.size());
    for (const Message* message : oldestFirst) {
        Row row = makeRow(*message);
        row.expanded = expanded.contains(message->id);
        m_rows.append(std::move(row));
    }
    updateSeparators();
    rebuildIndex();
    endResetModel();
}

void MessageListModel::removeMissing(const QSet<QString>& keep)
{
    bool removed = false;
    for (int last = static_cast<int>(m_rows.size()) - 1; last >= 0;) {
        if (keep.contains(m_rows.at(last).message.id)) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !keep.contains(m_rows.at(first - 1).message.id))
            --first;
        beginRemoveRows({}, first, last);
        m_rows.remove(first, last - first + 1);
        endRemoveRows();
        removed = true;
        last = first - 1;
    }
    if (removed)
        rebuildIndex();
}

bool MessageListModel::sameOrder(const Ordered& oldestFirst) const
{
    int at = 0;
    for (const Row& row : m_rows) {
        while (at < oldestFirst.size() && oldestFirst.at(at)->id != row.message.id)
            ++at;
        if (at == oldestFirst.size())
            return false;
        ++at;
    }
    return true;
}

QList<int> MessageListModel::mergeInPlace(const Ordered& oldestFirst)
{
    QList<int> changed;
    bool inserted = false;
    const int n = static_cast<int>(oldestFirst.size());
    int p = 0;
    for (int i = 0; i < n;) {
        const Message& message = *oldestFirst.at(i);
        if (p < m_rows.size() && m_rows.at(p).message.id == message.id) {
            if (updateRow(p, message))
                changed.append(p);
            ++p;
            ++i;
            continue;
        }
        int j = i;
        if (p < m_rows.size()) {
            const QString& stop = m_rows.at(p).message.id;
            while (j < n && oldestFirst.at(j)->id != stop)
                ++j;
        } else {
            j = n;
        }
        const int count = j - i;
        beginInsertRows({}, p, p + count - 1);
        if (p == m_rows.size()) {
            for (int k = i; k < j; ++k)
                m_rows.append(makeRow(*oldestFirst.at(k)));
        } else {
            for (int k = i; k < j; ++k)
                m_rows.insert(p + (k - i), makeRow(*oldestFirst.at(k)));
        }
        // Separators of the new rows are set before the view asks for them.
        for (int k = p; k < p + count; ++k)
            m_rows[k].separator = k == 0 || m_rows.at(k - 1).day != m_rows.at(k).day;
        inserted = true;
        endInsertRows();
        p += count;
        i = j;
    }
    if (inserted)
        rebuildIndex();
    return changed;
}

QList<int> MessageListModel::updateSeparators()
{
    QList<int> changed;
    for (int r = 0; r < m_rows.size(); ++r) {
        Row& row = m_rows[r];
        const bool separator = r == 0 || m_rows.at(r - 1).day != row.day;
        if (separator != row.separator) {
            row.separator = separator;
            row.cache = {};
            changed.append(r);
        }
    }
    return changed;
}

void MessageListModel::emitChanged(QList<int> rows)
{
    if (rows.isEmpty())
        return;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    int first = rows.first();
    int last = first;
    for (int k = 1; k <= rows.size(); ++k) {
        if (k < rows.size() && rows.at(k) == last + 1) {
            last = rows.at(k);
            continue;
        }
        emit dataChanged(index(first), index(last));
        if (k < rows.size())
            first = last = rows.at(k);
    }
}

void MessageListModel::rebuildIndex()
{
    m_index.clear();
    m_index.reserve(m_rows.size());
    for (int r = 0; r < m_rows.size(); ++r)
        m_index.insert(m_rows.at(r).message.id, r);
}

int MessageListModel::rowOfId(const QString& id) const
{
    return m_index.value(id, -1);
}

void MessageListModel::setExpanded(int row, bool expanded)
{
    if (row < 0 || row >= m_rows.size() || m_rows.at(row).expanded == expanded)
        return;
    m_rows[row].expanded = expanded;
    m_rows[row].cache = {};
    emit dataChanged(index(row), index(row), {ExpandedRole});
}

void MessageListModel::invalidateSizes()
{
    for (Row& row : m_rows)
        row.cache = {};
}

int MessageListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const int r = index.row();
    const Row& row = m_rows.at(r);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return accessibleText(r);
    case MessageIdRole:
        return row.message.id;
    case IsMeRole:
        return isMe(r);
    case HasSeparatorRole:
        return row.separator;
    case SeparatorTextRole:
        return row.separator ? _formatDateSeparator(row.message.createdAt.toQDateTime()) : QString();
    case ExpandedRole:
        return row.expanded;
    case TypeRole:
        return row.message.type;
    case StatusRole:
        return row.message.status;
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(MessageIdRole, "messageId");
    names.insert(IsMeRole, "isMe");
    names.insert(HasSeparatorRole, "hasSeparator");
    names.insert(SeparatorTextRole, "separatorText");
    names.insert(ExpandedRole, "expanded");
    names.insert(TypeRole, "type");
    names.insert(StatusRole, "status");
    return names;
}

QString MessageListModel::accessibleText(int r) const
{
    const Message& message = m_rows.at(r).message;
    const bool me = isMe(r);
    const QString sender = me ? QStringLiteral("You")
                              : (m_contactName.isEmpty() ? QStringLiteral("Received") : isolated(m_contactName));
    QString body;
    const BubbleKind kind = MessageBubble::kindOf(message);
    if (kind == BubbleKind::System) {
        QStringList lines = MessageBubble::systemLines(message);
        lines.removeAll(QString());
        for (QString& line : lines)
            line = isolated(spoken(line));
        return QStringLiteral("System message: ") + lines.join(QStringLiteral(". "));
    }
    if (kind != BubbleKind::Text)
        body = attachmentWords(message);
    const QString content = message.content.value_or(QString());
    if (!content.isEmpty())
        body += (body.isEmpty() ? QString() : QStringLiteral(", ")) + isolated(spoken(content));
    QString out = sender + QStringLiteral(": ") + body + QStringLiteral(", ") +
                  MessageBubble::formatTime(message.createdAt);
    if (me)
        out += QStringLiteral(", ") + (MessageBubble::isPending(message) ? QStringLiteral("sending") : message.status);
    return out;
}

QString MessageListModel::_formatDateSeparator(const QDateTime& time, const QDateTime& now)
{
    const QDate today = now.toLocalTime().date();
    const QDate day = time.toLocalTime().date();
    if (day == today)
        return QStringLiteral("Today");
    if (day == today.addDays(-1))
        return QStringLiteral("Yesterday");
    if (day.daysTo(today) < 7) {
        static const char* const names[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                            "Friday", "Saturday", "Sunday"};
        return QString::fromLatin1(names[day.dayOfWeek() - 1]);
    }
    return QStringLiteral("%1/%2/%3").arg(day.day()).arg(day.month()).arg(day.year());
}

QString MessageListModel::_formatDateSeparator(const QDateTime& time)
{
    return _formatDateSeparator(time, QDateTime::currentDateTime());
}
