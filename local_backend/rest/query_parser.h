#pragma once

#include "rest/rest_error.h"
#include "server/http_types.h"
#include "store/database.h"
#include "store/table_catalog.h"

#include <QStringList>

#include <optional>

namespace yorv::local {

// The read and filter part of a table request, turned into SQL whose only
// names come from the catalog and whose values are all bound.
struct ParsedQuery {
    QStringList select;          // empty means every column
    SqlFragment where{QStringLiteral("1"), {}};
    QString orderBy;             // "" or "col ASC NULLS LAST, …"
    std::optional<qint64> limit;
    std::optional<qint64> offset;
    QStringList onConflict;
    QStringList columns;         // the columns= parameter
};

std::optional<RestError> parseQuery(const TableDef& table, const QList<QueryItem>& items, bool strictTimes,
                                    ParsedQuery* out);

// The items of an in.(…) list: bare or double-quoted with \" and \\ escapes.
std::optional<QStringList> parseInList(const QString& text);

} // namespace yorv::local
