#pragma once

#include "database/app_database.h"

#include <QDateTime>
#include <QString>

#include <optional>

// Small helpers shared by the database service's source files.
namespace database_service_detail {

// The store's UTC form of an instant.
DateTime utcTime(const QDateTime& time);

// The columns that every message row of the system writes with one value.
void setConstantColumns(MessagesCompanion& row);

// The store keeps JSON text in these columns. A value that is not JSON is
// not worth losing the message over: it is left out with a warning.
std::optional<QString> storableJsonText(const QString& text, const QString& messageId,
                                        const QString& what);

} // namespace database_service_detail
