/*
 * Brings values into the form the message rows store: instants as UTC milliseconds, fixed starting
 * flags, and JSON text that is checked before it is kept.
 */
#include "services/store/database_service_support.h"

#include "utils/logger.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace database_service_detail {

namespace {

bool isJsonText(const QString& text)
{
    QJsonParseError error;
    QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError)
        return true;
    // Tried for a bare value, which may be refused as a whole document: 5 then passes as [5].
    QJsonDocument::fromJson("[" + text.toUtf8() + "]", &error);
    return error.error == QJsonParseError::NoError;
}

} // namespace

DateTime utcTime(const QDateTime& time)
{
    return DateTime::fromMillisecondsSinceEpoch(time.toMSecsSinceEpoch(), true);
}

void setConstantColumns(MessagesCompanion& row)
{
    row.isForwarded = false;
    row.isEdited = false;
    row.isDeleted = false;
    row.deletedForEveryone = false;
    row.isStarred = false;
    row.isSystemMessage = false;
    row.forwardCount = qint64(0);
}

std::optional<QString> storableJsonText(const QString& text, const QString& messageId,
                                        const QString& what)
{
    // Empty text is kept as it is, without a warning; only non-empty text that fails both parses
    // is dropped.
    if (text.isEmpty() || isJsonText(text))
        return text;
    Logger::warning(QStringLiteral("⚠️ Dropping unreadable ") + what
                    + QStringLiteral(" of message ") + messageId);
    return std::nullopt;
}

} // namespace database_service_detail
