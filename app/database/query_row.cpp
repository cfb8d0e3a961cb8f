/*
 * Looks up a result row's values by column name, pairing names and values by position, and can
 * turn the row into a QVariantMap.
 */
#include "database/query_row.h"

#include "database/database_exception.h"

#include <QVariant>

QueryRow::QueryRow(std::shared_ptr<const QStringList> names, QList<SqlValue> values)
    : m_names(std::move(names)), m_values(std::move(values))
{
}

const QStringList& QueryRow::columnNames() const
{
    // A default-built row has no names; the static keeps the returned reference valid after the
    // call.
    static const QStringList empty;
    return m_names ? *m_names : empty;
}

bool QueryRow::contains(const QString& column) const
{
    return m_names && m_names->contains(column);
}

SqlValue QueryRow::value(const QString& column) const
{
    if (!m_names)
        return {};
    // The first of duplicate names is taken; a missing name gives -1 and so NULL.
    const qsizetype i = m_names->indexOf(column);
    return i >= 0 && i < m_values.size() ? m_values[i] : SqlValue();
}

// A column that is not in the row throws too, since value() gives NULL for it.
SqlValue QueryRow::readValue(const QString& column) const
{
    const SqlValue v = value(column);
    if (v.isNull())
        throw DatabaseException(QStringLiteral("Unexpected NULL in column \"%1\"").arg(column));
    return v;
}

QVariantMap QueryRow::toVariantMap() const
{
    QVariantMap out;
    const QStringList& names = columnNames();
    for (qsizetype i = 0; i < names.size() && i < m_values.size(); ++i) {
        const auto& s = m_values[i].storage();
        QVariant v;
        if (const auto* n = std::get_if<qint64>(&s))
            v = *n;
        else if (const auto* d = std::get_if<double>(&s))
            v = *d;
        else if (const auto* t = std::get_if<QString>(&s))
            v = *t;
        else if (const auto* b = std::get_if<QByteArray>(&s))
            v = *b;
        // A value that matched no branch goes in as an invalid QVariant; of duplicate names the
        // last one stays.
        out.insert(names[i], v);
    }
    return out;
}
