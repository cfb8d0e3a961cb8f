/*
 * Generates a table's row, partial row and table object from one column list and supplies the
 * templates behind their methods. The macros turn the list into members, a static list of
 * ColumnDef and Traits::visit, which calls a functor with each column's definition and the member
 * pointers of its row field and its slot. The templates in db_detail are built on that walk, so
 * they all see the columns in list order. When reading, TableBase::map wraps a QueryRow in a
 * ValueSource and readRow fills a Row from it; when checking, checkIntegrity runs validate on a
 * partial row and throws if a column failed.
 */
#pragma once

// Shared machinery of the typed tables. Each table declares its columns once
// as an X-macro list; the row, the partial row, the table object and their
// text, JSON, equality, hash, copy, read and check forms all follow from it.

#include "database/column.h"
#include "database/database_exception.h"
#include "database/query_row.h"
#include "database/sql_value.h"
#include "database/value.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

// One failed column of the integrity check, under its field name.
struct ColumnFailure {
    QString field;
    // Not empty in failures made by validate, which takes an empty text to mean that the column
    // passed.
    QString message;
    bool operator==(const ColumnFailure&) const = default;
};

using ColumnMap = QList<std::pair<QString, SqlValue>>;

namespace db_detail {

// Tells nullable fields, held as std::optional, from NOT NULL ones at compile time, so that
// rowCopyWith and readRow compile just the branch that fits the field's type.
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// These overloads must be declared before the templates that call them. Argument-dependent lookup
// does not search db_detail for types such as qint64 or QString, so an overload declared further
// down would not be found by the templates above it.
QString plainText(const QString& v);
QString plainText(qint64 v);
QString plainText(double v);
QString plainText(bool v);
QString plainText(const DateTime& v);
template <class T>
QString plainText(const std::optional<T>& v)
{
    // An empty optional prints as null without quotes; text values are not quoted either, so the
    // text "null" looks the same.
    return v ? plainText(*v) : QStringLiteral("null");
}

QJsonValue jsonValue(const QString& v);
QJsonValue jsonValue(qint64 v);
QJsonValue jsonValue(double v);
QJsonValue jsonValue(bool v);
QJsonValue jsonValue(const DateTime& v);
template <class T>
QJsonValue jsonValue(const std::optional<T>& v)
{
    // A NULL field becomes an explicit JSON null, so its member is still written and not left out.
    return v ? jsonValue(*v) : QJsonValue(QJsonValue::Null);
}

size_t hashValue(const QString& v, size_t seed);
size_t hashValue(qint64 v, size_t seed);
size_t hashValue(double v, size_t seed);
size_t hashValue(bool v, size_t seed);
size_t hashValue(const DateTime& v, size_t seed);
template <class T>
size_t hashValue(const std::optional<T>& v, size_t seed)
{
    // An empty optional has no value to hash, so it gets a number derived from the seed: 7 for the
    // seed 0 that rowHash passes. A real value may share that hash, which is harmless because
    // equality decides.
    return v ? hashValue(*v, seed) : seed * 31 + 7;
}
// The running seed is shifted and added before the xor, so the result depends on the order of the
// fields: swapping the values of two columns normally changes the row's hash. Unsigned overflow
// wraps and is well defined.
inline size_t combineHash(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); }

// The checks of one present slot; an empty text means it passed.
QString checkPresent(const ColumnDef& def, const std::optional<QString>& text, bool isNull);
QString notNullableMessage();
QString requiredMessage();
// "Sorry, <partial row> cannot be used for that because: \n• field: words\n..."
QString invalidDataMessage(const QString& companionText, const QList<ColumnFailure>& failures);
// Marked noreturn because readRow goes straight on to read the field after its NULL test and
// relies on this call not coming back.
[[noreturn]] void throwNullInNotNull(const char* table, const ColumnDef& def);

QString createTableSql(const char* table, const QList<ColumnDef>& columns, const QStringList& primaryKey);

// T must be a type that SqlValue::to is specialised for: qint64, double, bool, QString, DateTime
// or QByteArray. The general template has no definition, so another type compiles here but fails
// to link.
template <class T>
T convertValue(const SqlValue& v)
{
    return v.template to<T>();
}

// Gives text such as Chat(id: ..., type: ..., name: null), with the field names and not the SQL
// names.
template <class Traits>
QString rowToString(const typename Traits::Row& row)
{
    QString out = QString::fromLatin1(Traits::rowClass) + QLatin1Char('(');
    bool first = true;
    Traits::visit([&](const ColumnDef& def, auto rowField, auto) {
        if (!first)
            out += QLatin1String(", ");
        first = false;
        out += QLatin1String(def.fieldName) + QLatin1String(": ") + plainText(row.*rowField);
    });
    return out + QLatin1Char(')');
}

// QJsonObject keeps its members sorted by key, so the column order is lost here; rowToJsonText is
// the form that keeps it.
template <class Traits>
QJsonObject rowToJson(const typename Traits::Row& row)
{
    QJsonObject out;
    Traits::visit([&](const ColumnDef& def, auto rowField, auto) {
        out.insert(QLatin1String(def.fieldName), jsonValue(row.*rowField));
    });
    return out;
}

QByteArray jsonMember(const char* key, const QJsonValue& value, bool first);

// The JSON text with the members in column order.
template <class Traits>
QByteArray rowToJsonText(const typename Traits::Row& row)
{
    // The object is put together by hand, one member at a time, because going through QJsonObject
    // would sort the keys.
    QByteArray out = "{";
    bool first = true;
    Traits::visit([&](const ColumnDef& def, auto rowField, auto) {
        out += jsonMember(def.fieldName, jsonValue(row.*rowField), first);
        first = false;
    });
    return out + '}';
}

template <class Traits>
bool rowEquals(const typename Traits::Row& a, const typename Traits::Row& b)
{
    // The same object counts as equal without looking at its fields, so even a NaN field does not
    // make a row differ from itself.
    if (&a == &b)
        return true;
    bool equal = true;
    // visit cannot be stopped early, so the flag skips the remaining comparisons once one field
    // differs.
    Traits::visit([&](const ColumnDef&, auto rowField, auto) {
        if (equal && !(a.*rowField == b.*rowField))
            equal = false;
    });
    return equal;
}

template <class Traits>
size_t rowHash(const typename Traits::Row& row, size_t seed)
{
    // The caller's seed enters once, as the starting value, and each field is hashed with seed 0
    // and then mixed in. Rows that compare equal must hash equal, so a change to how a field type
    // compares needs a matching change in hashValue.
    size_t h = seed;
    Traits::visit([&](const ColumnDef&, auto rowField, auto) { h = combineHash(h, hashValue(row.*rowField, 0)); });
    return h;
}

// A present slot replaces the field; NULL keeps a NOT NULL field as it was.
template <class Traits>
typename Traits::Row rowCopyWith(const typename Traits::Row& row, const typename Traits::Companion& changes)
{
    // Starting from a full copy means that fields with an absent slot need no work.
    typename Traits::Row out = row;
    Traits::visit([&](const ColumnDef& def, auto rowField, auto slotField) {
        const auto& slot = changes.*slotField;
        // Returns from the lambda for this column only; the walk goes on with the next one.
        if (!slot.present())
            return;
        using Field = std::remove_cvref_t<decltype(out.*rowField)>;
        // A nullable field takes the slot's optional as it is, so a present NULL clears it. For a
        // chat, a NULL in the name slot empties name, while a NULL in the isMuted slot leaves
        // isMuted at its old value.
        if constexpr (IsOptional<Field>::value) {
            out.*rowField = slot.value();
        } else {
            if (slot.value())
                out.*rowField = *slot.value();
        }
    });
    return out;
}

template <class Traits>
QString companionToString(const typename Traits::Companion& c)
{
    QString out = QString::fromLatin1(Traits::companionClass) + QLatin1Char('(');
    // Keeps the two kinds of "nothing" apart: a slot holding NULL prints as Value(null), one that
    // was not set as Value.absent().
    auto slotText = [](const auto& slot) {
        return slot.present() ? QLatin1String("Value(") + plainText(slot.value()) + QLatin1Char(')')
                              : QStringLiteral("Value.absent()");
    };
    Traits::visit([&](const ColumnDef& def, auto, auto slotField) {
        // The separator can follow every column because the rowid is always printed last.
        out += QLatin1String(def.fieldName) + QLatin1String(": ") + slotText(c.*slotField) + QLatin1String(", ");
    });
    return out + QLatin1String("rowid: ") + slotText(c.rowid) + QLatin1Char(')');
}

// The result is keyed by SQL name and leaves out the rowid, which is a member of the partial row
// but not part of the column list.
template <class Traits>
ColumnMap companionToColumns(const typename Traits::Companion& c)
{
    ColumnMap out;
    Traits::visit([&](const ColumnDef& def, auto, auto slotField) {
        const auto& slot = c.*slotField;
        // A present NULL is kept as a NULL SqlValue, while an absent slot gives no entry, so the
        // reader of the map can tell "set to NULL" from "not mentioned".
        if (slot.present())
            out.append({QString::fromLatin1(def.sqlName), SqlValue(slot.value())});
    });
    return out;
}

// Lays one partial row over another. Unlike rowCopyWith, a present NULL replaces the old slot for
// NOT NULL columns too, since a slot can hold NULL for any column; validate is what reports it.
template <class Traits>
typename Traits::Companion companionCopyWith(const typename Traits::Companion& c,
                                             const typename Traits::Companion& changes)
{
    typename Traits::Companion out = c;
    Traits::visit([&](const ColumnDef&, auto, auto slotField) {
        if ((changes.*slotField).present())
            out.*slotField = changes.*slotField;
    });
    // visit covers only the declared columns, so the rowid has to be carried over separately.
    if (changes.rowid.present())
        out.rowid = changes.rowid;
    return out;
}

// Collects the failures of all columns instead of stopping at the first. A present NULL fails on a
// NOT NULL column, a present text goes through checkPresent, and an absent slot matters only for
// an insert. The rowid slot is not looked at.
template <class Traits>
QList<ColumnFailure> validate(const typename Traits::Companion& c, bool isInserting)
{
    QList<ColumnFailure> failures;
    Traits::visit([&](const ColumnDef& def, auto, auto slotField) {
        const auto& slot = c.*slotField;
        QString words;
        if (slot.present()) {
            if (slot.isNull()) {
                if (!def.nullable)
                    words = notNullableMessage();
            } else {
                using T = typename std::remove_cvref_t<decltype(slot)>::value_type;
                // Only text columns have value checks. The constexpr test is needed because
                // checkPresent takes an optional QString and would not compile for the other slot
                // types.
                if constexpr (std::is_same_v<T, QString>)
                    words = checkPresent(def, slot.value(), false);
            }
        } else if (isInserting && def.isRequired()) {
            // An absent slot in an update just means that the column is not being changed, so it
            // is reported only when inserting.
            words = requiredMessage();
        }
        // An empty text stands for a pass, so every failure must come with a message or it would
        // be lost here.
        if (!words.isEmpty())
            failures.append({QString::fromLatin1(def.fieldName), words});
    });
    return failures;
}

// A value source over a row of named values (raw selects).
struct ValueSource {
    // Fetches the value of one column, by position or by definition; the source made in
    // TableBase::map uses only the definition.
    std::function<SqlValue(int index, const ColumnDef& def)> read;
    // Holds the value last fetched by isNull, so that get converts it without a second read. It
    // belongs to one column at a time, and a source must therefore not be shared by two reads
    // running at once.
    SqlValue cached;
    bool isNull(int index, const ColumnDef& def)
    {
        cached = read(index, def);
        return cached.isNull();
    }
    // Called right after isNull() for the same column.
    template <class T>
    T get(int, const ColumnDef&)
    {
        // The index and definition are ignored: the result comes from whichever column isNull
        // fetched last. Calling get without isNull before it, or for another column, returns the
        // wrong value.
        return convertValue<T>(cached);
    }
};

// Builds a row from a source: isNull(index, def), then get<T>(index, def).
template <class Traits, class Source>
typename Traits::Row readRow(Source& source)
{
    // The row is local and returned only when every column was read, so a read that throws leaves
    // no half-filled row behind.
    typename Traits::Row row;
    int index = 0;
    Traits::visit([&](const ColumnDef& def, auto rowField, auto) {
        // Positions count from 0 in column-list order, for sources that read by index.
        const int i = index++;
        // Must come before get for every column, also for NOT NULL ones, because ValueSource loads
        // its value in this call.
        const bool null = source.isNull(i, def);
        using Field = std::remove_cvref_t<decltype(row.*rowField)>;
        // A nullable field is read as its inner type, so get is asked for QString and not for
        // std::optional<QString>, which convertValue has no conversion for.
        if constexpr (IsOptional<Field>::value) {
            if (null)
                row.*rowField = std::nullopt;
            else
                row.*rowField = source.template get<typename Field::value_type>(i, def);
        } else {
            if (null)
                throwNullInNotNull(Traits::tableName, def);
            row.*rowField = source.template get<Field>(i, def);
        }
    });
    return row;
}

} // namespace db_detail

// The table object: names, column declarations, CREATE text, row reading and
// the integrity check. Derived classes add the column descriptors by field name.
template <class Traits>
class TableBase {
public:
    using Row = typename Traits::Row;
    using Companion = typename Traits::Companion;
    using TableTraits = Traits;

    // An empty alias means the table goes by its real name.
    explicit TableBase(const QString& alias = {}) : m_alias(alias) {}

    QString actualTableName() const { return QString::fromLatin1(Traits::tableName); }
    // The column members of derived tables call this in their initialisers. That works because the
    // base class, and m_alias with it, is built before them.
    QString aliasedName() const { return m_alias.isEmpty() ? actualTableName() : m_alias; }
    const QList<ColumnDef>& columns() const { return Traits::columns(); }
    QStringList primaryKey() const { return Traits::primaryKey(); }
    // Uses the real table name even on an aliased table object.
    QString createTableSql() const
    {
        return db_detail::createTableSql(Traits::tableName, Traits::columns(), Traits::primaryKey());
    }

    // Reads a result row; columns are looked up as "<prefix>.<sql name>" when
    // a prefix is given. A NULL in a NOT NULL column fails the read.
    Row map(const QueryRow& row, const QString& tablePrefix = {}) const
    {
        // With the prefix "c", the column last_message_at is looked up as "c.last_message_at";
        // without one, as plain "last_message_at".
        const QString prefix = tablePrefix.isEmpty() ? QString() : tablePrefix + QLatin1Char('.');
        // The lambda holds row and prefix by reference, so the source must not outlive this call.
        // The trailing {} starts the cached value as NULL.
        db_detail::ValueSource source{[&](int, const ColumnDef& def) {
            return row.value(prefix + QLatin1String(def.sqlName));
        }, {}};
        return db_detail::readRow<Traits>(source);
    }

    // With the default isInserting of false, missing required columns are not reported; pass true
    // when checking a row to be inserted.
    QList<ColumnFailure> validateIntegrity(const Companion& c, bool isInserting = false) const
    {
        return db_detail::validate<Traits>(c, isInserting);
    }
    // Throws InvalidDataException listing every failed column.
    void checkIntegrity(const Companion& c, bool isInserting) const
    {
        // The exception text includes the whole partial row from toString, and with it the values
        // of its present slots.
        const auto failures = validateIntegrity(c, isInserting);
        if (!failures.isEmpty())
            throw InvalidDataException(db_detail::invalidDataMessage(c.toString(), failures));
    }

protected:
    // The reference points into the list from Traits::columns(). YORV_DEFINE_TABLE makes that list
    // a function-local static, so the column members can keep the address for as long as the
    // program runs.
    static const ColumnDef& columnDef(const char* sqlName)
    {
        // Compares the characters and not the pointers, as two equal string literals need not
        // share an address.
        for (const ColumnDef& def : Traits::columns())
            if (qstrcmp(def.sqlName, sqlName) == 0)
                return def;
        // The column members look themselves up while the table object is being built, so a name
        // missing from the list shows up there and not at the first query.
        throw std::logic_error("unknown column");
    }

private:
    QString m_alias;
};

// The macros from here on take the same nine arguments, in the order of a line in the column list,
// and each uses the ones it needs. A new argument must be added to all of them and to every list.
// The {} gives fields a defined start value, such as 0 or false.
#define YORV_ROW_FIELD(field, sql, kind, nullable, def, mn, mx, cons, json) \
    FieldType<ColumnKind::kind, nullable> field{};
// The nullable argument is not used: a slot can hold NULL for any column, and whether that is
// allowed is decided later by validate and rowCopyWith.
#define YORV_SLOT_FIELD(field, sql, kind, nullable, def, mn, mx, cons, json) \
    Value<KindType<ColumnKind::kind>> field{};
// #field turns the member name into the text used as fieldName, so renaming a member also changes
// its JSON key and its name in messages. The closing comma separates the entries of the list and
// is allowed after the last one.
#define YORV_COLUMN_DEF(field, sql, kind, nullable, def, mn, mx, cons, json) \
    ColumnDef{#field, sql, ColumnKind::kind, nullable, def, mn, mx, cons, json},
// Each descriptor is initialised when the table object is built, taking the alias and the address
// of its column definition at that moment.
#define YORV_TABLE_COLUMN(field, sql, kind, nullable, def, mn, mx, cons, json) \
    Column<KindType<ColumnKind::kind>> field{aliasedName(), &columnDef(sql)};
// Works only inside visit, whose local names f, defs, i, RowT and CompanionT it uses. defs and
// these calls expand from the same list, so counting i up pairs each member with its own
// definition.
#define YORV_VISIT_FIELD(field, sql, kind, nullable, def, mn, mx, cons, json) \
    f(defs[i++], &RowT::field, &CompanionT::field);

// Declares the row, the partial row, the traits and the table class of one
// table from its column list.
#define YORV_DECLARE_TABLE(RowName, CompanionName, TraitsName, TableName, COLUMNS, SQL_NAME)   \
    struct CompanionName;                                                                      \
    struct RowName {                                                                           \
        COLUMNS(YORV_ROW_FIELD)                                                                \
        /* A present slot replaces the field; NULL clears a nullable field. */                 \
        RowName copyWith(const CompanionName& changes) const;                                  \
        QJsonObject toJson() const;                                                            \
        /* The JSON text with members in column order. */                                      \
        QByteArray toJsonText() const;                                                         \
        QString toString() const;                                                              \
        bool operator==(const RowName& other) const;                                           \
    };                                                                                         \
    size_t qHash(const RowName& row, size_t seed = 0) noexcept;                                \
    Q_DECLARE_TYPEINFO(RowName, Q_RELOCATABLE_TYPE);                                           \
    struct CompanionName {                                                                     \
        COLUMNS(YORV_SLOT_FIELD)                                                               \
        Value<qint64> rowid{};                                                                 \
        /* The present slots in column order, by SQL name. */                                  \
        ColumnMap toColumns() const;                                                           \
        CompanionName copyWith(const CompanionName& changes) const;                            \
        QString toString() const;                                                              \
        bool operator==(const CompanionName& other) const = default;                           \
    };                                                                                         \
    struct TraitsName {                                                                        \
        using Row = RowName;                                                                   \
        using Companion = CompanionName;                                                       \
        static constexpr const char* tableName = SQL_NAME;                                     \
        static constexpr const char* rowClass = #RowName;                                      \
        static constexpr const char* companionClass = #CompanionName;                          \
        static const QList<ColumnDef>& columns();                                              \
        static QStringList primaryKey();                                                       \
        template <class F>                                                                     \
        static void visit(F&& f)                                                               \
        {                                                                                      \
            using RowT = RowName;                                                              \
            using CompanionT = CompanionName;                                                  \
            const QList<ColumnDef>& defs = columns();                                          \
            int i = 0;                                                                         \
            COLUMNS(YORV_VISIT_FIELD)                                                          \
        }                                                                                      \
    };                                                                                         \
    class TableName : public TableBase<TraitsName> {                                           \
    public:                                                                                    \
        explicit TableName(const QString& alias = {}) : TableBase<TraitsName>(alias) {}        \
        TableName createAlias(const QString& alias) const { return TableName(alias); }         \
        COLUMNS(YORV_TABLE_COLUMN)                                                             \
    };

// Defines the out-of-line members declared by YORV_DECLARE_TABLE.
#define YORV_DEFINE_TABLE(RowName, CompanionName, TraitsName, COLUMNS, ...)                      \
    const QList<ColumnDef>& TraitsName::columns()                                                \
    {                                                                                            \
        static const QList<ColumnDef> defs{COLUMNS(YORV_COLUMN_DEF)};                            \
        return defs;                                                                             \
    }                                                                                            \
    QStringList TraitsName::primaryKey() { return QStringList{__VA_ARGS__}; }                    \
    RowName RowName::copyWith(const CompanionName& changes) const                                \
    {                                                                                            \
        return db_detail::rowCopyWith<TraitsName>(*this, changes);                               \
    }                                                                                            \
    QJsonObject RowName::toJson() const { return db_detail::rowToJson<TraitsName>(*this); }      \
    QByteArray RowName::toJsonText() const { return db_detail::rowToJsonText<TraitsName>(*this); } \
    QString RowName::toString() const { return db_detail::rowToString<TraitsName>(*this); }      \
    bool RowName::operator==(const RowName& other) const                                         \
    {                                                                                            \
        return db_detail::rowEquals<TraitsName>(*this, other);                                   \
    }                                                                                            \
    size_t qHash(const RowName& row, size_t seed) noexcept                                       \
    {                                                                                            \
        return db_detail::rowHash<TraitsName>(row, seed);                                        \
    }                                                                                            \
    ColumnMap CompanionName::toColumns() const                                                   \
    {                                                                                            \
        return db_detail::companionToColumns<TraitsName>(*this);                                 \
    }                                                                                            \
    CompanionName CompanionName::copyWith(const CompanionName& changes) const                    \
    {                                                                                            \
        return db_detail::companionCopyWith<TraitsName>(*this, changes);                         \
    }                                                                                            \
    QString CompanionName::toString() const { return db_detail::companionToString<TraitsName>(*this); }
