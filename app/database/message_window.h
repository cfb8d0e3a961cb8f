#pragma once

#include "database/app_database.h"
#include "database/message_order.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>

// What changed in a window: rows that joined it or changed, and the ids of
// rows that left it.
struct MessageWindowChange {
    QList<Message> upserted;
    QStringList removed;

    bool isEmpty() const { return upserted.isEmpty() && removed.isEmpty(); }
};

// A watched query of one conversation that hands over only what changed.
// It holds the newest rows (not deleted) and widens towards the oldest a
// page at a time as the user scrolls; after every committed write it reads
// only the rows written, so keeping in step costs the same in a
// conversation of ten messages or of ten thousand. Rows are oldest first in
// the conversation's display order. One read at a time: writes that land
// meanwhile are read together afterwards.
class MessageWindow : public QObject {
    Q_OBJECT

public:
    static constexpr int kPageSize = 100;

    MessageWindow(AppDatabase* database, QString chatId, QObject* parent = nullptr);

    // Reads the newest page.
    void start();
    // Reads the held range again and hands over the differences.
    void reload();
    // Reads the next older page; nothing while one is on its way or when
    // the oldest row is held.
    void loadOlder();
    // Lets go of all but the newest rows.
    void keepNewest(int count);

    bool isLoaded() const { return m_loaded; }
    bool hasOlder() const { return m_hasOlder; }
    bool isLoadingOlder() const { return m_olderWanted || m_reading == Read::Older; }
    // The rows held, oldest first (a copy).
    QList<Message> rows() const { return QList<Message>(m_rows.cbegin(), m_rows.cend()); }
    // The same newest first (one copy).
    QList<Message> rowsNewestFirst() const { return QList<Message>(m_rows.crbegin(), m_rows.crend()); }
    // One held row, oldest first, without copying the others.
    const Message& rowAt(qsizetype index) const { return m_rows[std::size_t(index)]; }
    qsizetype rowCount() const { return std::ssize(m_rows); }
    const QString& chatId() const { return m_chatId; }

signals:
    void changed(const MessageWindowChange& change);
    void failed(const QString& error);

private:
    enum class Read { None, Range, Rows, Older };

    struct RangeResult {
        QList<Message> newestFirst;
        bool hasOlder = false;
    };
    struct RowsResult {
        QList<Message> rows;
        std::optional<QSet<QString>> present; // held ids still stored, after deletions
    };

    void onRowsChanged(const TableChanges& changes);
    void pump();
    void readRange();
    void readRows();
    void readOlder();
    void finished();
    void fail(const QString& error);

    void applyRange(const RangeResult& result);
    void applyRows(const RowsResult& result);
    void applyOlder(QList<Message> newestFirst, int generation);
    // Puts one row of an older page in; false when it was held already.
    bool takeOlder(const Message& row, const std::optional<MessageOrder::Key>& floor);

    bool belongs(const Message& message) const;
    qsizetype positionOf(const MessageOrder::Key& key) const;
    // Puts the row in place; false when it was held unchanged.
    bool upsert(const Message& message);
    bool remove(const QString& id);

    QPointer<AppDatabase> m_database;
    QString m_chatId;
    // A page of older rows goes in at the front and arrivals at the back
    // without moving or copying the rows held.
    std::deque<Message> m_rows;
    MessageOrder::KeysById m_keys;
    bool m_loaded = false;
    bool m_hasOlder = false;

    Read m_reading = Read::None;
    bool m_rangeWanted = false;
    bool m_olderWanted = false;
    int m_olderGeneration = 0;
    QSet<qint64> m_writtenRows;
    bool m_rowsDeleted = false;
};
