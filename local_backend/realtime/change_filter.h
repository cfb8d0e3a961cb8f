#pragma once

#include "rest/value_codec.h"

#include <QString>
#include <QUuid>
#include <QVariantList>

#include <vector>

namespace yorv::local {

// A postgres_changes binding filter "column=op.value" over one table.
class ChangeFilter {
public:
    static constexpr int kMaxInValues = 100;

    // Empty text matches every row. On failure *error holds the reason text.
    static bool parse(const TableDef& table, const QString& text, ChangeFilter* out, QString* error);

    bool matches(const TableDef& table, const Row& row) const;

private:
    enum class Op { Any, Eq, Neq, Lt, Lte, Gt, Gte, In };
    bool matchesUuid(const QString& value) const;

    Op m_op = Op::Any;
    QString m_column;
    // A uuid column's values, sixteen bytes each (a socket may hold
    // thousands), sorted for an "in" list; every other column's in m_values.
    bool m_uuidColumn = false;
    std::vector<QUuid> m_uuids;
    QVariantList m_values;
};

} // namespace yorv::local
