#pragma once

#include "database/message_order.h"
#include "database/tables/messages.h"

#include <QAbstractListModel>
#include <QDate>
#include <QHash>
#include <QList>
#include <QSet>
#include <QSize>
#include <QString>

#include <deque>
#include <vector>

// The rows of one conversation in drawing order: row 0 is the oldest
// message at the top, the last row the newest at the bottom, in the
// conversation's display order (MessageOrder). Each row knows whether a day
// separator goes above it. Changes come by message id and land in place:
// a row is found and placed by binary search, so an arrival costs the same
// in a list of ten rows or ten thousand.
class MessageListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1,
        IsMeRole,
        HasSeparatorRole,
        SeparatorTextRole,
        ExpandedRole,
        TypeRole,
        StatusRole,
    };

    // Per-row size at one width, kept by the delegate and dropped whenever
    // the row changes; an estimate until the row comes near the view and is
    // measured.
    struct SizeCache {
        int width = -1;
        QSize size;
        bool estimated = false;
    };

    explicit MessageListModel(QObject* parent = nullptr);

    void setCurrentUserId(const QString& userId);
    void setContactName(const QString& contactName);
    // Every row at once (any order): rows not among them go.
    void setMessages(const QList<Message>& rows);
    // Stored rows that joined or changed, and the ids of stored rows that
    // left.
    void applyChanges(const QList<Message>& upserted, const QStringList& removed);
    // The outgoing entries the store does not hold yet; replaces the ones
    // set before. An id the store already shows keeps its stored row.
    void setPendingEntries(const QList<Message>& entries);
    bool hasPendingEntries() const { return !m_pendingIds.isEmpty(); }
    // Rows that came from the store.
    int storedRowCount() const { return static_cast<int>(m_rows.size() - m_pendingIds.size()); }
    // Every row, newest first.
    QList<Message> messagesNewestFirst() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const Message& messageAt(int row) const { return m_rows.at(row).message; }
    bool isMe(int row) const;
    bool hasSeparator(int row) const { return m_rows.at(row).separator; }
    QDate dayAt(int row) const { return m_rows.at(row).day; }
    bool isExpanded(int row) const { return m_rows.at(row).expanded; }
    void setExpanded(int row, bool expanded);
    // -1 when the id is not shown.
    int rowOfId(const QString& id) const;
    SizeCache& sizeCache(int row) const { return m_rows.at(row).cache; }
    // Drops every row's cached size (a new font or theme).
    void invalidateSizes();

    // The row as a screen reader says it: who sent it, the text, the time
    // and the delivery state.
    QString accessibleText(int row) const;

    // "Today", "Yesterday", the weekday within 6 days, else d/m/yyyy.
    static QString _formatDateSeparator(const QDateTime& time, const QDateTime& now);
    static QString _formatDateSeparator(const QDateTime& time);
    // The same for a local day: what the list paints, from the day each row keeps.
    static QString separatorText(const QDate& day, const QDate& today);
    static QDate localDay(const Message& message);

private:
    struct Row {
        Message message;
        MessageOrder::Key key;
        QDate day;
        bool separator = false;
        bool expanded = false;
        bool pendingEntry = false;
        mutable SizeCache cache;
    };

    // A message to go in and its place in the order.
    struct Arrival {
        MessageOrder::Key key;
        const Message* message = nullptr;
    };

    static Row makeRow(const Message& message, MessageOrder::Key key, bool pendingEntry);
    // The arrival as a row of the model, its id and fold noted.
    Row takeIn(const Arrival& arrival, bool pendingEntry);
    static bool sameForDisplay(const Message& a, const Message& b);
    int positionOf(const MessageOrder::Key& key) const;
    void upsertAll(QList<Message> rows, bool pendingEntries);
    // Inserts the rows (sorted, new) where they belong, as few blocks as
    // they form.
    void insertSorted(const std::vector<Arrival>& rows, bool pendingEntries);
    // Puts rows[from, to) in at `at`.
    void placeBlock(int at, const std::vector<Arrival>& rows, std::size_t from, std::size_t to, bool pendingEntries);
    bool removeId(const QString& id);
    void removeRowAt(int row);
    void removeStoredIds(const QStringList& ids);
    // Rows first … last, one removal.
    void removeRows(int first, int last);
    // The row's separator follows its upper neighbour's day.
    void fixSeparator(int row, QList<int>& changed);
    void emitChanged(QList<int> rows);

    // A page of older rows lands at the front and arrivals at the back
    // without moving the rows held.
    std::deque<Row> m_rows;
    MessageOrder::KeysById m_keys;
    QSet<QString> m_pendingIds;
    // Folds kept open for rows that move to a new place.
    QSet<QString> m_expandedOnArrival;
    QString m_currentUserId;
    QString m_contactName;
};
