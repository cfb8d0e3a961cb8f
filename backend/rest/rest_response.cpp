#include "backend/rest/rest_response.h"

namespace yorv::backend {

QJsonArray RestResponse::rows() const
{
    if (data.isArray())
        return data.toArray();
    if (data.isObject())
        return QJsonArray{data.toObject()};
    return {};
}

QJsonObject RestResponse::object() const
{
    if (data.isObject())
        return data.toObject();
    if (data.isArray() && !data.toArray().isEmpty())
        return data.toArray().first().toObject();
    return {};
}

} // namespace yorv::backend
