#pragma once

#include "database/column.h"
#include "database/tables/messages.h"

#include <QHashFunctions>
#include <QString>

#include <compare>
#include <cstddef>
#include <unordered_map>
#include <utility>

// Where a message stands in its conversation. One sender's messages keep
// the order they were sent in and two senders' the order the backend
// received them (its time, which every received row and every confirmed
// own row carries), whichever path stored them first; an own message still
// being sent stays at the bottom. The local sequence number only breaks
// ties, and the id makes every key unique.
namespace MessageOrder {

struct Key {
    int beingSent = 0;
    qint64 millis = 0;
    qint64 sequence = 0;
    QString id;

    friend std::strong_ordering operator<=>(const Key& a, const Key& b)
    {
        if (auto c = a.beingSent <=> b.beingSent; c != 0)
            return c;
        if (auto c = a.millis <=> b.millis; c != 0)
            return c;
        if (auto c = a.sequence <=> b.sequence; c != 0)
            return c;
        const int ids = a.id.compare(b.id);
        return ids < 0 ? std::strong_ordering::less
                       : ids > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
    friend bool operator==(const Key& a, const Key& b) = default;
};

// Where each held message stands, by id, for lists of thousands. It grows
// node by node, each id's hash taken once: a QHash re-lays all its storage
// in one go when it outgrows it, and a table that hashes every id again when
// it grows, for ten thousand ids, holds up the frame it happens in.
class KeysById {
public:
    // None when the id is not held.
    const Key* find(const QString& id) const;
    bool contains(const QString& id) const { return m_keys.contains(hashed(id)); }
    void insert(const QString& id, Key key) { m_keys.insert_or_assign(hashed(id), std::move(key)); }
    void remove(const QString& id) { m_keys.erase(hashed(id)); }
    qsizetype size() const { return static_cast<qsizetype>(m_keys.size()); }

private:
    struct HashedId {
        QString id;
        std::size_t hash = 0;
        bool operator==(const HashedId& other) const { return id == other.id; }
    };
    struct StoredHash {
        std::size_t operator()(const HashedId& id) const noexcept { return id.hash; }
    };
    static HashedId hashed(const QString& id) { return {id, qHash(id)}; }

    std::unordered_map<HashedId, Key, StoredHash> m_keys;
};

// An own message on its way: a temporary id, or "sending" or "pending".
bool isBeingSent(const Message& message);
Key keyOf(const Message& message);
inline bool lessThan(const Message& a, const Message& b)
{
    return keyOf(a) < keyOf(b);
}

// The same order in SQL over "messages", oldest first (or newest first).
QList<OrderingTerm> orderBy(bool newestFirst);
// Rows that come before the key.
Expr before(const Key& key);

// An index over the order within a conversation's rows not deleted, which
// the page queries read in order instead of sorting the conversation. Its
// terms are the order's own SQL, so a changed order needs a new name.
inline const QString kIndexName = QStringLiteral("messages_display_order");
QString indexSql();

} // namespace MessageOrder
