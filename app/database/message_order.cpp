#include "database/message_order.h"

namespace MessageOrder {

namespace {

// SQLite keeps a time to the nearest millisecond, so the key does too.
const QString kBeingSentSql = QStringLiteral(
    "(CASE WHEN \"messages\".\"id\" LIKE 'temp\\_%' ESCAPE '\\' OR \"messages\".\"status\" IN ('sending', 'pending') "
    "THEN 1 ELSE 0 END)");
const QString kTimeSql =
    QStringLiteral("julianday(COALESCE(\"messages\".\"server_timestamp\", \"messages\".\"created_at\"))");
const QString kSequenceSql = QStringLiteral("\"messages\".\"sequence_number\"");
const QString kIdSql = QStringLiteral("\"messages\".\"id\"");

qint64 nearestMillis(qint64 micros)
{
    const qint64 shifted = micros + 500;
    return shifted >= 0 ? shifted / 1000 : -((-shifted + 999) / 1000);
}

} // namespace

bool isBeingSent(const Message& message)
{
    return message.id.startsWith(QLatin1String("temp_")) || message.status == QLatin1String("sending") ||
           message.status == QLatin1String("pending");
}

Key keyOf(const Message& message)
{
    const DateTime& time = message.serverTimestamp ? *message.serverTimestamp : message.createdAt;
    return Key{isBeingSent(message) ? 1 : 0, nearestMillis(time.microsecondsSinceEpoch()), message.sequenceNumber,
               message.id};
}

QList<OrderingTerm> orderBy(bool newestFirst)
{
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
    return Expr::custom(QStringLiteral("(") + kBeingSentSql + QStringLiteral(", ") + kTimeSql + QStringLiteral(", ") +
                            kSequenceSql + QStringLiteral(", ") + kIdSql +
                            QStringLiteral(") < (?, julianday(?), ?, ?)"),
                        {SqlValue(static_cast<qint64>(key.beingSent)), SqlValue(time), SqlValue(key.sequence),
                         SqlValue(key.id)});
}

} // namespace MessageOrder
