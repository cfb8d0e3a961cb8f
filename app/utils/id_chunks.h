#pragma once

#include <QList>
#include <QStringList>

namespace IdChunks {

// Requests that name many ids ("in" filters) name at most this many each.
constexpr int kPerRequest = 100;

// The ids in order, cut into runs of at most size (the last one shorter).
inline QList<QStringList> of(const QStringList& ids, int size = kPerRequest)
{
    QList<QStringList> out;
    for (qsizetype at = 0; at < ids.size(); at += size)
        out.append(ids.mid(at, size));
    return out;
}

} // namespace IdChunks
