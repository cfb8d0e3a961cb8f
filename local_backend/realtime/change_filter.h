#pragma once

#include "rest/value_codec.h"

#include <QString>
#include <QVariantList>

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
    Op m_op = Op::Any;
    QString m_column;
    QVariantList m_values;
};

} // namespace yorv::local
