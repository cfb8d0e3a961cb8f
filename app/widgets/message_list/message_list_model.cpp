/*
 * Keeps messages as rows sorted by their MessageOrder key, with a map from id to key beside them,
 * so that a row is found by a lookup and a binary search and no row number has to be stored.
 * Stored messages come through setMessages or applyChanges, pending entries through
 * setPendingEntries, and m_pendingIds tells the two apart. Both go through upsertAll, which
 * updates rows in place and hands the newcomers to insertSorted; removals end in removeRows. After
 * rows come, go or change, fixSeparator looks again at the rows with a new neighbour, because a
 * separator depends on the day of the row above.
 */
#include "widgets/message_list/message_list_model.h"

#include "widgets/message_bubble/media_bubble.h"
#include "widgets/message_bubble/message_bubble.h"
#include "utils/local_time.h"

#include <QSet>

#include <algorithm>
#include <functional>
#include <iterator>

namespace {

// Keeps a text's own direction, overrides included, from leaking into the
// words read around it.
QString isolated(const QString& text)
{
    // The first mark opens an isolate that takes its direction from the text inside, the second
    // closes it.
    return QChar(0x2068) + text + QChar(0x2069);
}

QString spoken(const QString& text)
{
    // Line separators become spaces, so that a break inside a message is read as a gap between
    // words.
    QString out = MessageBubble::displayText(text);
    out.replace(QChar::LineSeparator, QLatin1Char(' '));
    return out;
}

// The fallback wording, used by accessibleText when no media bubble can be created for the kind.
// Kinds without a case here give an empty string, and the caller then adds the content without a
// leading comma.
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
    // The owner of a row is worked out on demand from this id, so a new id can change the side of
    // rows already held. All caches are dropped before the signal, since a view connected directly
    // may measure from inside it.
    if (userId == m_currentUserId)
        return;
    m_currentUserId = userId;
    invalidateSizes();
    if (!m_rows.empty())
        emit dataChanged(index(0), index(rowCount() - 1));
}

void MessageListModel::setContactName(const QString& contactName)
{
    m_contactName = contactName;
}

QDate MessageListModel::localDay(const Message& message)
{
    // Kept in the row as a plain date, so that comparing neighbours for a separator needs no time
    // conversion.
    return LocalTime::of(message.createdAt.millisecondsSinceEpoch()).date;
}

MessageListModel::Row MessageListModel::makeRow(const Message& message, MessageOrder::Key key, bool pendingEntry)
{
    // The separator and the fold stay at their defaults here: takeIn sets the fold, and
    // insertSorted sets the separator once the row above is known.
    Row row;
    row.message = message;
    row.key = std::move(key);
    row.day = localDay(message);
    row.pendingEntry = pendingEntry;
    return row;
}

bool MessageListModel::isMe(int row) const
{
    return MessageBubble::isOwn(m_rows.at(row).message, m_currentUserId);
}

void MessageListModel::setMessages(const QList<Message>& rows)
{
    // The given list becomes the whole content: rows whose id it lacks are removed, pending ones
    // included, and the others are compared and updated in place, so their folds survive.
    QSet<QString> ids;
    ids.reserve(rows.size());
    for (const Message& message : rows)
        ids.insert(message.id);
    QStringList gone;
    for (const Row& row : std::as_const(m_rows))
        if (!ids.contains(row.message.id))
            gone.append(row.message.id);
    // This must come before applyChanges, because removeStoredIds passes over ids still marked as
    // pending and would leave those rows standing.
    m_pendingIds.clear();
    for (Row& row : m_rows)
        row.pendingEntry = false;
    applyChanges(rows, gone);
}

void MessageListModel::applyChanges(const QList<Message>& upserted, const QStringList& removed)
{
    // Removals go first, so a stored id found in both lists ends up held, as a new row that starts
    // folded.
    removeStoredIds(removed);
    upsertAll(upserted, false);
}

// Neighbours that leave together go as one run: trimming thousands of rows
// is a few removals, not one per row.
void MessageListModel::removeStoredIds(const QStringList& ids)
{
    QList<int> rows;
    rows.reserve(ids.size());
    for (const QString& id : ids) {
        // A pending entry is not the store's to remove; it goes through setPendingEntries. Unknown
        // ids give -1 and are passed over.
        const int r = m_pendingIds.contains(id) ? -1 : rowOfId(id);
        if (r >= 0)
            rows.append(r);
    }
    // From the bottom up, so the rows still to go keep their places.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    // A repeated id would give its row twice and break the run, so duplicates go before the runs
    // are looked for.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // Rows 9, 8, 7 and 3 become two removals: i stands at 9 and j stops at 3, which removes 7 to
    // 9, then 3 alone. The order is descending, so the last number of a run is its first row.
    for (qsizetype i = 0; i < rows.size();) {
        qsizetype j = i + 1;
        while (j < rows.size() && rows.at(j) == rows.at(j - 1) - 1)
            ++j;
        removeRows(rows.at(j - 1), rows.at(i));
        i = j;
    }
}

void MessageListModel::setPendingEntries(const QList<Message>& entries)
{
    QSet<QString> wanted;
    wanted.reserve(entries.size());
    for (const Message& entry : entries)
        wanted.insert(entry.id);
    // Looped over as a copy, since removeId takes ids out of m_pendingIds on the way.
    const QSet<QString> held = m_pendingIds;
    for (const QString& id : held)
        if (!wanted.contains(id))
            removeId(id);
    QList<Message> fresh;
    for (const Message& entry : entries) {
        // The store's row of the same id wins over the entry.
        if (m_keys.contains(entry.id) && !m_pendingIds.contains(entry.id))
            continue;
        fresh.append(entry);
    }
    upsertAll(fresh, true);
}

// Changed rows stay in place or move; new rows go in as blocks. The rows
// are copied once, into the model's own rows.
void MessageListModel::upsertAll(QList<Message> rows, bool pendingEntries)
{
    // The list is taken by value because each Arrival points at a message inside it; it must stay
    // unchanged until insertSorted returns.
    if (rows.isEmpty())
        return;
    // One row per id: a repeated id keeps its last entry.
    QHash<QString, qsizetype> last;
    last.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i)
        last.insert(rows.at(i).id, i);
    std::vector<Arrival> fresh;
    fresh.reserve(static_cast<std::size_t>(rows.size()));
    QList<int> changed;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Message& message = rows.at(i);
        // Only the last entry of an id gets through, which also keeps an id from entering fresh
        // twice.
        if (last.value(message.id) != i)
            continue;
        MessageOrder::Key key = MessageOrder::keyOf(message);
        const MessageOrder::Key* held = m_keys.find(message.id);
        if (!held) {
            fresh.push_back({std::move(key), &message});
            continue;
        }
        const int r = positionOf(*held);
        Row& row = m_rows[r];
        const bool wasPending = row.pendingEntry;
        if (row.key == key) {
            // An equal message is still taken when the row passes from pending to stored, since
            // the mark itself has to change.
            if (pendingEntries == wasPending && sameForDisplay(row.message, message))
                continue;
            row.message = message;
            row.day = localDay(message);
            row.cache = {};
            row.pendingEntry = pendingEntries;
            // Once the store has delivered the message, the next setPendingEntries must no longer
            // remove it for being absent from its list.
            if (!pendingEntries)
                m_pendingIds.remove(message.id);
            changed.append(r);
            // The new message may fall on another day, which affects this row's separator and that
            // of the row below.
            fixSeparator(r, changed);
            fixSeparator(r + 1, changed);
            continue;
        }
        // A new place: out and in again, keeping the fold.
        const bool expanded = row.expanded;
        removeId(message.id);
        fresh.push_back({std::move(key), &message});
        if (expanded)
            m_expandedOnArrival.insert(message.id);
    }
    emitChanged(std::move(changed));
    // insertSorted builds its blocks in one forward pass and needs ascending keys.
    std::sort(fresh.begin(), fresh.end(), [](const Arrival& a, const Arrival& b) { return a.key < b.key; });
    insertSorted(fresh, pendingEntries);
}

// Makes the row and registers its id in the same step, so that m_keys and m_rows stay matched.
// Taking the id out of m_expandedOnArrival both reads the remembered fold and uses it up.
MessageListModel::Row MessageListModel::takeIn(const Arrival& arrival, bool pendingEntry)
{
    Row row = makeRow(*arrival.message, arrival.key, pendingEntry);
    row.expanded = m_expandedOnArrival.remove(row.message.id);
    m_keys.insert(row.message.id, row.key);
    if (pendingEntry)
        m_pendingIds.insert(row.message.id);
    return row;
}

void MessageListModel::insertSorted(const std::vector<Arrival>& rows, bool pendingEntries)
{
    if (rows.empty())
        return;
    if (m_rows.empty() && rows.size() > 1) {
        // The first page: one reset instead of a block per row.
        beginResetModel();
        for (const Arrival& arrival : rows)
            m_rows.push_back(takeIn(arrival, pendingEntries));
        // Done after all rows are in but before the reset ends, so the view never reads a row with
        // an unset separator.
        for (int r = 0; r < std::ssize(m_rows); ++r)
            m_rows[r].separator = r == 0 || m_rows.at(r - 1).day != m_rows.at(r).day;
        endResetModel();
        return;
    }
    QList<int> changed;
    const std::size_t n = rows.size();
    for (std::size_t i = 0; i < n;) {
        // A block is the run of arrivals that fits in front of one held row. With keys 10 and 20
        // held, arrivals 5, 12, 15 and 25 make three blocks: 5 at row 0, then 12 and 15 at row 2,
        // then 25 at row 5, the end.
        const int at = positionOf(rows.at(i).key);
        std::size_t j = i + 1;
        while (j < n && (at == std::ssize(m_rows) || rows.at(j).key < m_rows.at(at).key))
            ++j;
        const int count = static_cast<int>(j - i);
        beginInsertRows({}, at, at + count - 1);
        placeBlock(at, rows, i, j, pendingEntries);
        // Separators of the new rows are set before the view asks for them.
        for (int r = at; r < at + count; ++r)
            m_rows[r].separator = r == 0 || m_rows.at(r - 1).day != m_rows.at(r).day;
        endInsertRows();
        // The held row below the block has a new neighbour above. Its number stays valid until
        // emitChanged, because later blocks have larger keys and go in below it.
        fixSeparator(at + count, changed);
        i = j;
    }
    emitChanged(std::move(changed));
}

// A block at either end moves no row held; in the middle, the rows on the
// shorter side move once. Each row is made where it stays.
void MessageListModel::placeBlock(int at, const std::vector<Arrival>& rows, std::size_t from, std::size_t to,
                                  bool pendingEntries)
{
    if (at == 0) {
        // Walked backwards, since each push_front lands above the one before; the block ends up in
        // ascending order.
        for (std::size_t k = to; k-- > from;)
            m_rows.push_front(takeIn(rows.at(k), pendingEntries));
    } else if (at == std::ssize(m_rows)) {
        for (std::size_t k = from; k < to; ++k)
            m_rows.push_back(takeIn(rows.at(k), pendingEntries));
    } else {
        // Opens the gap with empty rows in one go, then fills them; inserting one by one would
        // move the held rows each time.
        const auto first = m_rows.insert(m_rows.begin() + at, to - from, Row());
        for (std::size_t k = from; k < to; ++k)
            first[static_cast<std::ptrdiff_t>(k - from)] = takeIn(rows.at(k), pendingEntries);
    }
}

// For a held key this is its row; for a new key, the row it should be inserted at, which equals
// the row count when it sorts after everything. It relies on m_rows being sorted by key.
int MessageListModel::positionOf(const MessageOrder::Key& key) const
{
    const auto it = std::lower_bound(m_rows.cbegin(), m_rows.cend(), key,
                                     [](const Row& row, const MessageOrder::Key& k) { return row.key < k; });
    return static_cast<int>(it - m_rows.cbegin());
}

bool MessageListModel::removeId(const QString& id)
{
    const MessageOrder::Key* held = m_keys.find(id);
    if (!held)
        return false;
    removeRowAt(positionOf(*held));
    return true;
}

void MessageListModel::removeRowAt(int r)
{
    removeRows(r, r);
}

void MessageListModel::removeRows(int first, int last)
{
    beginRemoveRows({}, first, last);
    // The ids are read from the rows, so they are unregistered before the rows are erased.
    for (int r = first; r <= last; ++r) {
        m_keys.remove(m_rows.at(r).message.id);
        m_pendingIds.remove(m_rows.at(r).message.id);
    }
    m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
    endRemoveRows();
    QList<int> changed;
    // The row that moved up to first has a new neighbour: when the opening row of a day goes, the
    // next row of that day takes over the separator. The signal waits until the removal has ended,
    // when row numbers are valid again.
    fixSeparator(first, changed);
    emitChanged(std::move(changed));
}

void MessageListModel::fixSeparator(int r, QList<int>& changed)
{
    // Callers pass the row after a change without checking that it exists, so numbers past the end
    // are ignored here.
    if (r < 0 || r >= std::ssize(m_rows))
        return;
    Row& row = m_rows[r];
    const bool separator = r == 0 || m_rows.at(r - 1).day != row.day;
    if (separator == row.separator)
        return;
    row.separator = separator;
    // What was worked out for the row without its separator, or with it, no longer holds.
    row.cache = {};
    changed.append(r);
}

QList<Message> MessageListModel::messagesNewestFirst() const
{
    QList<Message> out;
    out.reserve(std::ssize(m_rows));
    for (auto it = m_rows.crbegin(); it != m_rows.crend(); ++it)
        out.append(it->message);
    return out;
}

// The fields the bubbles and the row's actions read: a change elsewhere
// neither redraws nor resizes a row.
bool MessageListModel::sameForDisplay(const Message& a, const Message& b)
{
    // A field that bubbles begin to read has to be added here: upsertAll skips a row that compares
    // equal and keeps its old message.
    return a.status == b.status && a.content == b.content && a.createdAt == b.createdAt && a.type == b.type &&
           a.senderId == b.senderId && a.sequenceNumber == b.sequenceNumber && a.uploadStatus == b.uploadStatus &&
           a.uploadProgress == b.uploadProgress && a.downloadStatus == b.downloadStatus &&
           a.downloadProgress == b.downloadProgress && a.mediaPath == b.mediaPath &&
           a.originalFilename == b.originalFilename && a.mediaMimeType == b.mediaMimeType &&
           a.mediaDuration == b.mediaDuration && a.waveformData == b.waveformData &&
           a.videoThumbnailPath == b.videoThumbnailPath && a.videoDimensions == b.videoDimensions &&
           a.failureReason == b.failureReason && a.isSystemMessage == b.isSystemMessage &&
           a.conversationId == b.conversationId && a.id == b.id && a.serverTimestamp == b.serverTimestamp;
}

void MessageListModel::emitChanged(QList<int> rows)
{
    if (rows.isEmpty())
        return;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    int first = rows.first();
    int last = first;
    // Rows 4, 2, 3 and 7 go out as two signals, 2 to 4 and 7 alone. The loop runs one step past
    // the end to send the last run.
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

int MessageListModel::rowOfId(const QString& id) const
{
    const MessageOrder::Key* held = m_keys.find(id);
    if (!held)
        return -1;
    const int r = positionOf(*held);
    // Confirms that the row found really carries the id, and gives -1 otherwise.
    return r < std::ssize(m_rows) && m_rows.at(r).message.id == id ? r : -1;
}

void MessageListModel::setExpanded(int row, bool expanded)
{
    if (row < 0 || row >= std::ssize(m_rows) || m_rows.at(row).expanded == expanded)
        return;
    m_rows[row].expanded = expanded;
    // Cleared before the signal, since a directly connected view may measure the row while
    // handling it.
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
    // A list has no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(std::ssize(m_rows));
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= std::ssize(m_rows))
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
        // Worded at each request from the stored day, so a row read after midnight says Yesterday
        // where it said Today before.
        return row.separator ? separatorText(row.day, LocalTime::today()) : QString();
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

// Builds the one sentence a screen reader gets: sender, body, time and, for own messages, the
// sending state. The row must exist; data checks that before calling.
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
        // Blank lines go before the isolating, which would wrap them in marks and leave them no
        // longer empty.
        lines.removeAll(QString());
        for (QString& line : lines)
            line = isolated(spoken(line));
        return QStringLiteral("System message: ") + lines.join(QStringLiteral(". "));
    }
    if (kind != BubbleKind::Text) {
        // An attachment with a bubble of its own says what it shows.
        const QFont font;
        const AppColorScheme scheme = AppTheme::lightTheme().colorScheme;
        // The bubble is made only to be asked for its words and is never painted, so a default
        // font and the light colours will do.
        const auto media = MediaBubbles::create(kind, {message, me, scheme, font});
        body = media ? media->accessibleText() : attachmentWords(message);
    }
    const QString content = message.content.value_or(QString());
    // The comma appears only between two parts: a body of Photo with the content look reads as
    // "Photo, look", and without a body just as "look".
    if (!content.isEmpty())
        body += (body.isEmpty() ? QString() : QStringLiteral(", ")) + isolated(spoken(content));
    QString out = sender + QStringLiteral(": ") + body + QStringLiteral(", ") +
                  MessageBubble::formatTime(message.createdAt);
    // A failed text still waiting under its temporary id says so too.
    if (me && message.status == QLatin1String("failed"))
        out += QStringLiteral(", failed to send");
    else if (me)
        out += QStringLiteral(", ") + (MessageBubble::isPending(message) ? QStringLiteral("sending") : message.status);
    return out;
}

QString MessageListModel::_formatDateSeparator(const QDateTime& time, const QDateTime& now)
{
    // Calendar days count, not hours: 23:50 seen from 00:10 the next morning is Yesterday, though
    // only twenty minutes have passed.
    return separatorText(time.toLocalTime().date(), now.toLocalTime().date());
}

QString MessageListModel::separatorText(const QDate& day, const QDate& today)
{
    if (day == today)
        return QStringLiteral("Today");
    if (day == today.addDays(-1))
        return QStringLiteral("Yesterday");
    // A day six days back still goes by its weekday name, while seven days back gets a date, as it
    // would share its name with today.
    if (day.daysTo(today) < 7) {
        static const char* const names[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                            "Friday", "Saturday", "Sunday"};
        // Qt numbers weekdays from 1 for Monday to 7 for Sunday, hence the step down to the
        // array's index.
        return QString::fromLatin1(names[day.dayOfWeek() - 1]);
    }
    return LocalTime::shortDate(day);
}

QString MessageListModel::_formatDateSeparator(const QDateTime& time)
{
    return _formatDateSeparator(time, QDateTime::currentDateTime());
}
