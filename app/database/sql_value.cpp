/*
 * Converts the one value a SqlValue holds into the C++ type a caller asks for. Each conversion
 * tests the stored alternatives with std::get_if and throws DatabaseException when none of them
 * can be converted. The numeric conversions also parse text, and toBool and toDateTime lean on
 * them for part of their input. debugText is the one conversion here that accepts NULL.
 */
#include "database/sql_value.h"

#include "database/database_exception.h"

#include <cmath>

SqlValue::SqlValue(const DateTime& value) : m_value(value.toSqlText()) {}

qint64 SqlValue::toInt64() const
{
    if (const auto* i = std::get_if<qint64>(&m_value))
        return *i;
    if (const auto* d = std::get_if<double>(&m_value))
        return static_cast<qint64>(std::trunc(*d));
    if (const auto* s = std::get_if<QString>(&m_value)) {
        bool ok = false;
        const qint64 v = s->trimmed().toLongLong(&ok);
        if (ok)
            return v;
        // Text such as "12.7" fails the integer parse and lands here, giving 12; "-12.7" gives
        // -12.
        const double d = s->trimmed().toDouble(&ok);
        if (ok)
            return static_cast<qint64>(std::trunc(d));
        throw DatabaseException(QStringLiteral("Not an integer: \"%1\"").arg(*s));
    }
    if (isNull())
        throw DatabaseException(QStringLiteral("Unexpected NULL where an integer was expected"));
    throw DatabaseException(QStringLiteral("Unexpected blob where an integer was expected"));
}

double SqlValue::toDouble() const
{
    if (const auto* d = std::get_if<double>(&m_value))
        return *d;
    if (const auto* i = std::get_if<qint64>(&m_value))
        return static_cast<double>(*i);
    if (const auto* s = std::get_if<QString>(&m_value)) {
        bool ok = false;
        const double v = s->trimmed().toDouble(&ok);
        if (ok)
            return v;
        throw DatabaseException(QStringLiteral("Not a number: \"%1\"").arg(*s));
    }
    if (isNull())
        throw DatabaseException(QStringLiteral("Unexpected NULL where a number was expected"));
    throw DatabaseException(QStringLiteral("Unexpected blob where a number was expected"));
}

bool SqlValue::toBool() const
{
    if (const auto* i = std::get_if<qint64>(&m_value))
        return *i != 0;
    if (const auto* d = std::get_if<double>(&m_value))
        return *d != 0.0;
    // Text is parsed by toInt64, which throws for NULL, for a blob and for text that is no number.
    return toInt64() != 0;
}

QString SqlValue::toText() const
{
    if (const auto* s = std::get_if<QString>(&m_value))
        return *s;
    if (const auto* i = std::get_if<qint64>(&m_value))
        return QString::number(*i);
    // 17 significant digits let the text parse back to the same double, at the cost of forms like
    // 0.10000000000000001 for 0.1.
    if (const auto* d = std::get_if<double>(&m_value))
        return QString::number(*d, 'g', 17);
    if (const auto* b = std::get_if<QByteArray>(&m_value))
        return QString::fromUtf8(*b);
    throw DatabaseException(QStringLiteral("Unexpected NULL where a text was expected"));
}

DateTime SqlValue::toDateTime() const
{
    if (const auto* s = std::get_if<QString>(&m_value))
        return DateTime::fromSqlText(*s);
    // The number counts seconds, so 1.5 becomes 1500000 microseconds.
    if (isInteger() || isReal())
        return DateTime::fromMicrosecondsSinceEpoch(static_cast<qint64>(toDouble() * 1000000.0), true);
    throw DatabaseException(QStringLiteral("Unexpected NULL where a date-time was expected"));
}

QString SqlValue::debugText() const
{
    // Tested before the final toText call, which throws on NULL.
    if (isNull())
        return QStringLiteral("NULL");
    if (const auto* s = std::get_if<QString>(&m_value))
        return QLatin1Char('\'') + *s + QLatin1Char('\'');
    if (const auto* b = std::get_if<QByteArray>(&m_value))
        return QStringLiteral("<blob %1 bytes>").arg(b->size());
    return toText();
}
