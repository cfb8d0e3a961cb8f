#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace yorv::backend {

// A successful table answer.
struct RestResponse {
    int httpStatus = 0;
    // An array for plain reads and representations, an object for single(),
    // an object or null for maybeSingle(), null for minimal writes.
    QJsonValue data;
    QString contentRange;

    // The rows whatever the shape: [] for null, [object] for an object.
    QJsonArray rows() const;
    // The one object of single()/maybeSingle(), else the first row, else {}.
    QJsonObject object() const;
    bool isNull() const { return data.isNull() || data.isUndefined(); }
};

} // namespace yorv::backend
