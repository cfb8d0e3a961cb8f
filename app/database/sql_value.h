#pragma once

#include "database/date_time.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <concepts>
#include <optional>
#include <variant>

// A value bound to or read from SQLite: NULL, INTEGER, REAL, TEXT or BLOB.
// Booleans bind as 1 and 0, date-times as the store's date-time text.
class SqlValue {
public:
    using Storage = std::variant<std::monostate, qint64, double, QString, QByteArray>;

    SqlValue() = default;
    SqlValue(std::nullopt_t) {}
    template <std::integral I>
    SqlValue(I value) : m_value(static_cast<qint64>(value))
    {
    }
    SqlValue(double value) : m_value(value) {}
    SqlValue(const QString& value) : m_value(value) {}
    SqlValue(const char* value) : m_value(QString::fromUtf8(value)) {}
    SqlValue(const QByteArray& value) : m_value(value) {}
    SqlValue(const DateTime& value); // throws for an offset with seconds
    template <class T>
    SqlValue(const std::optional<T>& value)
    {
        if (value)
            *this = SqlValue(*value);
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(m_value); }
    bool isInteger() const { return std::holds_alternative<qint64>(m_value); }
    bool isReal() const { return std::holds_alternative<double>(m_value); }
    bool isText() const { return std::holds_alternative<QString>(m_value); }
    bool isBlob() const { return std::holds_alternative<QByteArray>(m_value); }
    const Storage& storage() const { return m_value; }

    // Conversions by the table conventions: a real read as an integer is cut
    // toward zero; a boolean is false only for 0; a date-time is read from its
    // text (a number is taken as seconds since the epoch, UTC).
    qint64 toInt64() const;
    double toDouble() const;
    bool toBool() const;
    QString toText() const;
    DateTime toDateTime() const;

    template <class T>
    T to() const;

    // For logs and tests: "NULL", numbers, quoted texts.
    QString debugText() const;

    bool operator==(const SqlValue& other) const = default;

private:
    Storage m_value;
};

template <> inline qint64 SqlValue::to<qint64>() const { return toInt64(); }
template <> inline double SqlValue::to<double>() const { return toDouble(); }
template <> inline bool SqlValue::to<bool>() const { return toBool(); }
template <> inline QString SqlValue::to<QString>() const { return toText(); }
template <> inline DateTime SqlValue::to<DateTime>() const { return toDateTime(); }
template <> inline QByteArray SqlValue::to<QByteArray>() const
{
    if (const auto* blob = std::get_if<QByteArray>(&m_value))
        return *blob;
    return toText().toUtf8();
}

using SqlValues = QList<SqlValue>;
