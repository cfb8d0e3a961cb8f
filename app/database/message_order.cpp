/*
 * Expresses one message order twice, as keys compared in memory and as SQL terms for queries and
 * the index. The two must rank rows alike, because lists sorted by keyOf() are filled from pages
 * cut with before() and orderBy(). A change to a term here has to be made on both sides.
 */
#include "database/message_order.h"

#include "models/message_status.h"

namespace MessageOrder {

namespace {

const QString kTemporaryIdPrefix = QStringLiteral("temp_");

// The statuses of a message being sent, as SQL literals.
QString beingSentStatusesSql()
{
    QStringList names;
    for (const MessageStatus status : {MessageStatus::sending, MessageStatus::pending})
        names.append(QLatin1Char('\'') + status.name() + QLatin1Char('\''));
    return names.join(QStringLiteral(", "));
}

// The order's terms in SQL, with the table named (queries) or not (the
// index over them, where SQLite takes no table names).
struct Terms {
    QString beingSent;
    QString time;
    QString sequence;
    QString id;
};

// The underscore is escaped because LIKE takes a bare one for any character: an id such as "tempo"
// would then count as temporary.
Terms termsSql(bool qualified)
{
    const auto column = [qualified](const char* name) {
        return (qualified ? QStringLiteral("\"messages\".") : QString()) + QLatin1Char('"') +
               QString::fromLatin1(name) + QLatin1Char('"');
    };
    // SQLite keeps a time to the nearest millisecond, so the key does too.
    return Terms{
        QStringLiteral("(CASE WHEN %1 LIKE 'temp\\_%' ESCAPE '\\' OR %2 IN (%3) THEN 1 ELSE 0 END)")
            .arg(column("id"), column("status"), beingSentStatusesSql()),
        QStringLiteral("julianday(COALESCE(%1, %2))").arg(column("server_timestamp"), column("created_at")),
        column("sequence_number"),
        column("id"),
    };
}

// Must stay above the four strings copied from it, as constants of one file are initialised from
// top to bottom.
const Terms kTerms = termsSql(true);
const QString kBeingSentSql = kTerms.beingSent;
const QString kTimeSql = kTerms.time;
const QString kSequenceSql = kTerms.sequence;
const QString kIdSql = kTerms.id;

qint64 nearestMillis(qint64 micros)
{
    // Adding 500 makes rounding down give the nearest millisecond. Division truncates towards
    // zero, so negatives need their own branch: -1700 becomes -1200, then -(2199 / 1000) = -2.
    const qint64 shifted = micros + 500;
    return shifted >= 0 ? shifted / 1000 : -((-shifted + 999) / 1000);
}

} // namespace

const Key* KeysById::find(const QString& id) const
{
    // The pointer returned leads into the map's node: it survives growth, but not the removal of
    // that id, and an insert for the same id overwrites what it shows.
    const auto held = m_keys.find(hashed(id));
    return held == m_keys.end() ? nullptr : &held->second;
}

bool isBeingSent(const Message& message)
{
    return message.id.startsWith(kTemporaryIdPrefix) || MessageStatus::isBeingSent(message.status);
}

Key keyOf(const Message& message)
{
    // The same choice as the COALESCE in the SQL time term.
    const DateTime& time = message.serverTimestamp ? *message.serverTimestamp : message.createdAt;
    return Key{isBeingSent(message) ? 1 : 0, nearestMillis(time.microsecondsSinceEpoch()), message.sequenceNumber,
               message.id};
}

QList<OrderingTerm> orderBy(bool newestFirst)
{
    // All four terms turn together, so one index serves both directions, read forwards or
    // backwards.
    return {
        OrderingTerm{kBeingSentSql, newestFirst},
        OrderingTerm{kTimeSql, newestFirst},
        OrderingTerm{kSequenceSql, newestFirst},
        OrderingTerm{kIdSql, newestFirst},
    };
}

Expr before(const Key& key)
{
    const QString time = DateTime::fromMillisecondsSinceEpoch(key.millis).toSqlText();
    // A row-value comparison goes term by term from the left and is strict, so the key's own row
    // is not before itself. The bound time passes through julianday() like the column does, so
    // equal milliseconds compare equal.
    return Expr::custom(QStringLiteral("(") + kBeingSentSql + QStringLiteral(", ") + kTimeSql + QStringLiteral(", ") +
                            kSequenceSql + QStringLiteral(", ") + kIdSql +
                            QStringLiteral(") < (?, julianday(?), ?, ?)"),
                        {SqlValue(static_cast<qint64>(key.beingSent)), SqlValue(time), SqlValue(key.sequence),
                         SqlValue(key.id)});
}

} // namespace MessageOrder

namespace MessageOrder {

QString indexSql()
{
    // The terms follow two columns the page queries fix by equality, which leaves the rows of one
    // conversation already in display order. IF NOT EXISTS keeps an index already there under this
    // name, whatever its terms.
    const Terms terms = termsSql(false);
    return QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON messages(conversation_id, is_deleted, %2, %3, %4, %5)")
        .arg(kIndexName, terms.beingSent, terms.time, terms.sequence, terms.id);
}

} // namespace MessageOrder
