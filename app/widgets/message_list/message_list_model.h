#pragma once

#include "database/tables/messages.h"

#include <QAbstractListModel>
#include <QDate>
#include <QHash>
#include <QList>
#include <QSize>
#include <QString>

// The rows of one conversation in drawing order: row 0 is the oldest
// message at the top, the last row the newest at the bottom. Each row knows
// whether a day separator goes above it. Updates are matched by message id
// and applied in place: inserts, removals and changes, never a reset unless
// the order itself changed.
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
    // the row changes.
    struct SizeCache {
        int width = -1;
        QSize size;
    };

    explicit MessageListModel(QObject* parent = nullptr);

    void setCurrentUserId(const QString& userId);
    void setContactName(const QString& contactName);
    // Newest first, as the conversation delivers them.
    void setMessages(const QList<Message>& newestFirst);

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
    static QDate localDay(const Message& message);

private:
    struct Row {
        Message message;
        QDate day;
        bool separator = false;
        bool expanded = false;
        mutable SizeCache cache;
    };

    using Ordered = QList<const Message*>;

    static Row makeRow(const Message& message);
    static bool sameForDisplay(const Message& a, const Message& b);
    bool updateRow(int row, const Message& message);
    bool appendOnly(const Ordered& oldestFirst);
    bool sameOrder(const Ordered& oldestFirst) const;
    void removeMissing(const QSet<QString>& keep);
    void resetTo(const Ordered& oldestFirst);
    QList<int> mergeInPlace(const Ordered& oldestFirst);
    QList<int> updateSeparators();
    void emitChanged(QList<int> rows);
    void rebuildIndex();

    QList<Row> m_rows;
    QHash<QString, int> m_index;
    QString m_currentUserId;
    QString m_contactName;
};
