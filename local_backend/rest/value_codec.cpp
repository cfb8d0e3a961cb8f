/*
 * Converts values between three forms: what a request carries, what a row stores, and what an
 * answer or error text shows. Incoming JSON is handled directly for null, jsonb and true/false;
 * the rest is turned into text and goes through the same parser that takes plain text values, so
 * both inputs share one set of checks. Stored values are integers for booleans, numbers and times,
 * and strings otherwise, with an invalid QVariant for SQL NULL. The outgoing functions rely on
 * that layout, so a change to a stored form has to be made on both sides.
 */
#include "rest/value_codec.h"

#include "common/crypto.h"
#include "common/time_text.h"
#include "rest/rest_error.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

namespace yorv::local {

namespace {

QString typeLabel(ColumnType type)
{
    switch (type) {
    case ColumnType::Uuid: return QStringLiteral("uuid");
    case ColumnType::Boolean: return QStringLiteral("boolean");
    case ColumnType::Integer: return QStringLiteral("integer");
    case ColumnType::BigInt: return QStringLiteral("bigint");
    case ColumnType::Timestamp: return QStringLiteral("timestamp with time zone");
    case ColumnType::Jsonb: return QStringLiteral("json");
    default: return QStringLiteral("text");
    }
}

RestError invalidInput(ColumnType type, const QString& text)
{
    // Postgres reports a malformed time under its own code, 22007, while the other types share
    // 22P02.
    const QString code = type == ColumnType::Timestamp ? QStringLiteral("22007") : QStringLiteral("22P02");
    return RestError{400, code,
                     QStringLiteral("invalid input syntax for type %1: \"%2\"").arg(typeLabel(type), text)};
}

// Gives strings without quotes and null as a null QString, so a caller that needs valid JSON text
// has to treat those two itself.
QString jsonScalarText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Below 9.0e15 a double holds whole numbers exactly, so 5.0 can go through qint64 and come
        // out as "5". Other values get 17 significant digits, enough to read the same double back.
        if (std::floor(d) == d && std::fabs(d) < 9.0e15)
            return QString::number(static_cast<qint64>(d));
        return QString::number(d, 'g', 17);
    }
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    return {};
}

} // namespace

int columnIndex(const TableDef& table, const QString& column)
{
    for (int i = 0; i < table.columns.size(); ++i) {
        if (table.columns.at(i).name == column)
            return i;
    }
    return -1;
}

// An unknown column and a row too short to hold it both give an invalid QVariant, which is also
// the stored form of NULL, so the caller cannot tell these cases apart.
QVariant rowValue(const TableDef& table, const Row& row, const QString& column)
{
    const int i = columnIndex(table, column);
    return i < 0 || i >= row.size() ? QVariant() : row.at(i);
}

void setRowValue(const TableDef& table, Row& row, const QString& column, const QVariant& value)
{
    const int i = columnIndex(table, column);
    // The row is never grown: an unknown column or a short row leaves it unchanged, without an
    // error.
    if (i >= 0 && i < row.size())
        row[i] = value;
}

// An empty result means success. On an error *out keeps its earlier value, because each case
// checks before it assigns. Text alone never gives SQL NULL here: "null" for a text column is just
// a four-letter string.
std::optional<RestError> valueFromText(const ColumnDef& column, const QString& text, bool strictTimes, QVariant* out)
{
    switch (column.type) {
    case ColumnType::Uuid: {
        const QString id = normalizeUuid(text);
        if (id.isEmpty())
            return invalidInput(column.type, text);
        *out = id;
        return std::nullopt;
    }
    case ColumnType::Text:
        *out = text;
        return std::nullopt;
    case ColumnType::Boolean: {
        // Case and surrounding blanks do not matter, so " Yes " is stored as 1.
        const QString t = text.trimmed().toLower();
        if (t == u"true" || t == u"t" || t == u"yes" || t == u"y" || t == u"on" || t == u"1")
            *out = qint64(1);
        else if (t == u"false" || t == u"f" || t == u"no" || t == u"n" || t == u"off" || t == u"0")
            *out = qint64(0);
        else
            return invalidInput(column.type, text);
        return std::nullopt;
    }
    case ColumnType::Integer:
    case ColumnType::BigInt: {
        bool ok = false;
        // Parsing at 64 bits first keeps two errors apart: 3000000000 for an integer column parses
        // and is then refused as out of range (22003), while "12x" does not parse and is a syntax
        // error (22P02).
        const qint64 v = text.trimmed().toLongLong(&ok);
        if (!ok)
            return invalidInput(column.type, text);
        if (column.type == ColumnType::Integer
            && (v > std::numeric_limits<qint32>::max() || v < std::numeric_limits<qint32>::min()))
            return RestError{400, QStringLiteral("22003"),
                             QStringLiteral("value \"%1\" is out of range for type integer").arg(text)};
        *out = v;
        return std::nullopt;
    }
    case ColumnType::Timestamp: {
        const auto parsed = parseTime(text);
        if (!parsed)
            return invalidInput(column.type, text);
        if (strictTimes && !parsed->hadZone)
            return RestError{400, QStringLiteral("22007"), QStringLiteral("time value without zone: %1").arg(text)};
        *out = parsed->micros;
        return std::nullopt;
    }
    case ColumnType::Jsonb: {
        QJsonParseError error{};
        // The brackets let a bare scalar parse as an array document, so 5 is read as [5]. The size
        // check then refuses text that only became valid through them: "1,2" gives two elements
        // and blank text gives none.
        const QJsonDocument doc = QJsonDocument::fromJson(QStringLiteral("[%1]").arg(text).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || doc.array().size() != 1)
            return RestError{400, QStringLiteral("22P02"), QStringLiteral("invalid input syntax for type json")};
        // A string is written back inside an array to get its quotes and escapes, then the first
        // and last characters, the brackets, are cut off. jsonScalarText would drop the quotes and
        // leave text that is no longer JSON.
        const QJsonValue v = doc.array().first();
        *out = v.isString() ? QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)
                            : jsonScalarText(v);
        // JSON null is stored as the word null, which keeps it distinct from SQL NULL.
        if (v.isNull())
            *out = QStringLiteral("null");
        return std::nullopt;
    }
    }
    return std::nullopt;
}

std::optional<RestError> valueFromJson(const ColumnDef& column, const QJsonValue& value, bool strictTimes, QVariant* out)
{
    // Null becomes SQL NULL for every type, jsonb included, unlike the text "null" given to
    // valueFromText for a jsonb column.
    if (value.isNull() || value.isUndefined()) {
        *out = QVariant();
        return std::nullopt;
    }
    if (column.type == ColumnType::Jsonb) {
        // Quoting keeps the string "5" and the number 5 apart once both are stored as text.
        if (value.isString()) {
            *out = QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
        } else {
            *out = jsonScalarText(value);
        }
        return std::nullopt;
    }
    if (column.type == ColumnType::Boolean && value.isBool()) {
        *out = qint64(value.toBool() ? 1 : 0);
        return std::nullopt;
    }
    if ((column.type == ColumnType::Integer || column.type == ColumnType::BigInt) && value.isDouble()) {
        const double d = value.toDouble();
        // 2.5 is refused here, while 2.0 passes and reaches the parser as "2".
        if (std::floor(d) != d)
            return invalidInput(column.type, jsonScalarText(value));
    }
    // Only a text column takes an array or object, and it stores the compact JSON text.
    if (column.type != ColumnType::Text && (value.isArray() || value.isObject()))
        return invalidInput(column.type, jsonScalarText(value));
    return valueFromText(column, jsonScalarText(value), strictTimes, out);
}

QJsonValue valueToJson(const ColumnDef& column, const QVariant& value)
{
    if (value.isNull() || !value.isValid())
        return QJsonValue::Null;
    switch (column.type) {
    case ColumnType::Boolean:
        return value.toLongLong() != 0;
    case ColumnType::Integer:
    case ColumnType::BigInt:
        return value.toLongLong();
    case ColumnType::Timestamp:
        return formatTableTime(value.toLongLong());
    case ColumnType::Jsonb: {
        // Stored jsonb may be a bare scalar, hence the brackets again. Text that does not parse
        // gives an empty array and so is answered as null.
        const QJsonDocument doc = QJsonDocument::fromJson("[" + value.toString().toUtf8() + "]");
        return doc.array().isEmpty() ? QJsonValue::Null : doc.array().first();
    }
    default:
        return value.toString();
    }
}

QJsonObject rowToJson(const TableDef& table, const Row& row, const QStringList& columns)
{
    QJsonObject out;
    for (int i = 0; i < table.columns.size() && i < row.size(); ++i) {
        const ColumnDef& c = table.columns.at(i);
        // An empty column list selects all columns; names the catalog lacks are ignored.
        if (columns.isEmpty() || columns.contains(c.name))
            out.insert(c.name, valueToJson(c, row.at(i)));
    }
    return out;
}

QString valueToText(const ColumnDef& column, const QVariant& value)
{
    if (value.isNull() || !value.isValid())
        return QStringLiteral("null");
    switch (column.type) {
    case ColumnType::Boolean:
        return value.toLongLong() ? QStringLiteral("t") : QStringLiteral("f");
    case ColumnType::Timestamp:
        return formatTableTime(value.toLongLong());
    default:
        return value.toString();
    }
}

} // namespace yorv::local
