#pragma once

#include "database/sql_value.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

// One result row of a raw select: values by column name.
class QueryRow {
public:
    QueryRow() = default;
    QueryRow(std::shared_ptr<const QStringList> names, QList<SqlValue> values);

    const QStringList& columnNames() const;
    const QList<SqlValue>& values() const { return m_values; }
    bool contains(const QString& column) const;
    // NULL when the column is not in the row.
    SqlValue value(const QString& column) const;
    SqlValue value(int index) const { return index >= 0 && index < m_values.size() ? m_values[index] : SqlValue(); }

    // Reads by the table conventions; throws DatabaseException for a NULL.
    template <class T>
    T read(const QString& column) const
    {
        return readValue(column).template to<T>();
    }
    template <class T>
    std::optional<T> readNullable(const QString& column) const
    {
        const SqlValue v = value(column);
        if (v.isNull())
            return std::nullopt;
        return v.template to<T>();
    }

    QVariantMap toVariantMap() const;

private:
    SqlValue readValue(const QString& column) const;

    std::shared_ptr<const QStringList> m_names;
    QList<SqlValue> m_values;
};
