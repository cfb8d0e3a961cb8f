/*
 * Holds the type-specific and non-template parts that the table templates call for each column.
 * Three overload sets turn a field value into plain text, a JSON value or a hash. The other
 * functions check a text slot, word the failures, and assemble the CREATE TABLE statement and
 * single JSON members. No state is kept between calls.
 */
#include "database/table_support.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>

#include <cmath>

namespace db_detail {

QString plainText(const QString& v)
{
    return v;
}

QString plainText(qint64 v)
{
    return QString::number(v);
}

QString plainText(double v)
{
    // NaN and the infinities leave first, as the ".0" rule below would turn them into texts like
    // "nan.0".
    if (std::isnan(v))
        return QStringLiteral("NaN");
    if (std::isinf(v))
        return v > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    // Gives the shortest text that reads back as the same double. 5.0 comes out as "5" and gets
    // ".0" so that it differs from an integer, while "1e+20" is kept as it is.
    QString s = QString::number(v, 'g', QLocale::FloatingPointShortest);
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
        s += QStringLiteral(".0");
    return s;
}

QString plainText(bool v)
{
    return v ? QStringLiteral("true") : QStringLiteral("false");
}

QString plainText(const DateTime& v)
{
    return v.toString();
}

QJsonValue jsonValue(const QString& v)
{
    return QJsonValue(v);
}

QJsonValue jsonValue(qint64 v)
{
    return QJsonValue(v);
}

QJsonValue jsonValue(double v)
{
    return QJsonValue(v);
}

QJsonValue jsonValue(bool v)
{
    return QJsonValue(v);
}

QJsonValue jsonValue(const DateTime& v)
{
    // A date-time goes into JSON as a number of milliseconds, not as the text that plainText
    // gives.
    return QJsonValue(v.millisecondsSinceEpoch());
}

size_t hashValue(const QString& v, size_t seed)
{
    return qHash(v, seed);
}

size_t hashValue(qint64 v, size_t seed)
{
    return qHash(v, seed);
}

size_t hashValue(double v, size_t seed)
{
    // 0.0 and -0.0 compare equal, so both are hashed as 0.0 to give equal rows equal hashes.
    return qHash(v == 0.0 ? 0.0 : v, seed);
}

size_t hashValue(bool v, size_t seed)
{
    return qHash(v, seed);
}

size_t hashValue(const DateTime& v, size_t seed)
{
    return qHash(v, seed);
}

namespace {

bool isUuidText(const QString& t)
{
    // 32 digits and 4 hyphens make 36 characters; testing this first also keeps t[i] in range
    // below.
    if (t.size() != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        const char16_t c = t[i].unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

bool isJsonText(const QString& t)
{
    // Only the parse error is used; the parsed document is dropped.
    QJsonParseError error;
    QJsonDocument::fromJson(t.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError)
        return true;
    // QJsonDocument takes only objects and arrays; accept bare JSON values too.
    QJsonDocument::fromJson("[" + t.toUtf8() + "]", &error);
    return error.error == QJsonParseError::NoError;
}

} // namespace

QString checkPresent(const ColumnDef& def, const std::optional<QString>& text, bool)
{
    // No text means nothing to check here; validate reports a NULL itself.
    if (!text)
        return {};
    // The tests run in order and the first failure is returned, so a column gets one message at
    // most. A negative bound switches its length test off.
    const qsizetype length = text->size(); // UTF-16 code units
    if (def.minLength >= 0 && length < def.minLength)
        return QStringLiteral("Must at least be %1 characters long.").arg(def.minLength);
    if (def.maxLength >= 0 && length > def.maxLength)
        return QStringLiteral("Must at most be %1 characters long.").arg(def.maxLength);
    if (def.isUuid() && !isUuidText(*text))
        return QStringLiteral("Must be a UUID (8-4-4-4-12 hexadecimal digits).");
    // Empty text passes in a JSON column without being parsed.
    if (def.json && !text->isEmpty() && !isJsonText(*text))
        return QStringLiteral("Must be valid JSON text.");
    return {};
}

QString notNullableMessage()
{
    return QStringLiteral("This column is not nullable and doesn't have a default value. "
                          "Null fields thus can't be inserted.");
}

QString requiredMessage()
{
    return QStringLiteral("This value was required, but isn't present");
}

QString invalidDataMessage(const QString& companionText, const QList<ColumnFailure>& failures)
{
    // The pieces are joined with + and not with arg(), so a "%1" inside the row's own values stays
    // as it is.
    QString out = QStringLiteral("Sorry, ") + companionText + QStringLiteral(" cannot be used for that because: \n");
    for (const ColumnFailure& f : failures)
        out += QStringLiteral("• ") + f.field + QStringLiteral(": ") + f.message + QLatin1Char('\n');
    return out;
}

void throwNullInNotNull(const char* table, const ColumnDef& def)
{
    throw DatabaseException(QStringLiteral("Unexpected NULL in the NOT NULL column \"%1\" of \"%2\"")
                                .arg(QLatin1String(def.sqlName), QLatin1String(table)));
}

QString createTableSql(const char* table, const QList<ColumnDef>& columns, const QStringList& primaryKey)
{
    // With IF NOT EXISTS, a table that is already there is left unchanged, even if its columns
    // differ from this list.
    QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS \"") + QLatin1String(table) + QStringLiteral("\" (");
    for (qsizetype i = 0; i < columns.size(); ++i) {
        if (i)
            sql += QStringLiteral(", ");
        sql += columns[i].definitionSql();
    }
    // The key is a table-level clause after the columns: a key of id adds , PRIMARY KEY ("id"),
    // and an empty list adds nothing.
    if (!primaryKey.isEmpty()) {
        sql += QStringLiteral(", PRIMARY KEY (");
        for (qsizetype i = 0; i < primaryKey.size(); ++i) {
            if (i)
                sql += QStringLiteral(", ");
            sql += QLatin1Char('"') + primaryKey[i] + QLatin1Char('"');
        }
        sql += QLatin1Char(')');
    }
    return sql + QStringLiteral(");");
}

QByteArray jsonMember(const char* key, const QJsonValue& value, bool first)
{
    // Serialise one value through an array to get JSON's own escaping.
    QByteArray v = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Cuts off the array brackets, so [5] becomes 5 and ["a"] becomes "a".
    v = v.mid(1, v.size() - 2);
    QByteArray out = first ? QByteArray() : QByteArray(",");
    // The key is written without escaping, so it must hold no quote or backslash. Field names from
    // the column macros are C++ identifiers and meet this.
    return out + '"' + key + "\":" + v;
}

} // namespace db_detail
