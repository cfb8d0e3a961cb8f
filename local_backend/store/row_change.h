#pragma once

#include "rest/value_codec.h"

#include <QString>

#include <functional>

namespace yorv::local {

// A committed write of a published table (only "messages" is published).
struct RowChange {
    QString type;        // "INSERT" or "UPDATE"
    const TableDef* table = nullptr;
    Row row;             // the full new row
    qint64 commitMicros = 0;
};

using RowChangeListener = std::function<void(const RowChange&)>;

} // namespace yorv::local
