#pragma once

#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>

// A set of identifiers that lasts as long as the process and grows with
// every message: canonical lower-case UUIDs are kept as their 16 bytes, so
// an id costs no allocation of its own (thousands of small strings kept from
// a burst would pin the heap pages they are scattered over); any other text
// is kept as it is. Membership is by exact text.
class IdSet {
public:
    bool contains(const QString& id) const
    {
        const std::optional<QUuid> uuid = compact(id);
        return uuid ? m_uuids.contains(*uuid) : m_others.contains(id);
    }
    void insert(const QString& id)
    {
        if (const std::optional<QUuid> uuid = compact(id))
            m_uuids.insert(*uuid);
        else
            m_others.insert(id);
    }
    void remove(const QString& id)
    {
        if (const std::optional<QUuid> uuid = compact(id))
            m_uuids.remove(*uuid);
        else
            m_others.remove(id);
    }
    qsizetype size() const { return m_uuids.size() + m_others.size(); }
    void clear()
    {
        m_uuids.clear();
        m_others.clear();
    }

private:
    // The UUID of an id in exactly its canonical form (8-4-4-4-12, lower case).
    static std::optional<QUuid> compact(const QString& id)
    {
        if (id.size() != 36)
            return std::nullopt;
        const QUuid uuid = QUuid::fromString(id);
        if (uuid.isNull() || uuid.toString(QUuid::WithoutBraces) != id)
            return std::nullopt;
        return uuid;
    }

    QSet<QUuid> m_uuids;
    QSet<QString> m_others;
};
