/*
 * Keeps the newest stretch of one chat's messages in memory, sorted oldest first, and in step with
 * the database. Requests and change notices only set flags; pump() turns them into one read job at
 * a time, whose result is merged into the rows and announced through changed(), after which pump()
 * runs again. m_keys holds the key each row is sorted by, so it and m_rows must change together.
 */
#include "database/message_window.h"

#include <algorithm>
#include <memory>

namespace {

// Bounds the parameters of one statement: 1200 row ids are read in three, of 500, 500 and 200.
constexpr qsizetype kIdsPerStatement = 500;

QString placeholders(qsizetype count)
{
    QString marks;
    marks.reserve(count * 3);
    for (qsizetype i = 0; i < count; ++i)
        marks += i ? QStringLiteral(", ?") : QStringLiteral("?");
    return marks;
}

Expr shownRowsOf(const MessagesTable& messages, const QString& chatId)
{
    return messages.conversationId.equals(chatId) && messages.isDeleted.equals(false);
}

} // namespace

MessageWindow::MessageWindow(AppDatabase* database, QString chatId, QObject* parent)
    : QObject(parent), m_database(database), m_chatId(std::move(chatId))
{
    if (database)
        connect(database, &AppDatabase::rowsChanged, this, &MessageWindow::onRowsChanged);
}

void MessageWindow::start()
{
    reload();
}

void MessageWindow::reload()
{
    m_rangeWanted = true;
    pump();
}

void MessageWindow::loadOlder()
{
    // Before the first load there is no oldest row to read back from, and repeated calls while a
    // page is wanted or on its way ask for nothing more.
    if (!m_loaded || !m_hasOlder || m_olderWanted || m_reading == Read::Older)
        return;
    m_olderWanted = true;
    pump();
}

void MessageWindow::keepNewest(int count)
{
    // With 80 rows held and a count of 50, the 30 oldest go; a negative count is taken as 0.
    const qsizetype drop = std::ssize(m_rows) - std::max(count, 0);
    if (drop <= 0)
        return;
    MessageWindowChange change;
    change.removed.reserve(drop);
    for (qsizetype i = 0; i < drop; ++i) {
        change.removed.append(m_rows.at(i).id);
        m_keys.remove(m_rows.at(i).id);
    }
    m_rows.erase(m_rows.begin(), m_rows.begin() + drop);
    // The rows dropped are still in the database, so there is something older to load again.
    m_hasOlder = true;
    // An older page on its way would no longer join up with the rows held.
    m_olderWanted = false;
    ++m_olderGeneration;
    emit changed(change);
}

void MessageWindow::onRowsChanged(const TableChanges& changes)
{
    const QString table = QStringLiteral("messages");
    if (!changes.touches(table))
        return;
    if (changes.untracked.contains(table))
        m_rangeWanted = true;
    // Row ids pile up in a set while another read runs, so a row written several times is read
    // once.
    for (qint64 rowid : changes.writtenRows.value(table))
        m_writtenRows.insert(rowid);
    m_rowsDeleted = m_rowsDeleted || changes.deletedFrom.contains(table);
    pump();
}

// Starts the next read when none is on its way: the whole range first
// (it also covers any rows written), then written rows, then older pages.
void MessageWindow::pump()
{
    // The flags stay set when a read is already out; finished() or fail() comes back here to serve
    // them.
    if (m_reading != Read::None || !m_database)
        return;
    if (m_rangeWanted) {
        readRange();
    } else if (!m_loaded) {
        return;
    } else if (!m_writtenRows.isEmpty() || m_rowsDeleted) {
        readRows();
    } else if (m_olderWanted) {
        readOlder();
    }
}

void MessageWindow::finished()
{
    // Must be cleared before pump(), which otherwise returns at once and leaves the waiting
    // requests unserved.
    m_reading = Read::None;
    pump();
}

void MessageWindow::fail(const QString& error)
{
    m_reading = Read::None;
    emit failed(error);
    pump();
}

void MessageWindow::readRange()
{
    m_reading = Read::Range;
    // Cleared before the job is posted: a change that arrives while it runs sets them again and
    // leads to another read.
    m_rangeWanted = false;
    m_writtenRows.clear();
    m_rowsDeleted = false;
    const QString chatId = m_chatId;
    // The held range: from the oldest row held, every row when the oldest
    // is among them, or at first the newest page.
    std::optional<MessageOrder::Key> floor;
    if (m_loaded && m_hasOlder && !m_rows.empty())
        floor = MessageOrder::keyOf(m_rows.front());
    // A loaded window that holds no rows gets neither a floor nor this, and so starts over with
    // the newest page.
    const bool everyRow = m_loaded && !m_hasOlder && !m_rows.empty();
    // Shared by the job, which fills it, and the callback, which merges it; either may run after
    // this function has returned.
    auto result = std::make_shared<RangeResult>();
    m_database->postJob(
        [messages = m_database->messages, chatId, floor, everyRow, result](DatabaseSession& s) {
            Expr where = shownRowsOf(messages, chatId);
            SelectQuery query{.where = where, .orderBy = MessageOrder::orderBy(true), .limit = std::nullopt};
            // "Not before" keeps the floor row itself in the range.
            if (floor)
                query.where = where && !MessageOrder::before(*floor);
            else if (!everyRow)
                query.limit = kPageSize;
            result->newestFirst = s.select(messages, query);
            // One row below the floor is enough to know. For a first page its size decides: a full
            // page counts as having more even when it ends exactly at the chat's first message,
            // and the next older read then comes back empty and clears the flag.
            if (floor)
                result->hasOlder = !s.select(messages, SelectQuery{.where = where && MessageOrder::before(*floor),
                                                                   .orderBy = {},
                                                                   .limit = 1})
                                        .isEmpty();
            else
                result->hasOlder = !everyRow && result->newestFirst.size() == kPageSize;
        },
        JobMode::statements, this, [this, result](const JobOutcome& outcome) {
            if (outcome.error)
                return fail(failureText(outcome.error));
            // Applied before finished(), since pump() starts no row or older reads until m_loaded
            // is set.
            applyRange(*result);
            finished();
        });
}

void MessageWindow::readRows()
{
    m_reading = Read::Rows;
    const QList<qint64> rowids(m_writtenRows.cbegin(), m_writtenRows.cend());
    m_writtenRows.clear();
    const bool deleted = std::exchange(m_rowsDeleted, false);
    QStringList held;
    // A deletion is reported by table, not by row, so the ids held are sent along to learn which
    // of them still exist.
    if (deleted) {
        held.reserve(m_rows.size());
        for (const Message& row : std::as_const(m_rows))
            held.append(row.id);
    }
    const QString chatId = m_chatId;
    auto result = std::make_shared<RowsResult>();
    m_database->postJob(
        [messages = m_database->messages, chatId, rowids, held, deleted, result](DatabaseSession& s) {
            for (qsizetype at = 0; at < rowids.size(); at += kIdsPerStatement) {
                const QList<qint64> chunk = rowids.mid(at, kIdsPerStatement);
                SqlValues args;
                for (qint64 rowid : chunk)
                    args.append(SqlValue(rowid));
                const Expr written = Expr::custom(
                    QStringLiteral("\"messages\".rowid IN (") + placeholders(chunk.size()) + QLatin1Char(')'), args);
                // Rows marked deleted are not filtered out here: they have to come back so that
                // applyRows() can take them out of the window.
                result->rows += s.select(messages, SelectQuery{.where = written && messages.conversationId.equals(chatId),
                                                               .orderBy = {},
                                                               .limit = std::nullopt});
            }
            if (!deleted)
                return;
            QSet<QString> present;
            for (qsizetype at = 0; at < held.size(); at += kIdsPerStatement) {
                const QStringList chunk = held.mid(at, kIdsPerStatement);
                SqlValues args;
                for (const QString& id : chunk)
                    args.append(SqlValue(id));
                const QList<QueryRow> rows = s.customSelect(
                    QStringLiteral("SELECT id FROM messages WHERE id IN (") + placeholders(chunk.size()) + QLatin1Char(')'),
                    args);
                for (const QueryRow& row : rows)
                    present.insert(row.value(0).toText());
            }
            // Left unset when nothing was deleted, which tells applyRows() to skip the comparison.
            result->present = std::move(present);
        },
        JobMode::statements, this, [this, result](const JobOutcome& outcome) {
            if (outcome.error)
                return fail(failureText(outcome.error));
            applyRows(*result);
            finished();
        });
}

void MessageWindow::readOlder()
{
    m_reading = Read::Older;
    m_olderWanted = false;
    if (m_rows.empty()) {
        m_hasOlder = false;
        return finished();
    }
    const MessageOrder::Key floor = MessageOrder::keyOf(m_rows.front());
    const QString chatId = m_chatId;
    // Remembered to recognise, when the page arrives, that keepNewest() has cut the window
    // meanwhile.
    const int generation = m_olderGeneration;
    auto rows = std::make_shared<QList<Message>>();
    m_database->postJob(
        [messages = m_database->messages, chatId, floor, rows](DatabaseSession& s) {
            *rows = s.select(messages, SelectQuery{.where = shownRowsOf(messages, chatId) && MessageOrder::before(floor),
                                                   .orderBy = MessageOrder::orderBy(true),
                                                   .limit = kPageSize});
        },
        JobMode::statements, this, [this, rows, generation](const JobOutcome& outcome) {
            if (outcome.error)
                return fail(failureText(outcome.error));
            applyOlder(std::move(*rows), generation);
            finished();
        });
}

void MessageWindow::applyRange(const RangeResult& result)
{
    MessageWindowChange change;
    QSet<QString> kept;
    kept.reserve(result.newestFirst.size());
    for (const Message& row : result.newestFirst)
        kept.insert(row.id);
    for (const Message& row : std::as_const(m_rows))
        if (!kept.contains(row.id))
            change.removed.append(row.id);
    // The ids were collected first because remove() changes the list that was being walked.
    for (const QString& id : std::as_const(change.removed))
        remove(id);
    // Walked backwards, so the change lists its rows oldest first.
    for (auto it = result.newestFirst.crbegin(); it != result.newestFirst.crend(); ++it)
        if (upsert(*it))
            change.upserted.append(*it);
    m_hasOlder = result.hasOlder;
    m_loaded = true;
    // Sent even when nothing differs, so the first load of an empty chat is announced too.
    emit changed(change);
}

bool MessageWindow::belongs(const Message& message) const
{
    if (message.conversationId != m_chatId || message.isDeleted)
        return false;
    // While older rows remain unread, a row below the oldest one held must stay out, or the window
    // would have a gap. If the oldest held is from 12:00 and a row from 11:00 is edited, that row
    // waits for its page; once nothing older is left, it goes in.
    return !m_hasOlder || m_rows.empty() || !(MessageOrder::keyOf(message) < MessageOrder::keyOf(m_rows.front()));
}

void MessageWindow::applyRows(const RowsResult& result)
{
    MessageWindowChange change;
    if (result.present) {
        QStringList gone;
        // Reads run one at a time, so no row has joined since the ids were listed: one not found
        // is gone from the table.
        for (const Message& row : std::as_const(m_rows))
            if (!result.present->contains(row.id))
                gone.append(row.id);
        for (const QString& id : gone)
            if (remove(id))
                change.removed.append(id);
    }
    for (const Message& row : result.rows) {
        if (belongs(row)) {
            if (upsert(row))
                change.upserted.append(row);
        } else if (remove(row.id)) {
            // Reached by a held row that is now marked deleted or whose new key falls below the
            // oldest row held.
            change.removed.append(row.id);
        }
    }
    if (!change.isEmpty())
        emit changed(change);
}

// The page is newest first and all below the oldest row held: each row goes
// in at the top. The page itself goes on as the change, less the rows the
// window held already.
void MessageWindow::applyOlder(QList<Message> newestFirst, int generation)
{
    if (generation != m_olderGeneration)
        return;
    m_hasOlder = newestFirst.size() == kPageSize;
    // Taken before any row goes in, because the front of m_rows moves with each one added.
    const std::optional<MessageOrder::Key> floor =
        m_rows.empty() ? std::nullopt : std::optional(MessageOrder::keyOf(m_rows.front()));
    qsizetype kept = 0;
    // Compacts the page in place: when the second of three rows is refused, the third moves to
    // slot 1 and the page shrinks to two.
    for (qsizetype i = 0; i < newestFirst.size(); ++i) {
        if (!takeOlder(newestFirst.at(i), floor))
            continue;
        if (kept != i)
            newestFirst[kept] = std::move(newestFirst[i]);
        ++kept;
    }
    newestFirst.resize(kept);
    MessageWindowChange change;
    change.upserted = std::move(newestFirst);
    emit changed(change);
}

bool MessageWindow::takeOlder(const Message& row, const std::optional<MessageOrder::Key>& floor)
{
    const MessageOrder::Key key = MessageOrder::keyOf(row);
    // Refuses a row already held or not below the old top, which also keeps it out of the
    // announced change.
    if ((floor && !(key < *floor)) || m_keys.contains(row.id))
        return false;
    // A row that does not sort above the current top cannot simply be put in front; upsert() finds
    // its place.
    if (!m_rows.empty() && !(key < MessageOrder::keyOf(m_rows.front())))
        return upsert(row);
    m_rows.push_front(row);
    m_keys.insert(row.id, key);
    return true;
}

qsizetype MessageWindow::positionOf(const MessageOrder::Key& key) const
{
    // Relies on m_rows being sorted by key. Since the id makes keys unique, the key of a held row
    // finds exactly that row; for a new key this is the place to insert it.
    const auto it = std::lower_bound(m_rows.cbegin(), m_rows.cend(), key,
                                     [](const Message& row, const MessageOrder::Key& k) {
                                         return MessageOrder::keyOf(row) < k;
                                     });
    return it - m_rows.cbegin();
}

bool MessageWindow::upsert(const Message& message)
{
    const MessageOrder::Key key = MessageOrder::keyOf(message);
    if (const MessageOrder::Key* held = m_keys.find(message.id)) {
        // Looked up by the key stored at insertion, not the new one: a message that stops being
        // sent goes from beingSent 1 to 0 and may belong elsewhere.
        const qsizetype at = positionOf(*held);
        if (*held == key) {
            // An identical row is not reported, so rereading a range announces just the real
            // differences.
            if (m_rows.at(at) == message)
                return false;
            m_rows[at] = message;
            return true;
        }
        m_rows.erase(m_rows.begin() + at);
    }
    // The place is searched after the old row is erased. With it still there, a row moving down
    // would land one position too far.
    m_rows.insert(m_rows.begin() + positionOf(key), message);
    m_keys.insert(message.id, key);
    return true;
}

bool MessageWindow::remove(const QString& id)
{
    const MessageOrder::Key* held = m_keys.find(id);
    if (!held)
        return false;
    // The row goes first: held points into m_keys and is no longer valid once the id is removed
    // there.
    m_rows.erase(m_rows.begin() + positionOf(*held));
    m_keys.remove(id);
    return true;
}
