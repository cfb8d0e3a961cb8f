#pragma once

#include "store/table_catalog.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <optional>

namespace yorv::local {

struct RestError;

// A stored row: one value per catalog column, in catalog order.
using Row = QVariantList;

int columnIndex(const TableDef& table, const QString& column);
QVariant rowValue(const TableDef& table, const Row& row, const QString& column);
void setRowValue(const TableDef& table, Row& row, const QString& column, const QVariant& value);

// Converts request values to stored values (uuid lower-cased, booleans 0/1,
// times as UTC microseconds, jsonb as compact text). Failures carry the
// Postgres code (22P02, 22007).
std::optional<RestError> valueFromJson(const ColumnDef& column, const QJsonValue& value, bool strictTimes,
                                       QVariant* out);
std::optional<RestError> valueFromText(const ColumnDef& column, const QString& text, bool strictTimes,
                                       QVariant* out);

// Native JSON form of a stored value.
QJsonValue valueToJson(const ColumnDef& column, const QVariant& value);
QJsonObject rowToJson(const TableDef& table, const Row& row, const QStringList& columns = {});
// Text as Postgres prints it in error details.
QString valueToText(const ColumnDef& column, const QVariant& value);

} // namespace yorv::local
